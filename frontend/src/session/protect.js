// Seals the remembered session so that the tokens are not stored as clear text. The key is not
// kept beside the ciphertext: the desktop shell takes it from the user's keyring and hands it to
// this page once, at document start, through a function that gives it only on its first call.
// Without a key nothing can be sealed and nothing is remembered.

const KEY_GLOBAL = '__PVL_SESSION_KEY__';
const FORMAT = 'pvl-aesgcm-1';

let keyPromise = null;

function takeKeyText() {
  try {
    const give = window[KEY_GLOBAL];
    if (typeof give !== 'function') return null;
    const text = give();
    return typeof text === 'string' && text !== '' ? text : null;
  } catch {
    return null;
  }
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

async function importKey(text) {
  if (!text) return null;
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

// The key, or null when the shell gave none; taken from the shell once per page.
export function sessionKey() {
  if (!keyPromise) keyPromise = importKey(takeKeyText());
  return keyPromise;
}

// Tests hand the page a new key between cases.
export function forgetSessionKeyForTests() {
  keyPromise = null;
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
