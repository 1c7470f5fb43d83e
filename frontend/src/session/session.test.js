import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installKeyring } from '../test/keyring.js';
import { forgetSessionKeyForTests, KEY_MAKE_WAIT_MS, KEY_WAIT_MS, keyringProblem } from './protect.js';
import {
  checkSessionAtStart,
  forgetSession,
  hasRememberedEntry,
  isSessionExpired,
  loadRememberedSession,
  rememberSession,
  SESSION_ENTRY,
} from './index.js';

// A new page (the module's key forgotten) with the shell's keyring as given.
let keyring;
function newPage(options) {
  keyring = installKeyring(options?.postMessage ? options : fakeKeyring(options));
  forgetSessionKeyForTests();
  return keyring;
}

const SESSION = {
  accessToken: 'at-4f1c9e2b7d',
  refreshToken: 'rt-88aa01ff',
  expiresAt: '2099-01-01T00:00:00Z',
  user: { id: 'u1', username: 'ayla', displayName: 'Ayla', email: null, minecraftName: 'AylaMC' },
};

beforeEach(() => {
  localStorage.clear();
  newPage();
});

afterEach(() => {
  delete window.webkit;
  forgetSessionKeyForTests();
  vi.useRealTimers();
});

describe('remembered entry', () => {
  it('round-trips the session as its exact JSON text, holding no token as clear text', async () => {
    await rememberSession(SESSION);
    const stored = localStorage.getItem(SESSION_ENTRY);
    for (const secret of [SESSION.accessToken, SESSION.refreshToken, 'Ayla', 'accessToken']) {
      expect(stored).not.toContain(secret);
      expect(atob(stored.split('.')[2])).not.toContain(secret);
    }
    const back = await loadRememberedSession();
    expect(JSON.stringify(back)).toBe(JSON.stringify(SESSION));
    // Two seals of one session differ: every write has its own nonce.
    await rememberSession(SESSION);
    expect(localStorage.getItem(SESSION_ENTRY)).not.toBe(stored);
  });

  it('asks the shell for the key once per page, and only to look it up', async () => {
    await rememberSession(SESSION);
    await loadRememberedSession();
    await loadRememberedSession();
    expect(keyring.asked).toEqual(['look']);
  });

  it('is not opened by another key, and stays in storage', async () => {
    await rememberSession(SESSION);
    const stored = localStorage.getItem(SESSION_ENTRY);
    newPage({ key: new Uint8Array(32).fill(9) });
    expect(await loadRememberedSession()).toBeNull();
    expect(localStorage.getItem(SESSION_ENTRY)).toBe(stored);
  });

  it('on a desktop without a keyring remembers nothing and does not fail; an older entry goes', async () => {
    await rememberSession(SESSION);
    newPage({ state: 'absent' });
    await rememberSession({ ...SESSION, accessToken: 'at-new' });
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
    expect(await loadRememberedSession()).toBeNull();
  });

  it.each([
    ['a key of the wrong length', { key: new Uint8Array(16) }, 'the keyring could not be read.'],
    ['a keyring that fails', { state: 'failed' }, 'the keyring could not be read.'],
    ['a keyring that gave up on its look-up', { state: 'slow' }, 'the keyring did not answer.'],
    ['a keyring that refuses the new key', { state: 'none', refuse: true }, 'the keyring did not keep its key.'],
  ])('with %s it fails saying why, and nothing is remembered', async (_, options, why) => {
    newPage(options);
    await expect(rememberSession(SESSION)).rejects.toBe(
      `This device could not remember the session: ${why}`,
    );
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
  });

  // Sealed with the real key, so only the content is odd.
  it.each([
    ['not JSON', '{"accessToken": "at-1"'],
    ['JSON without accessToken', '{"refreshToken":"rt"}'],
    ['an empty accessToken', '{"accessToken":""}'],
    ['an accessToken that is not text', '{"accessToken":42}'],
    ['an array', '["at-1"]'],
    ['null', 'null'],
  ])('%s gives no session and stays', async (_, text) => {
    const { seal, sessionKey } = await import('./protect.js');
    const sealed = await seal(await sessionKey(), SESSION_ENTRY, text);
    localStorage.setItem(SESSION_ENTRY, sealed);
    expect(await loadRememberedSession()).toBeNull();
    expect(localStorage.getItem(SESSION_ENTRY)).toBe(sealed);
  });

  it.each([
    ['clear JSON text', JSON.stringify(SESSION)],
    ['a damaged seal', 'pvl-aesgcm-1.AAAAAAAAAAAAAAAA.AAAA'],
    ['junk', 'not base64 at all'],
  ])('%s in storage gives no session and stays', async (_, text) => {
    localStorage.setItem(SESSION_ENTRY, text);
    expect(await loadRememberedSession()).toBeNull();
    expect(localStorage.getItem(SESSION_ENTRY)).toBe(text);
  });

  it('a sealed entry moved under another name does not open', async () => {
    const { seal, unseal, sessionKey } = await import('./protect.js');
    const key = await sessionKey();
    const sealed = await seal(key, 'elsewhere', JSON.stringify(SESSION));
    expect(await unseal(key, SESSION_ENTRY, sealed)).toBeNull();
  });

  it('a development token is removed at load', async () => {
    await rememberSession({ ...SESSION, accessToken: 'dev-session-token-abc' });
    expect(await loadRememberedSession()).toBeNull();
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
  });

  it('accepts a session without a user and examines no other member', async () => {
    await rememberSession({ accessToken: 'at-1', expiresAt: 'garbage' });
    expect(await loadRememberedSession()).toEqual({ accessToken: 'at-1', expiresAt: 'garbage' });
  });

  it('forgetSession removes the entry, and does nothing when there is none', async () => {
    await rememberSession(SESSION);
    forgetSession();
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
    expect(() => forgetSession()).not.toThrow();
  });
});

describe('the keyring', () => {
  it('is not asked for anything when there is no entry to open', async () => {
    expect(hasRememberedEntry()).toBe(false);
    expect(await loadRememberedSession()).toBeNull();
    expect(keyring.asked).toEqual([]);
  });

  it('holding no key: the look-up makes none; a remembered sign-in makes it, and the next page opens the entry', async () => {
    newPage({ state: 'none' });
    expect(await keyringProblem()).toBeNull();
    expect(keyring.asked).toEqual(['look']);
    await rememberSession(SESSION);
    expect(keyring.asked).toEqual(['look', 'make']);
    expect(hasRememberedEntry()).toBe(true);
    // Sealing again on this page uses the key just made.
    await rememberSession(SESSION);
    expect(keyring.made).toBe(1);
    keyring.reload();
    forgetSessionKeyForTests();
    expect(await loadRememberedSession()).toEqual(SESSION);
  });

  it('a refused key is asked for again at the next remembered sign-in, which may keep it', async () => {
    newPage({ state: 'none', refuse: true });
    await expect(rememberSession(SESSION)).rejects.toMatch(/did not keep its key/);
    await expect(rememberSession(SESSION)).rejects.toMatch(/did not keep its key/);
    expect(keyring.made).toBe(2);
    expect(await keyringProblem()).toBeNull();
    keyring.refuse = false;
    await rememberSession(SESSION);
    expect(keyring.asked).toEqual(['look', 'make', 'make', 'make']);
    keyring.reload();
    forgetSessionKeyForTests();
    expect(await loadRememberedSession()).toEqual(SESSION);
  });

  // The shell answers a second "make" sent while the first is out with "given" once the keyring
  // answers: the page waits for the first one again instead.
  it.each([
    ['while the retry waits', false],
    ['before the retry', true],
  ])(`a prompt not answered within ${KEY_MAKE_WAIT_MS / 1000} s fails; answered %s, its key seals the retry`, async (_, early) => {
    newPage({ state: 'none', hold: 'make' });
    vi.useFakeTimers();
    const first = expect(rememberSession(SESSION)).rejects.toBe(
      'This device could not remember the session: the keyring did not answer.',
    );
    await keyring.whenAsked('make');
    await vi.advanceTimersByTimeAsync(KEY_MAKE_WAIT_MS);
    await first;
    expect(await keyringProblem()).toBeNull();
    if (early) keyring.release();
    const retry = rememberSession(SESSION);
    await vi.advanceTimersByTimeAsync(1000);
    keyring.release();
    vi.useRealTimers();
    await retry;
    expect(keyring.asked).toEqual(['look', 'make']);
    keyring.reload();
    forgetSessionKeyForTests();
    expect(await loadRememberedSession()).toEqual(SESSION);
  });

  it(`a look-up still out when a sign-in is to be remembered fails it after ${KEY_WAIT_MS / 1000} s`, async () => {
    vi.useFakeTimers();
    newPage({ hold: true });
    const remembered = expect(rememberSession(SESSION)).rejects.toBe(
      'This device could not remember the session: the keyring did not answer.',
    );
    await vi.advanceTimersByTimeAsync(KEY_WAIT_MS);
    await remembered;
    expect(keyring.asked).toEqual(['look']);
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
  });

  it('answering after 5 s, it still opens the entry', async () => {
    await rememberSession(SESSION);
    vi.useFakeTimers();
    const slow = newPage({ hold: true });
    const loaded = loadRememberedSession();
    await vi.advanceTimersByTimeAsync(5000);
    slow.release();
    vi.useRealTimers();
    expect(await loaded).toEqual(SESSION);
  });

  // The shell bounds its own look-up; what the page still waits for is an unlock prompt.
  it(`not opening within ${KEY_MAKE_WAIT_MS / 1000} s, nothing is opened and the entry stays; an unlock answered later still seals`, async () => {
    await rememberSession(SESSION);
    const stored = localStorage.getItem(SESSION_ENTRY);
    vi.useFakeTimers();
    const slow = newPage({ hold: true });
    const loaded = loadRememberedSession();
    await vi.advanceTimersByTimeAsync(KEY_MAKE_WAIT_MS);
    expect(await loaded).toBeNull();
    expect(await keyringProblem()).toBe('locked');
    expect(localStorage.getItem(SESSION_ENTRY)).toBe(stored);
    slow.release();
    vi.useRealTimers();
    await vi.waitFor(async () => expect(await keyringProblem()).toBeNull());
    await rememberSession({ ...SESSION, accessToken: 'at-new' });
    expect(slow.asked).toEqual(['open']);
    newPage();
    expect((await loadRememberedSession()).accessToken).toBe('at-new');
  });

  describe('locked', () => {
    it('nothing remembered: only looked up, never unlocked', async () => {
      newPage({ state: 'locked' });
      expect(await loadRememberedSession()).toBeNull();
      expect(await keyringProblem()).toBe('locked');
      expect(keyring.asked).toEqual(['look']);
      expect(keyring.unlocks).toBe(0);
    });

    it('a dismissed unlock opens nothing and keeps the entry, also when remembering; an accepted one seals and opens', async () => {
      await rememberSession(SESSION);
      const stored = localStorage.getItem(SESSION_ENTRY);
      newPage({ state: 'locked' });
      expect(await loadRememberedSession()).toBeNull();
      expect(localStorage.getItem(SESSION_ENTRY)).toBe(stored);
      await expect(rememberSession({ ...SESSION, accessToken: 'at-new' })).rejects.toBe(
        'This device could not remember the session: the keyring stayed locked.',
      );
      expect(localStorage.getItem(SESSION_ENTRY)).toBe(stored);
      expect(keyring.unlocks).toBe(2);
      // The next start asks again, and the player unlocks it.
      newPage({ state: 'locked', unlock: true });
      expect(await loadRememberedSession()).toEqual(SESSION);
      expect(keyring.asked).toEqual(['open']);
    });

    it('a remembered sign-in unlocks it and seals with the key it holds, or a new one', async () => {
      for (const holds of ['key', 'none']) {
        localStorage.clear();
        newPage({ state: 'locked', unlock: true, holds });
        await rememberSession(SESSION);
        expect(keyring.asked).toEqual(['look', 'make']);
        expect(keyring.made).toBe(holds === 'none' ? 1 : 0);
        keyring.reload();
        forgetSessionKeyForTests();
        expect(await loadRememberedSession()).toEqual(SESSION);
      }
    });
  });

  it.each([
    ['holds the key', fakeKeyring(), null],
    ['holds none yet', fakeKeyring({ state: 'none' }), null],
    ['is absent', fakeKeyring({ state: 'absent' }), 'absent'],
    ['is locked', fakeKeyring({ state: 'locked' }), 'locked'],
    ['fails', fakeKeyring({ state: 'failed' }), 'failed'],
    ['did not answer in time', fakeKeyring({ state: 'slow' }), 'slow'],
    ['gave the key to another script first', { postMessage: async () => '{"state":"given"}' }, 'failed'],
    ['answers what cannot be read', { postMessage: async () => 'not json' }, 'failed'],
    ['throws', { postMessage: () => Promise.reject(new Error('gone')) }, 'failed'],
  ])('a keyring that %s: the problem is %s', async (_, handler, problem) => {
    newPage(handler);
    expect(await keyringProblem()).toBe(problem);
  });

  it('without the shell there is no keyring', async () => {
    delete window.webkit;
    forgetSessionKeyForTests();
    expect(await keyringProblem()).toBe('absent');
  });
});

describe('expiry', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  const inSeconds = (s) => new Date(now + s * 1000).toISOString();

  it.each([
    ['29 s to go', inSeconds(29), true],
    ['exactly 30 s to go', inSeconds(30), true],
    ['31 s to go', inSeconds(31), false],
    ['long past', '2020-01-01T00:00:00Z', true],
    ['RFC 2822, past', 'Sun, 01 Mar 2026 11:59:00 GMT', true],
    ['RFC 2822, an hour ahead', 'Sun, 01 Mar 2026 13:00:00 GMT', false],
    ['an offset zone', '2026-03-01T13:00:20+01:00', true],
    ['null', null, false],
    ['empty', '', false],
    ['missing', undefined, false],
    ['unix: seconds', 'unix:1700000000', false],
    ['unix: zero', 'unix:0', false],
    ['junk', 'tomorrow', false],
  ])('%s: expired %s', (_, expiresAt, expired) => {
    expect(isSessionExpired({ accessToken: 'a', expiresAt }, now)).toBe(expired);
  });

  it.each([
    ['expired, no refresh token', inSeconds(29), undefined, null],
    ['expired, null refresh token', inSeconds(29), null, null],
    ['expired, empty refresh token', inSeconds(29), '', null],
    ['expired with a refresh token: kept unchanged', inSeconds(29), 'rt', 'same'],
    ['not expired, no refresh token', inSeconds(31), undefined, 'same'],
  ])('checkSessionAtStart: %s', (_, expiresAt, refreshToken, want) => {
    const session = { accessToken: 'old-at', expiresAt, refreshToken };
    const got = checkSessionAtStart(session, now);
    if (want === null) expect(got).toBeNull();
    else expect(got).toBe(session);
  });
});
