import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadUserInfo, signIn, signOut } from './account.js';
import { withTimeout } from './api.js';
import { OAUTH_SETTINGS } from './settings.js';
import { fakeKeyring } from './test/keyring.js';
import { forgetSessionKeyForTests } from './session/protect.js';
import { loadRememberedSession, SESSION_ENTRY } from './session/index.js';

// A back end that answers each command through `answers[cmd]` and records what it was sent.
function installBackend(answers, keyring = fakeKeyring()) {
  const sent = [];
  window.webkit = {
    messageHandlers: {
      pvlSessionKey: keyring,
      pvl: {
        postMessage: vi.fn((text) => {
          const message = JSON.parse(text);
          sent.push({ cmd: message.cmd, args: message.args });
          const answer = answers[message.cmd];
          if (answer === undefined) return new Promise(() => {});
          return Promise.resolve(typeof answer === 'function' ? answer(message.args) : answer).then(
            (a) => JSON.stringify(a),
          );
        }),
      },
    },
  };
  return sent;
}

const ok = (value) => ({ ok: value });
const err = (message) => ({ err: message });

const USER = { id: 'u1', username: 'ayla', displayName: 'Ayla', minecraftName: 'AylaMC' };
const SESSION = { accessToken: 'at-1', refreshToken: null, expiresAt: null, user: USER };

beforeEach(() => {
  localStorage.clear();
  forgetSessionKeyForTests();
});

afterEach(() => {
  delete window.webkit;
  forgetSessionKeyForTests();
  vi.useRealTimers();
});

describe('withTimeout', () => {
  it('passes on a result or a failure that comes first, unchanged', async () => {
    await expect(withTimeout(Promise.resolve({ a: 1 }), 8000, 'X')).resolves.toEqual({ a: 1 });
    await expect(withTimeout(Promise.reject('boom'), 8000, 'X')).rejects.toBe('boom');
  });

  it('fails with the label and the limit in whole seconds; a late answer is ignored', async () => {
    vi.useFakeTimers();
    let late;
    const op = new Promise((resolve) => (late = resolve));
    const result = withTimeout(op, 8000, 'Veskor user info');
    const seen = expect(result).rejects.toBe('Veskor user info timed out after 8 seconds.');
    await vi.advanceTimersByTimeAsync(8000);
    await seen;
    late('too late');
  });

  it.each([
    [1499, '1'],
    [1500, '2'],
    [12000, '12'],
  ])('rounds %i ms to %s seconds', async (ms, secs) => {
    vi.useFakeTimers();
    const result = withTimeout(new Promise(() => {}), ms, 'L');
    const seen = expect(result).rejects.toBe(`L timed out after ${secs} seconds.`);
    await vi.advanceTimersByTimeAsync(ms);
    await seen;
  });
});

describe('signIn', () => {
  it('sends the nine sign-in settings in order as config, and remembers when asked', async () => {
    const sent = installBackend({ oauth_login: ok(SESSION) });
    await expect(signIn(true)).resolves.toEqual(SESSION);
    expect(sent).toHaveLength(1);
    expect(sent[0].cmd).toBe('oauth_login');
    expect(Object.keys(sent[0].args)).toEqual(['config']);
    const { logoutUrl: _, ...nine } = OAUTH_SETTINGS;
    expect(Object.keys(sent[0].args.config)).toEqual([
      'clientId', 'clientSecret', 'redirectUri', 'scope', 'usePkce', 'tokenAuthMethod',
      'authorizeUrl', 'tokenUrl', 'userinfoUrl',
    ]);
    expect(sent[0].args.config).toEqual(nine);
    expect(await loadRememberedSession()).toEqual(SESSION);
  });

  it('does not store when remember is false', async () => {
    installBackend({ oauth_login: ok(SESSION) });
    await signIn(false);
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
  });

  it.each([
    ['the back end error string, unchanged', 'OAuth callback timed out: no browser redirect', 'OAuth callback timed out: no browser redirect'],
    ['an empty error string', '', 'Veskor login failed.'],
  ])('fails with %s', async (_, message, shown) => {
    installBackend({ oauth_login: err(message) });
    await expect(signIn(true)).rejects.toBe(shown);
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
  });

  it.each([
    ['the storage refuses the entry', () => {
      installBackend({ oauth_login: ok(SESSION) });
      vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
        throw new Error('QuotaExceededError');
      });
    }, 'QuotaExceededError'],
    ['the keyring does not keep a new key', () => {
      installBackend({ oauth_login: ok(SESSION) }, fakeKeyring({ state: 'none', refuse: true }));
    }, 'This device could not remember the session: the keyring did not keep its key.'],
  ])('fails when the session cannot be remembered: %s', async (_, setUp, message) => {
    setUp();
    await expect(signIn(true)).rejects.toBe(message);
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
  });
});

describe('loadUserInfo', () => {
  it('asks the user-information address with the bearer token, GET, null body', async () => {
    const sent = installBackend({ api_request_json: ok({ displayName: 'Ayla R.' }) });
    await loadUserInfo(SESSION);
    expect(sent).toEqual([
      {
        cmd: 'api_request_json',
        args: {
          url: OAUTH_SETTINGS.userinfoUrl,
          method: 'GET',
          headers: { Accept: 'application/json', Authorization: 'Bearer at-1' },
          body: null,
        },
      },
    ]);
    expect(Object.keys(sent[0].args.headers)).toEqual(['Accept', 'Authorization']);
  });

  it.each([
    ['members over the stored user', { email: 'a@x', displayName: 'Ayla R.' },
      { ...USER, email: 'a@x', displayName: 'Ayla R.' }],
    ['an empty displayName gives the username', { displayName: '', username: 'ayla2' },
      { ...USER, username: 'ayla2', displayName: 'ayla2' }],
    ['neither keeps the stored displayName', { level: 3 }, { ...USER, level: 3 }],
    ['a null minecraftName replaces the stored one', { minecraftName: null },
      { ...USER, minecraftName: null }],
    ['a wrapper member is not lifted', { data: { displayName: 'Inner' } },
      { ...USER, data: { displayName: 'Inner' } }],
    ['an array adds nothing', ['x'], USER],
  ])('%s', async (_, answer, user) => {
    installBackend({ api_request_json: ok(answer) });
    expect(await loadUserInfo(SESSION)).toEqual(user);
  });

  it('falls back to "Veskor Hero" without any name', async () => {
    installBackend({ api_request_json: ok({ id: 'u9' }) });
    expect(await loadUserInfo({ accessToken: 'at' })).toEqual({ id: 'u9', displayName: 'Veskor Hero' });
  });

  it.each([
    ['a command error', () => err('API request failed: connection refused')],
    ['a null answer', () => ok(null)],
  ])('with a stored user, %s gives the stored user unchanged', async (_, answer) => {
    installBackend({ api_request_json: answer });
    expect(await loadUserInfo(SESSION)).toBe(USER);
  });

  it('with a stored user, a late answer gives the stored user after 8 s', async () => {
    vi.useFakeTimers();
    installBackend({});
    const result = loadUserInfo(SESSION);
    await vi.advanceTimersByTimeAsync(8000);
    await expect(result).resolves.toBe(USER);
  });

  it.each([
    ['the failure text', () => err('API request failed: 401'), 'API request failed: 401'],
    ['the default for a null answer', () => ok(null), 'Unable to load account profile.'],
  ])('without a stored user fails with %s', async (_, answer, message) => {
    installBackend({ api_request_json: answer });
    await expect(loadUserInfo({ accessToken: 'at' })).rejects.toBe(message);
  });

  it('sends nothing for a development token with a user', async () => {
    const sent = installBackend({});
    const session = { ...SESSION, accessToken: 'dev-session-token-1' };
    expect(await loadUserInfo(session)).toBe(USER);
    expect(sent).toEqual([]);
  });
});

describe('signOut', () => {
  it('removes the entry before the remote request, which is a bearer POST to the logout address', async () => {
    let entryAtRequest = 'unset';
    const sent = installBackend({
      oauth_login: ok(SESSION),
      api_request_json: () => {
        entryAtRequest = localStorage.getItem(SESSION_ENTRY);
        return ok({});
      },
    });
    await signIn(true);
    await signOut(SESSION);
    expect(entryAtRequest).toBeNull();
    expect(sent[1]).toEqual({
      cmd: 'api_request_json',
      args: {
        url: OAUTH_SETTINGS.logoutUrl,
        method: 'POST',
        headers: { Accept: 'application/json', Authorization: 'Bearer at-1' },
        body: null,
      },
    });
  });

  it('a failed remote sign-out is a console warning only', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    installBackend({ api_request_json: err('Unable to reach the account service') });
    await expect(signOut(SESSION)).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith(
      'Remote logout failed; local session was cleared.',
      'Unable to reach the account service',
    );
  });

  it('sends nothing for a development token', async () => {
    const sent = installBackend({});
    localStorage.setItem(SESSION_ENTRY, 'x');
    await signOut({ accessToken: 'dev-session-token-9' });
    expect(sent).toEqual([]);
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
  });
});
