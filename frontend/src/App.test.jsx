import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import React from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring } from './test/keyring.js';
import { forgetSessionKeyForTests, KEY_MAKE_WAIT_MS, KEY_WAIT_MS } from './session/protect.js';
import { rememberSession, SESSION_ENTRY } from './session/index.js';

// The home load is the dashboard's; here it is a switch the test throws.
const home = vi.hoisted(() => ({ loads: [], waiting: [] }));
vi.mock('./news.js', async (original) => {
  const actual = await original();
  return {
    ...actual,
    buildHomeModel: (user, news = []) => ({ user, news }),
    loadHome: (session) =>
      new Promise((resolve, reject) => {
        home.loads.push({ session, resolve, reject });
        home.waiting.splice(0).forEach((wake) => wake());
      }),
  };
});

// The n-th home load, once the root has started it: what a case waits for instead of a timed poll.
function homeLoad(n) {
  return new Promise((resolve) => {
    const look = () => (home.loads.length > n ? resolve(home.loads[n]) : home.waiting.push(look));
    look();
  });
}

// A case that seals an entry and opens it again (Web Crypto, on Node's thread pool, which the test
// runner's own file work shares) before anything shows: it waits on those events, not on a
// clock, and a busy machine may take its time over them.
const SLOW_START = 60_000;
vi.mock('./screens/Dashboard.jsx', () => ({
  default: ({ home: model, onLogout }) => (
    <main className="dashboard">
      <h1>Welcome back, {model.user.displayName}</h1>
      <span data-testid="news">{model.news.join(',')}</span>
      <button type="button" onClick={onLogout}>
        Sign out
      </button>
    </main>
  ),
}));

const { default: App } = await import('./App.jsx');

const USER = { id: 'u1', displayName: 'Ayla' };
const future = () => new Date(Date.now() + 3600_000).toISOString();
const soon = (s) => new Date(Date.now() + s * 1000).toISOString();

// The back end: every command answers from `answers` (a value, a function of the arguments,
// or undefined for an answer that never comes).
let sent;
let keyring;
function backend(answers) {
  sent = [];
  window.webkit = {
    messageHandlers: {
      // Read when the page asks, so that a case may give the next page another keyring.
      get pvlSessionKey() {
        return keyring;
      },
      pvl: {
        postMessage: vi.fn((text) => {
          const m = JSON.parse(text);
          sent.push({ cmd: m.cmd, args: m.args });
          let a = answers[m.cmd];
          if (typeof a === 'function') a = a(m.args);
          if (a === undefined) return new Promise(() => {});
          return Promise.resolve(a).then((x) => JSON.stringify(x));
        }),
      },
    },
  };
}
const ok = (value) => ({ ok: value });
const veskor = () => screen.getByText(/Log in with Veskor|Waiting for Veskor/);
const commands = () => sent.map((m) => m.cmd);

const renderApp = () =>
  render(
    <React.StrictMode>
      <App />
    </React.StrictMode>,
  );

beforeEach(() => {
  localStorage.clear();
  home.loads = [];
  home.waiting = [];
  keyring = fakeKeyring();
  forgetSessionKeyForTests();
});

afterEach(() => {
  vi.useRealTimers();
  cleanup();
  delete window.webkit;
  forgetSessionKeyForTests();
});

describe('version badge', () => {
  it('shows nothing until the version arrives, then v and the version; asks once', async () => {
    let answer;
    backend({ 'plugin:app|version': () => new Promise((r) => (answer = r)) });
    const { container } = renderApp();
    await screen.findByText('Log in with Veskor');
    expect(container.querySelector('.app-version-badge')).toBeNull();
    answer(ok('0.1.4'));
    const badge = await screen.findByText('v0.1.4');
    expect(badge.className).toBe('app-version-badge');
    expect(container.firstChild).toBe(badge);
    expect(commands().filter((c) => c === 'plugin:app|version')).toHaveLength(1);
    expect(sent[0]).toEqual({ cmd: 'plugin:app|version', args: {} });
  });

  it.each([
    ['the call fails', () => backend({ 'plugin:app|version': { err: 'Command not allowed' } })],
    ['there is no back end', () => {}],
  ])('reads vdev when %s, on every screen', async (_, setUp) => {
    setUp();
    const { container } = renderApp();
    expect((await screen.findByText('vdev')).className).toBe('app-version-badge');
    expect(container.querySelector('main.login-shell')).not.toBeNull();
  });
});

describe('page start', () => {
  it('without an entry the sign-in screen shows at once; the keyring is only looked up', async () => {
    backend({ 'plugin:app|version': ok('0.1.4') });
    renderApp();
    expect(screen.getByText('Choose Your World')).toBeTruthy();
    await waitFor(() => expect(keyring.asked).toEqual(['look']));
    expect(commands()).toEqual(['plugin:app|version']);
  });

  // Sealed by an earlier page; this page's shell has `options`' keyring, holding the same key.
  async function rememberedEarlier(session, options) {
    await rememberSession(session);
    keyring = fakeKeyring(options);
    forgetSessionKeyForTests();
  }

  it('a keyring that answers after 5 s: the opening screen meanwhile, then the remembered session', async () => {
    backend({});
    await rememberedEarlier({ accessToken: 'at-1', expiresAt: future(), user: USER }, { hold: true });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const { container } = renderApp();
    expect(container.querySelector('main.loading h1').textContent).toBe('Opening the gateway');
    expect(screen.queryByRole('button')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(container.querySelector('main.loading')).not.toBeNull();
    keyring.release();
    vi.useRealTimers();
    await screen.findByText('Welcome back, Ayla');
  }, SLOW_START);

  it('a keyring that gave up on its look-up: sign-in, the entry stays, the box says why', async () => {
    backend({});
    await rememberedEarlier({ accessToken: 'at-1', user: USER }, { state: 'slow' });
    const stored = localStorage.getItem(SESSION_ENTRY);
    renderApp();
    await screen.findByText('Unavailable: the keyring did not answer.');
    expect(localStorage.getItem(SESSION_ENTRY)).toBe(stored);
    expect(screen.getByRole('checkbox').disabled).toBe(true);
  });

  // An auto-login desktop: the keyring is locked at start, and its unlock prompt dismissed, or
  // left unanswered until the page stops waiting; the next start asks again.
  it.each([
    ['dismissed', { state: 'locked' }, () => {}],
    ['left unanswered', { hold: true },
      () => act(() => vi.advanceTimersByTimeAsync(KEY_MAKE_WAIT_MS))],
  ])('a locked keyring whose unlock is %s: sign-in saying why, the entry kept, the box usable', async (_, options, cause) => {
    backend({});
    await rememberedEarlier({ accessToken: 'at-1', user: USER }, options);
    const stored = localStorage.getItem(SESSION_ENTRY);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    renderApp();
    await cause();
    vi.useRealTimers();
    const why = await screen.findByText(
      'The keyring stayed locked, so the remembered sign-in could not be read.',
    );
    const box = screen.getByRole('checkbox');
    expect(box.getAttribute('aria-describedby')).toBe(why.id);
    expect([box.checked, box.disabled]).toEqual([true, false]);
    expect(localStorage.getItem(SESSION_ENTRY)).toBe(stored);
    expect(keyring.asked).toEqual(['open']);
    keyring = fakeKeyring({ state: 'locked', unlock: true });
    forgetSessionKeyForTests();
    cleanup();
    renderApp();
    await screen.findByText('Welcome back, Ayla');
    expect(keyring.asked).toEqual(['open']);
  }, SLOW_START);

  it('a locked keyring with nothing remembered is not asked to unlock, and nothing is said', async () => {
    keyring = fakeKeyring({ state: 'locked' });
    backend({});
    const { container } = renderApp();
    await screen.findByText('Enter Veskor');
    await waitFor(() => expect(keyring.asked).toEqual(['look']));
    expect(keyring.unlocks).toBe(0);
    expect(container.querySelector('.checkbox-reason')).toBeNull();
  });

  it('a remembered session with a user goes straight to the dashboard, then the loaded home', async () => {
    backend({ 'plugin:app|version': ok('0.1.4') });
    const session = { accessToken: 'at-1', expiresAt: future(), user: USER };
    await rememberSession(session);
    renderApp();
    // The start step asks for the home only once the dashboard shows the stored user.
    const load = await homeLoad(0);
    expect(screen.getByText('Welcome back, Ayla')).toBeTruthy();
    expect(load.session).toEqual(session);
    expect(home.loads).toHaveLength(1);
    await act(async () => load.resolve({ user: { displayName: 'Ayla R.' }, news: ['n1'] }));
    expect(screen.getByText('Welcome back, Ayla R.')).toBeTruthy();
    expect(screen.getByTestId('news').textContent).toBe('n1');
  }, SLOW_START);

  it('a remembered session without a user shows the opening screen until the home load ends', async () => {
    backend({});
    await rememberSession({ accessToken: 'at-1' });
    const { container } = renderApp();
    await screen.findByText('Opening the gateway');
    expect(container.querySelector('main.loading.brand-loading .loading-bar > span')).not.toBeNull();
    expect(screen.queryByRole('button')).toBeNull();
    await waitFor(() => expect(home.loads).toHaveLength(1));
    await act(async () => home.loads[0].resolve({ user: { displayName: 'Veskor Hero' }, news: [] }));
    await screen.findByText('Welcome back, Veskor Hero');
  });

  it('29 s to go and no refresh token: entry removed, sign-in screen, no account request', async () => {
    backend({});
    await rememberSession({ accessToken: 'at-1', expiresAt: soon(29), user: USER });
    renderApp();
    await screen.findByText('Enter Veskor');
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
    expect(home.loads).toHaveLength(0);
    expect(commands()).not.toContain('api_request_json');
  });

  it.each([
    ['31 s to go', 31, {}],
    ['expired with a refresh token', -600, { refreshToken: 'rt' }],
  ])('%s: the session is used with its old access token', async (_, seconds, extra) => {
    // The clock stands still, so that 31 s stays more than the margin however slowly this runs.
    vi.useFakeTimers({ toFake: ['Date'] });
    backend({});
    await rememberSession({ accessToken: 'old-at', user: USER, expiresAt: soon(seconds), ...extra });
    renderApp();
    await screen.findByText('Welcome back, Ayla');
    await waitFor(() => expect(home.loads).toHaveLength(1));
    expect(home.loads[0].session.accessToken).toBe('old-at');
    expect(commands()).not.toContain('oauth_login');
  });

  it('a failed start shows the error and "Back to login" on the opening screen', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    backend({ 'api_request_json': ok({}) });
    await rememberSession({ accessToken: 'at-1' });
    renderApp();
    await waitFor(() => expect(home.loads).toHaveLength(1));
    await act(async () => home.loads[0].reject(new Error('')));
    expect((await screen.findByText('Unable to start launcher.')).className).toBe('error');
    expect(error).toHaveBeenCalled();
    fireEvent.click(screen.getByText('Back to login'));
    await screen.findByText('Enter Veskor');
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
    expect(commands()).toContain('api_request_json');
  });
});

describe('sign-in and sign-out through the root', () => {
  const signInWith = (session) => backend({ oauth_login: ok(session), api_request_json: ok({}) });

  it('a sign-in reaches the dashboard with the stored user, remembered when ticked', async () => {
    signInWith({ accessToken: 'at-2', expiresAt: null, user: USER });
    renderApp();
    fireEvent.click(await screen.findByText('Log in with Veskor'));
    await screen.findByText('Welcome back, Ayla');
    expect(localStorage.getItem(SESSION_ENTRY)).not.toBeNull();
  });

  it('a keyring holding no key makes one only for a remembered sign-in', async () => {
    keyring = fakeKeyring({ state: 'none' });
    signInWith({ accessToken: 'at-2', expiresAt: null, user: USER });
    renderApp();
    const press = await screen.findByText('Log in with Veskor');
    await waitFor(() => expect(keyring.asked).toEqual(['look']));
    expect(screen.getByRole('checkbox').checked).toBe(true);
    fireEvent.click(press);
    await screen.findByText('Welcome back, Ayla');
    await waitFor(() => expect(localStorage.getItem(SESSION_ENTRY)).not.toBeNull());
    expect(keyring.asked).toEqual(['look', 'make']);
  });

  // A ticked box whose session cannot be sealed fails the sign-in: the reason shows, nothing is
  // handed on, and the buttons come back for a retry, which the box as it then is decides.
  const NOT_KEPT = 'This device could not remember the session:';
  it.each([
    ['a look-up that gives up after the press', { hold: true },
      () => act(() => vi.advanceTimersByTimeAsync(KEY_WAIT_MS)),
      `${NOT_KEPT} the keyring did not answer.`, 'Unavailable: the keyring did not answer.'],
    ['a look-up that fails after the press', { state: 'failed', hold: true },
      () => act(async () => {
        await keyring.whenAsked('look');
        keyring.release();
      }),
      `${NOT_KEPT} the keyring could not be read.`, 'Unavailable: the keyring could not be read.'],
    ['a keyring that refuses the new key', { state: 'none', refuse: true },
      () => {},
      `${NOT_KEPT} the keyring did not keep its key.`, null],
    ['a keyring prompt left unanswered', { state: 'none', hold: 'make' },
      async () => {
        await act(() => keyring.whenAsked('make'));
        expect(veskor().textContent).toBe('Waiting for Veskor\u2026');
        await act(() => vi.advanceTimersByTimeAsync(KEY_MAKE_WAIT_MS));
      },
      `${NOT_KEPT} the keyring did not answer.`, null],
  ])('%s: the sign-in fails saying why, then a retry signs in', async (_, options, cause, shown, reason) => {
    keyring = fakeKeyring(options);
    signInWith({ accessToken: 'at-2', expiresAt: null, user: USER });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const { container } = renderApp();
    fireEvent.click(veskor());
    await cause();
    vi.useRealTimers();
    expect((await screen.findByText(shown)).className).toBe('error');
    expect(screen.queryByText(/Welcome back/)).toBeNull();
    expect(home.loads).toHaveLength(0);
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
    expect(veskor().disabled).toBe(false);
    expect(screen.getByText('Log in with Discord').disabled).toBe(false);
    const box = screen.getByRole('checkbox');
    if (reason) {
      // The look-up's answer reaches the box too: the retry is not remembered.
      await screen.findByText(reason);
      expect([box.checked, box.disabled]).toEqual([false, true]);
    } else {
      // Still ticked: the retry asks the keyring again.
      expect([box.checked, box.disabled]).toEqual([true, false]);
      keyring.refuse = false;
    }
    fireEvent.click(veskor());
    keyring.release();
    await screen.findByText('Welcome back, Ayla');
    expect(container.querySelector('p.error')).toBeNull();
    if (reason) {
      expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
    } else {
      await waitFor(() => expect(localStorage.getItem(SESSION_ENTRY)).not.toBeNull());
    }
  }, SLOW_START);

  it('a press before the keyring says there is none signs in as the unticked box would', async () => {
    keyring = fakeKeyring({ state: 'absent', hold: true });
    signInWith({ accessToken: 'at-2', expiresAt: null, user: USER });
    const { container } = renderApp();
    fireEvent.click(veskor());
    await act(async () => {
      await keyring.whenAsked('look');
      keyring.release();
    });
    await screen.findByText('Welcome back, Ayla');
    expect(container.querySelector('p.error')).toBeNull();
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
    expect(keyring.asked).toEqual(['look']);
  }, SLOW_START);

  it('an answer already expired without a refresh token returns to sign-in without a message', async () => {
    signInWith({ accessToken: 'at-2', expiresAt: soon(-5), user: USER });
    const { container } = renderApp();
    fireEvent.click(await screen.findByText('Log in with Veskor'));
    await waitFor(() => expect(commands()).toContain('oauth_login'));
    await screen.findByText('Log in with Veskor');
    expect(container.querySelector('.error')).toBeNull();
    expect(home.loads).toHaveLength(0);
  });

  it('the sign-out waits for the remote request; a late home load of the old session is void', async () => {
    let settle;
    backend({
      oauth_login: ok({ accessToken: 'at-3', user: USER }),
      api_request_json: () => new Promise((r) => (settle = r)),
    });
    renderApp();
    fireEvent.click(await screen.findByText('Log in with Veskor'));
    await screen.findByText('Welcome back, Ayla');
    await waitFor(() => expect(home.loads).toHaveLength(1));
    fireEvent.click(screen.getByText('Sign out'));
    await waitFor(() => expect(commands()).toContain('api_request_json'));
    expect(localStorage.getItem(SESSION_ENTRY)).toBeNull();
    // Still the dashboard: the root waits for the sign-out to end.
    expect(screen.getByText('Welcome back, Ayla')).toBeTruthy();
    await act(async () => home.loads[0].resolve({ user: { displayName: 'Stale' }, news: [] }));
    await act(async () => settle(ok({})));
    await screen.findByText('Enter Veskor');
    expect(screen.queryByText('Welcome back, Stale')).toBeNull();
  });

  it('a second sign-in voids the first session\'s start step', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    let n = 0;
    backend({
      oauth_login: () => ok({ accessToken: `at-${++n}`, user: { displayName: `User ${n}` } }),
      api_request_json: ok({}),
    });
    renderApp();
    fireEvent.click(await screen.findByText('Log in with Veskor'));
    await screen.findByText('Welcome back, User 1');
    fireEvent.click(screen.getByText('Sign out'));
    fireEvent.click(await screen.findByText('Log in with Veskor'));
    await screen.findByText('Welcome back, User 2');
    await waitFor(() => expect(home.loads).toHaveLength(2));
    await act(async () => home.loads[0].reject('first failed late'));
    await act(async () => home.loads[0].resolve({ user: { displayName: 'Old' }, news: [] }));
    expect(screen.getByText('Welcome back, User 2')).toBeTruthy();
    await act(async () => home.loads[1].resolve({ user: { displayName: 'User 2 R.' }, news: ['x'] }));
    await screen.findByText('Welcome back, User 2 R.');
    error.mockRestore();
  });
});

describe('screen changes', () => {
  it('open each screen at its top; a render of the same screen leaves the place alone', async () => {
    let version;
    backend({
      'plugin:app|version': () => new Promise((r) => (version = r)),
      oauth_login: ok({ accessToken: 'at-2', expiresAt: null }),
      api_request_json: ok({}),
    });
    const { container } = renderApp();
    // Which screen was in the document when the page was scrolled, and where to.
    const seen = [];
    vi.spyOn(window, 'scrollTo').mockImplementation((x, y) => {
      seen.push([container.querySelector('main')?.className, x, y]);
    });
    const step = async (change, screenThen) => {
      seen.length = 0;
      await change();
      expect(seen).toEqual(screenThen ? [[screenThen, 0, 0]] : []);
    };
    // A session without a user opens on the opening screen until its home is loaded.
    await step(async () => {
      fireEvent.click(await screen.findByText('Log in with Veskor'));
      await homeLoad(0);
    }, 'loading brand-loading');
    await step(async () => {
      await act(async () => home.loads[0].resolve({ user: { displayName: 'Ayla' }, news: [] }));
      await screen.findByText('Welcome back, Ayla');
    }, 'dashboard');
    await step(async () => {
      await act(async () => version(ok('0.1.4')));
      await screen.findByText('v0.1.4');
    }, null);
    await step(async () => {
      fireEvent.click(screen.getByText('Sign out'));
      await screen.findByText('Enter Veskor');
    }, 'login-shell brand-login');
  });
});
