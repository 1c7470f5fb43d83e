// Seals the remembered session so that the tokens are not stored as clear text. The key is not
// kept beside the ciphertext: the desktop shell keeps it in the user's keyring and hands it to
// this page once, through a message handler of its own. At start the page only asks whether the
// keyring holds the key; it asks the shell to make one (the keyring may prompt then) only when a
// sign-in is to be remembered. Without a key nothing can be sealed and nothing is remembered.

const HANDLER = 'pvlSessionKey';
const FORMAT = 'pvl-aesgcm-1';
// A keyring can take seconds right after login; the shell gives up on it after as long.
export const KEY_WAIT_MS = 25_000;

// Why no key can be had, for the sign-in screen: the shell's own words for it.
export const KEYRING_ABSENT = 'absent';
export const KEYRING_FAILED = 'failed';
export const KEYRING_SLOW = 'slow';

let lookUp = null;
let making = null;

function ask(want, limit) {
  const handler = window.webkit?.messageHandlers?.[HANDLER];
  if (!handler || typeof handler.postMessage !== 'function') {
    return Promise.resolve({ state: KEYRING_ABSENT });
  }
  const answer = Promise.resolve()
    .then(() => handler.postMessage(want))
    .then((reply) => {
      const read = typeof reply === 'string' ? JSON.parse(reply) : reply;
      return read && typeof read.state === 'string' ? read : { state: KEYRING_FAILED };
    })
    .catch(() => ({ state: KEYRING_FAILED }));
  if (!limit) return answer;
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ state: KEYRING_SLOW }), limit);
  });
  return Promise.race([answer, late]).finally(() => clearTimeout(timer));
}

function fromBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function toBase64(bytes) {
  let raw = '';
  for (let i = 0; i < bytes.length; i += 1) raw += String.fromCharCode(bytes[i]);
  return btoa(raw);
}

// Not extractable: once imported, the key's bytes are out of the page's reach.
async function importKey(text) {
  if (typeof text !== 'string' || text === '') return null;
  try {
    const bytes = fromBase64(text);
    if (bytes.length !== 32) return null;
    return await globalThis.crypto.subtle.importKey('raw', bytes, { name: 'AES-GCM' }, false, [
      'encrypt',
      'decrypt',
    ]);
  } catch {
    return null;
  }
}

// {key, state}: the key when there is one; state "none" when the keyring holds none yet (one can
// be made), else why there is none.
async function keyFrom(answer) {
  if (answer.state !== 'key') {
    const known = ['none', KEYRING_ABSENT, KEYRING_SLOW].includes(answer.state);
    return { key: null, state: known ? answer.state : KEYRING_FAILED };
  }
  const key = await importKey(answer.key);
  return { key, state: key ? 'key' : KEYRING_FAILED };
}

function looked() {
  if (!lookUp) lookUp = ask('look', KEY_WAIT_MS).then(keyFrom);
  return lookUp;
}

// The key to open the stored entry with, or null; asked of the shell once per page.
export async function sessionKey() {
  return (await looked()).key;
}

// The key to seal a session with: the keyring's, or a new one made now. Null when none can be
// had or the keyring did not take the new one (the player may have dismissed its prompt).
export async function sessionKeyToSeal() {
  const found = await looked();
  if (found.key || found.state !== 'none') return found.key;
  if (!making) {
    making = ask('make').then(keyFrom);
    making.then((made) => {
      if (made.key) lookUp = Promise.resolve(made);
      making = null;
    });
  }
  return (await making).key;
}

// Why a sign-in cannot be remembered on this desktop (KEYRING_ABSENT, _FAILED or _SLOW), or null
// while it can; settles once the keyring has answered the look-up.
export async function keyringProblem() {
  const { key, state } = await looked();
  return key || state === 'none' ? null : state;
}

// Tests give the page a new shell between cases.
export function forgetSessionKeyForTests() {
  lookUp = null;
  making = null;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

// The entry's name is bound into the seal, so a sealed text cannot be moved to another entry.
export async function seal(key, name, text) {
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
  const sealed = await globalThis.crypto.subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: encoder.encode(name) },
    key,
    encoder.encode(text),
  );
  return `${FORMAT}.${toBase64(iv)}.${toBase64(new Uint8Array(sealed))}`;
}

// The clear text, or null when the sealed text is not ours or does not open with this key.
export async function unseal(key, name, sealedText) {
  const parts = typeof sealedText === 'string' ? sealedText.split('.') : [];
  if (parts.length !== 3 || parts[0] !== FORMAT) return null;
  try {
    const iv = fromBase64(parts[1]);
    if (iv.length !== 12) return null;
    const clear = await globalThis.crypto.subtle.decrypt(
      { name: 'AES-GCM', iv, additionalData: encoder.encode(name) },
      key,
      fromBase64(parts[2]),
    );
    return decoder.decode(clear);
  } catch {
    return null;
  }
}
