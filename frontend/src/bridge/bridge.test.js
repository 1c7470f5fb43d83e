import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  appVersion,
  BACKEND_UNAVAILABLE,
  Channel,
  hasCallback,
  invoke,
  listen,
  openUrl,
  transformCallback,
} from './index.js';

const RECEIPT = JSON.stringify({ queued: true });
const backEndCalls = (id, payload) => window.__PVL_IPC__.callback(id, payload);

// A stand-in for the shell: records each message, acknowledges it in the handler's reply and,
// as the shell does, delivers the answer that `reply` gives (JSON text) to the message's callback.
function installBackend(reply) {
  const sent = [];
  const postMessage = vi.fn((text) => {
    const message = JSON.parse(text);
    sent.push({ cmd: message.cmd, args: message.args });
    Promise.resolve(reply(message, text)).then((answer) => {
      let payload = answer;
      try {
        payload = JSON.parse(answer);
      } catch {
        // Handed on as it is: the bridge must cope with any payload.
      }
      backEndCalls(message.callback, payload);
    });
    return Promise.resolve(RECEIPT);
  });
  window.webkit = { messageHandlers: { pvl: { postMessage } } };
  return { sent, postMessage };
}

// A handler that answers in its own reply, as the shell does for a call it could not take.
function installReplyingBackend(reply) {
  const postMessage = vi.fn((text) => reply(JSON.parse(text)));
  window.webkit = { messageHandlers: { pvl: { postMessage } } };
  return { postMessage };
}

const ok = (value) => Promise.resolve(JSON.stringify({ ok: value }));
const err = (message) => Promise.resolve(JSON.stringify({ err: message }));

afterEach(() => {
  delete window.webkit;
});

describe('invoke', () => {
  it('sends {cmd, args} as JSON text, with {} when a command takes no arguments', async () => {
    const { sent, postMessage } = installBackend(() => ok(null));
    await invoke('check_quenrik_install');
    await invoke('fetch_text', { url: 'https://www.veskor.example/rss.php?division=quenrik' });
    expect(typeof postMessage.mock.calls[0][0]).toBe('string');
    expect(sent).toEqual([
      { cmd: 'check_quenrik_install', args: {} },
      { cmd: 'fetch_text', args: { url: 'https://www.veskor.example/rss.php?division=quenrik' } },
    ]);
  });

  it.each([
    ['an object', { gameId: 'quenrik', ready: true }],
    ['null', null],
    ['a string', 'Minecraft Launcher opened.'],
    ['zero', 0],
    ['false', false],
  ])('resolves with the ok value when it is %s', async (_, value) => {
    installBackend(() => ok(value));
    await expect(invoke('any')).resolves.toEqual(value);
  });

  it('rejects with the error string itself, not an Error', async () => {
    installBackend(() => err('Unable to open file: No such file or directory'));
    const reason = await invoke('hash_file', { path: '/nope' }).catch((e) => e);
    expect(reason).toBe('Unable to open file: No such file or directory');
  });

  it('keeps an empty error string empty so callers can put in their own text', async () => {
    installBackend(() => err(''));
    await expect(invoke('oauth_login')).rejects.toBe('');
  });

  it('turns a rejected postMessage into its message text and drops the callback', async () => {
    const { postMessage } = installReplyingBackend(() =>
      Promise.reject(new Error('Command plugin:window|set_title not allowed by ACL')),
    );
    await expect(invoke('plugin:window|set_title')).rejects.toBe(
      'Command plugin:window|set_title not allowed by ACL',
    );
    expect(hasCallback(JSON.parse(postMessage.mock.calls[0][0]).callback)).toBe(false);
    installReplyingBackend(() => Promise.reject('plain text reason'));
    await expect(invoke('x')).rejects.toBe('plain text reason');
  });

  it('settles with an answer the reply carries when the call was not taken', async () => {
    installReplyingBackend(() => err('The page sent a malformed bridge message.'));
    await expect(invoke('x')).rejects.toBe('The page sent a malformed bridge message.');
    installReplyingBackend(() => ok(5));
    await expect(invoke('x')).resolves.toBe(5);
  });

  it.each([
    ['text that is not JSON', 'not json'],
    ['JSON with neither ok nor err', '{"value": 1}'],
    ['a JSON array', '[1]'],
    ['JSON null', 'null'],
  ])('rejects with a string when the answer is %s', async (_, answer) => {
    for (const install of [installBackend, installReplyingBackend]) {
      install(() => Promise.resolve(answer));
      const reason = await invoke('x').catch((e) => e);
      expect(typeof reason).toBe('string');
      expect(reason.length).toBeGreaterThan(0);
    }
  });

  it('rejects without sending when the bridge is missing', async () => {
    await expect(invoke('check_quenrik_install')).rejects.toBe(BACKEND_UNAVAILABLE);
    expect(BACKEND_UNAVAILABLE).toBe('The launcher back end is not available.');
    window.webkit = { messageHandlers: {} };
    await expect(invoke('x')).rejects.toBe(BACKEND_UNAVAILABLE);
  });

  it('serialises a Channel argument as its reference', async () => {
    const { sent } = installBackend(() => ok(null));
    const channel = new Channel();
    await invoke('plugin:updater|download_and_install', { rid: 7, onEvent: channel });
    expect(sent[0].args).toEqual({ rid: 7, onEvent: `__CHANNEL__:${channel.id}` });
  });

  it('wraps the version and URL-opener services', async () => {
    const { sent } = installBackend((m) => ok(m.cmd === 'plugin:app|version' ? '0.1.4' : null));
    await expect(appVersion()).resolves.toBe('0.1.4');
    await openUrl('https://www.veskor.example/');
    expect(sent).toEqual([
      { cmd: 'plugin:app|version', args: {} },
      { cmd: 'plugin:opener|open_url', args: { url: 'https://www.veskor.example/' } },
    ]);
  });
});

describe('answers in order with events', () => {
  // The shell's side of one call: the receipt first, then, in one delivery, the events and the
  // answer in the order they were produced.
  function deliverLater() {
    const pending = [];
    const postMessage = vi.fn((text) => {
      pending.push(JSON.parse(text));
      return Promise.resolve(RECEIPT);
    });
    window.webkit = { messageHandlers: { pvl: { postMessage } } };
    return pending;
  }

  it('has seen every event produced before the answer when the call settles', async () => {
    const pending = deliverLater();
    const seen = [];
    const handler = transformCallback((e) => seen.push(e.payload.phase));
    const call = invoke('check_quenrik_install').then(
      () => ['answered', [...seen]],
      (reason) => [reason, [...seen]],
    );
    await Promise.resolve();
    const [message] = pending;
    backEndCalls(handler, { payload: { phase: 'checking' } });
    backEndCalls(handler, { payload: { phase: 'checking' } });
    backEndCalls(message.callback, { err: 'Path is absolute' });
    await expect(call).resolves.toEqual(['Path is absolute', ['checking', 'checking']]);
    expect(hasCallback(message.callback)).toBe(false);
  });

  it('takes the answer whether it comes before or after the receipt, and only once', async () => {
    let id;
    const postMessage = vi.fn((text) => {
      id = JSON.parse(text).callback;
      backEndCalls(id, { ok: 'first' });
      backEndCalls(id, { ok: 'second' });
      return Promise.resolve(RECEIPT);
    });
    window.webkit = { messageHandlers: { pvl: { postMessage } } };
    await expect(invoke('x')).resolves.toBe('first');
    expect(hasCallback(id)).toBe(false);
  });

  it('gives every call its own callback', async () => {
    const pending = deliverLater();
    const a = invoke('a');
    const b = invoke('b');
    await Promise.resolve();
    expect(pending.map((m) => m.cmd)).toEqual(['a', 'b']);
    expect(pending[0].callback).not.toBe(pending[1].callback);
    backEndCalls(pending[1].callback, { ok: 'B' });
    backEndCalls(pending[0].callback, { ok: 'A' });
    await expect(Promise.all([a, b])).resolves.toEqual(['A', 'B']);
  });
});

describe('callback registry', () => {
  it('is reachable by the back end under one global name that cannot be replaced', () => {
    const registry = window.__PVL_IPC__;
    expect(typeof registry.callback).toBe('function');
    expect(() => {
      window.__PVL_IPC__ = {};
    }).toThrow(TypeError);
    expect(window.__PVL_IPC__).toBe(registry);
  });

  it('hands out distinct integer ids and delivers payloads to the right function', () => {
    const a = vi.fn();
    const b = vi.fn();
    const idA = transformCallback(a);
    const idB = transformCallback(b);
    expect(Number.isInteger(idA) && Number.isInteger(idB)).toBe(true);
    expect(idA).not.toBe(idB);
    backEndCalls(idB, { n: 1 });
    backEndCalls(idB, [2]);
    expect(a).not.toHaveBeenCalled();
    expect(b.mock.calls).toEqual([[{ n: 1 }], [[2]]]);
  });

  it('drops a once-callback after its first call and ignores unknown ids', () => {
    const fn = vi.fn();
    const id = transformCallback(fn, true);
    backEndCalls(id, 'first');
    backEndCalls(id, 'second');
    expect(fn.mock.calls).toEqual([['first']]);
    expect(hasCallback(id)).toBe(false);
    expect(() => backEndCalls(987654, 'nobody')).not.toThrow();
  });

  it('keeps a throwing handler from breaking the back end call', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const id = transformCallback(() => {
      throw new Error('boom');
    });
    expect(() => backEndCalls(id, null)).not.toThrow();
    expect(error).toHaveBeenCalled();
  });
});

describe('Channel', () => {
  const send = (channel, index, message) => backEndCalls(channel.id, { index, message });

  it('delivers messages in index order whatever order they arrive in', () => {
    const got = [];
    const channel = new Channel((m) => got.push(m));
    send(channel, 2, 'c');
    send(channel, 0, 'a');
    expect(got).toEqual(['a']);
    send(channel, 3, 'd');
    send(channel, 1, 'b');
    expect(got).toEqual(['a', 'b', 'c', 'd']);
  });

  it('drops repeats of delivered messages', () => {
    const got = [];
    const channel = new Channel((m) => got.push(m));
    send(channel, 0, { event: 'Started', data: { contentLength: null } });
    send(channel, 0, { event: 'Started', data: { contentLength: null } });
    send(channel, 1, { event: 'Finished' });
    expect(got).toEqual([{ event: 'Started', data: { contentLength: null } }, { event: 'Finished' }]);
  });

  it('closes at the end marker only after everything before it, and hears nothing after', () => {
    const got = [];
    const channel = new Channel((m) => got.push(m));
    backEndCalls(channel.id, { index: 2, end: true });
    send(channel, 1, 'b');
    expect(channel.closed).toBe(false);
    send(channel, 0, 'a');
    expect(got).toEqual(['a', 'b']);
    expect(channel.closed).toBe(true);
    expect(hasCallback(channel.id)).toBe(false);
    send(channel, 3, 'late');
    expect(got).toEqual(['a', 'b']);
  });

  it('takes a handler set after construction', () => {
    const channel = new Channel();
    const got = [];
    channel.onmessage = (m) => got.push(m);
    send(channel, 0, 42);
    expect(got).toEqual([42]);
    expect(JSON.stringify({ c: channel })).toBe(`{"c":"__CHANNEL__:${channel.id}"}`);
  });
});

describe('listen', () => {
  let backend;
  beforeEach(() => {
    backend = installBackend((m) => (m.cmd === 'plugin:event|listen' ? ok(31) : ok(null)));
  });

  it('subscribes with a callback id, delivers events and unsubscribes with the event id', async () => {
    const events = [];
    const unlisten = await listen('quenrik-repair-progress', (e) => events.push(e));
    const [subscribe] = backend.sent;
    expect(subscribe).toEqual({
      cmd: 'plugin:event|listen',
      args: { event: 'quenrik-repair-progress', target: { kind: 'Any' }, handler: expect.any(Number) },
    });
    const event = { event: 'quenrik-repair-progress', id: 31, payload: { phase: 'checking' } };
    backEndCalls(subscribe.args.handler, event);
    expect(events).toEqual([event]);

    await unlisten();
    expect(backend.sent[1]).toEqual({
      cmd: 'plugin:event|unlisten',
      args: { event: 'quenrik-repair-progress', eventId: 31 },
    });
    backEndCalls(subscribe.args.handler, event);
    expect(events).toHaveLength(1);
    expect(hasCallback(subscribe.args.handler)).toBe(false);

    await unlisten();
    expect(backend.sent).toHaveLength(2);
  });

  it('rejects with the error string and keeps no callback when subscribing fails', async () => {
    backend = installBackend(() => err('Command plugin:event|listen not allowed by ACL'));
    await expect(listen('x', () => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    expect(hasCallback(backend.sent[0].args.handler)).toBe(false);
  });
});
