// The remembered session: the one entry under which a signed-in session outlives the launcher,
// and the rules that decide whether a session may still be used.
import { readDateTime } from '../dates.js';
import {
  KEYRING_ABSENT,
  KEYRING_FAILED,
  KEYRING_LOCKED,
  KEYRING_REFUSED,
  KEYRING_SLOW,
  keyringProblem,
  seal,
  sessionKey,
  sessionKeyToSeal,
  unseal,
} from './protect.js';

export const SESSION_ENTRY = 'veskor.launcher.session.v1';
export const DEV_TOKEN_PREFIX = 'dev-session-token-';
export const EXPIRY_MARGIN_MS = 30_000;

function storage() {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

export function isDevToken(token) {
  return typeof token === 'string' && token.startsWith(DEV_TOKEN_PREFIX);
}

function storedEntry() {
  try {
    return storage()?.getItem(SESSION_ENTRY) || null;
  } catch {
    return null;
  }
}

// Whether there is an entry to open: the page then waits for the keyring's key before it knows.
export function hasRememberedEntry() {
  return storedEntry() !== null;
}

// An unreadable entry stays where it is: only a new remembered sign-in or a sign-out replaces it.
export async function loadRememberedSession() {
  const sealed = storedEntry();
  if (!sealed) return null;
  const key = await sessionKey();
  if (!key) return null;
  const text = await unseal(key, SESSION_ENTRY, sealed);
  if (text === null) return null;
  let session;
  try {
    session = JSON.parse(text);
  } catch {
    return null;
  }
  if (session === null || typeof session !== 'object' || Array.isArray(session)) return null;
  const token = session.accessToken;
  if (typeof token !== 'string' || token === '') return null;
  if (isDevToken(token)) {
    forgetSession();
    return null;
  }
  return session;
}

// Why a ticked "Remember this device" could not be kept, by what the keyring said.
const NOT_KEPT = 'This device could not remember the session:';
const NOT_REMEMBERED = {
  [KEYRING_REFUSED]: `${NOT_KEPT} the keyring did not keep its key.`,
  [KEYRING_SLOW]: `${NOT_KEPT} the keyring did not answer.`,
  [KEYRING_FAILED]: `${NOT_KEPT} the keyring could not be read.`,
  [KEYRING_LOCKED]: `${NOT_KEPT} the keyring stayed locked.`,
};

// Without a key from the keyring nothing can be sealed: the sign-in then fails with why, so that
// the player does not take the session for remembered. An older entry is dropped even so, so
// that it cannot come back in place of this sign-in. A desktop with no keyring at all is not a
// failure: the box says so there and cannot be ticked, and a press that came before the keyring's
// answer signs in as the unticked box would. A keyring that stayed locked may hold the key to the
// older entry, which then stays for the next start to open.
export async function rememberSession(session) {
  const store = storage();
  if (!store) return;
  const { key, state } = await sessionKeyToSeal();
  if (!key) {
    if (state !== KEYRING_LOCKED) forgetSession();
    if (state === KEYRING_ABSENT) return;
    throw NOT_REMEMBERED[state] ?? NOT_REMEMBERED[KEYRING_FAILED];
  }
  const sealed = await seal(key, SESSION_ENTRY, JSON.stringify(session));
  store.setItem(SESSION_ENTRY, sealed);
}

// What the sign-in screen says at "Remember this device": why it is unavailable (KEYRING_ABSENT,
// _FAILED or _SLOW), KEYRING_LOCKED when a remembered sign-in is there but the keyring stayed
// locked, or null.
export async function rememberProblem() {
  const problem = await keyringProblem();
  if (problem !== KEYRING_LOCKED) return problem;
  return hasRememberedEntry() ? problem : null;
}

export function forgetSession() {
  try {
    storage()?.removeItem(SESSION_ENTRY);
  } catch {
    // Storage that cannot be written holds nothing to forget.
  }
}

const isBlank = (value) => value === undefined || value === null || value === '';

// A date the reader cannot read, such as "unix:<seconds>", never expires here.
export function isSessionExpired(session, now = Date.now()) {
  const expiresAt = session?.expiresAt;
  if (isBlank(expiresAt)) return false;
  const at = readDateTime(expiresAt);
  if (at === null) return false;
  return at <= now + EXPIRY_MARGIN_MS;
}

// A refresh token is never used to get new tokens; it only keeps an expired session in use.
export function checkSessionAtStart(session, now = Date.now()) {
  if (isSessionExpired(session, now) && isBlank(session?.refreshToken)) return null;
  return session;
}
