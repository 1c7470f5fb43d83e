// Seals the remembered session so that the tokens are not stored as clear text. The key is not
// kept beside the ciphertext: the desktop shell keeps it in the user's keyring and hands it to
// this page once, through a message handler of its own. At start the page only asks whether the
// keyring holds the key; it asks the shell to unlock a locked keyring only to open a remembered
// entry, and to make a key (the keyring may prompt for either) only when a sign-in is to be
// remembered. Without a key nothing can be sealed and nothing is remembered.

const HANDLER = 'pvlSessionKey';
const FORMAT = 'pvl-aesgcm-1';
// A keyring can take seconds right after login; the shell gives up on it after as long.
export const KEY_WAIT_MS = 25_000;
// Making a key, or opening the entry with a locked keyring, may prompt the player, who may be
// typing a keyring password meanwhile; a prompt hidden behind the window would otherwise keep
// the page waiting for ever.
export const KEY_MAKE_WAIT_MS = 120_000;

// Why no key can be had, for the sign-in screen: the shell's own words for it.
export const KEYRING_ABSENT = 'absent';
export const KEYRING_FAILED = 'failed';
export const KEYRING_SLOW = 'slow';
// The keyring did not store a new key (its prompt dismissed or refused); only "make" says so.
export const KEYRING_REFUSED = 'refused';
// The keyring is locked: unlocking it (its prompt) is asked only to open or keep a session.
export const KEYRING_LOCKED = 'locked';

let lookUp = null;
// The shell's answer to "make" while it is out. Not bounded: an attempt that gave up on it
// waits for it again, since the shell would hand a second "make" the key as "given".
let making = null;

function ask(want) {
  const handler = window.webkit?.messageHandlers?.[HANDLER];
  if (!handler || typeof handler.postMessage !== 'function') {
    return Promise.resolve({ state: KEYRING_ABSENT });
  }
  return Promise.resolve()
    .then(() => handler.postMessage(want))
    .then((reply) => {
      const read = typeof reply === 'string' ? JSON.parse(reply) : reply;
      return read && typeof read.state === 'string' ? read : { state: KEYRING_FAILED };
    })
    .catch(() => ({ state: KEYRING_FAILED }));
}

// The answer, or `state` when it has not come within the limit; the answer itself goes on.
function within(answer, limit, state = KEYRING_SLOW) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ key: null, state }), limit);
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
    const known = ['none', KEYRING_ABSENT, KEYRING_SLOW, KEYRING_REFUSED, KEYRING_LOCKED].includes(
      answer.state,
    );
    return { key: null, state: known ? answer.state : KEYRING_FAILED };
  }
  const key = await importKey(answer.key);
  return { key, state: key ? 'key' : KEYRING_FAILED };
}

function looked() {
  if (!lookUp) lookUp = within(ask('look').then(keyFrom), KEY_WAIT_MS);
  return lookUp;
}

// The shell bounds its own look-up, so an answer this late waits on the unlock prompt: the
// keyring stayed locked. An unlock answered later still counts for this page.
function opened() {
  if (!lookUp) {
    const answer = ask('open').then(keyFrom);
    const mine = within(answer, KEY_MAKE_WAIT_MS, KEYRING_LOCKED);
    lookUp = mine;
    answer.then((late) => {
      if (lookUp === mine) lookUp = Promise.resolve(late);
    });
  }
  return lookUp;
}

// The key to open the stored entry with, or null; asked of the shell once per page.
export async function sessionKey() {
  return (await opened()).key;
}

// {key, state} to seal a session with: the keyring's key, or a new one made now (a locked keyring
// is unlocked first). Without a key, state says why: KEYRING_ABSENT, _FAILED, _SLOW (the look-up,
// or the making, took too long), _REFUSED (the keyring did not take the new key) or _LOCKED (it
// stayed locked). A refused, locked or given-up attempt may be retried.
export async function sessionKeyToSeal() {
  const found = await looked();
  if (found.key || (found.state !== 'none' && found.state !== KEYRING_LOCKED)) return found;
  if (!making) {
    const mine = ask('make').then(keyFrom);
    making = mine;
    // Also when no attempt waits any more: a key that comes late serves the next one.
    mine.then((made) => {
      if (making !== mine) return;
      making = null;
      if (made.key) lookUp = Promise.resolve(made);
    });
  }
  return within(making, KEY_MAKE_WAIT_MS);
}

// Why a sign-in cannot be remembered on this desktop (KEYRING_ABSENT, _FAILED or _SLOW), or
// KEYRING_LOCKED while the keyring is locked (a sign-in may still be remembered, after an
// unlock), or null; settles once the keyring has answered the look-up.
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
