// Test double of the shell's keyring handler: answers the page's "look", "open" and "make" the
// way the shell does, from a keyring that holds `key` (raw bytes) or nothing, is locked, or
// cannot be had at all.
import { vi } from 'vitest';

export const KEY_BYTES = new Uint8Array(32).map((_, i) => i * 7 + 1);
export const keyText = (bytes) => btoa(String.fromCharCode(...bytes));

// `state`: 'key' (holds `key`), 'none' (holds none; "make" makes `key`, or is refused while
// `refuse` is set), 'locked' ("open" and "make" prompt to unlock it, which the player accepts
// while `unlock` is set, and it then holds `key`, or none with `holds: 'none'`), or a failure the
// shell reports ('absent', 'failed', 'slow'). An answer held
// back by `hold` (true for every answer, 'make' for those to "make") waits until release() is
// called; it is worked out then, like the shell's answers to requests it has queued.
export function fakeKeyring({
  state = 'key',
  key = KEY_BYTES,
  refuse = false,
  hold = false,
  unlock = false,
  holds = 'key',
} = {}) {
  const keyring = { state, refuse, unlock, asked: [], made: 0, unlocks: 0, given: false };
  const held = [];
  const asking = [];
  const reply = (want) => {
    if (keyring.state === 'locked') {
      if (want === 'look') return { state: 'locked' };
      keyring.unlocks += 1;
      if (!keyring.unlock) return { state: 'locked' };
      keyring.state = holds;
    }
    if (keyring.state === 'none' && want === 'make') {
      keyring.made += 1;
      if (keyring.refuse) return { state: 'refused' };
      keyring.state = 'key';
    }
    if (keyring.state !== 'key') return { state: keyring.state };
    // The shell gives the key to a document once.
    if (keyring.given) return { state: 'given' };
    keyring.given = true;
    return { state: 'key', key: keyText(key) };
  };
  keyring.postMessage = vi.fn((want) => {
    keyring.asked.push(want);
    asking.splice(0).forEach((wake) => wake());
    const answer = () => JSON.stringify(reply(want));
    if (hold !== true && hold !== want) return Promise.resolve(answer());
    return new Promise((resolve) => held.push(() => resolve(answer())));
  });
  keyring.release = () => held.splice(0).forEach((go) => go());
  // Settles once the page has asked `want`: what a case waits for instead of a timed poll.
  keyring.whenAsked = (want) =>
    new Promise((resolve) => {
      const look = () => (keyring.asked.includes(want) ? resolve() : asking.push(look));
      look();
    });
  // A new document: the key may be given again.
  keyring.reload = () => {
    keyring.given = false;
  };
  return keyring;
}

// Puts the handler beside whatever window.webkit the case has set up.
export function installKeyring(keyring) {
  window.webkit ??= { messageHandlers: {} };
  window.webkit.messageHandlers ??= {};
  window.webkit.messageHandlers.pvlSessionKey = keyring;
  return keyring;
}
