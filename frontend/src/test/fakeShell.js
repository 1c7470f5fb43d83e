// Test double of the desktop shell behind the page bridge: answers commands from a table,
// records every call and pushes events and channel messages the way the back end does.
import { vi } from 'vitest';

export function installShell(answers = {}) {
  const calls = [];
  const subscriptions = [];
  const shell = {
    calls,
    answers: { 'plugin:updater|check': () => null, ...answers },
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    emitProgress(payload) {
      for (const s of subscriptions.filter((x) => x.active)) {
        window.__PVL_IPC__.callback(s.handler, { event: s.event, id: s.id, payload });
      }
    },
    activeSubscriptions: () => subscriptions.filter((s) => s.active),
    sendOnChannel(channelRef, index, message) {
      const id = Number(String(channelRef).replace('__CHANNEL__:', ''));
      window.__PVL_IPC__.callback(id, { index, message });
    },
  };
  let nextEventId = 100;
  const postMessage = vi.fn(async (text) => {
    const { cmd, args } = JSON.parse(text);
    calls.push({ cmd, args });
    if (cmd === 'plugin:event|listen' && !shell.answers[cmd]) {
      const id = nextEventId++;
      subscriptions.push({ ...args, id, active: true });
      return JSON.stringify({ ok: id });
    }
    if (cmd === 'plugin:event|unlisten' && !shell.answers[cmd]) {
      const s = subscriptions.find((x) => x.id === args.eventId);
      if (s) s.active = false;
      return JSON.stringify({ ok: null });
    }
    const answer = shell.answers[cmd];
    if (!answer) return JSON.stringify({ err: `no answer for ${cmd}` });
    try {
      return JSON.stringify({ ok: (await answer(args)) ?? null });
    } catch (failure) {
      return JSON.stringify({ err: failure });
    }
  });
  window.webkit = { messageHandlers: { pvl: { postMessage } } };
  return shell;
}

// A promise with its settling functions outside, for answers the test releases by hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const sampleHome = (overrides = {}) => ({
  user: { id: 'u1', displayName: 'ada', username: 'ada_l' },
  news: [],
  games: [
    {
      id: 'quenrik',
      title: 'Quenrik of Veskor',
      description: 'Fabric 1.21.1 modded Minecraft adventure.',
      status: 'unknown',
      actionLabel: 'Play Quenrik',
    },
    {
      id: 'veskor-online',
      title: 'Chronicles of Orvandel',
      description: 'A dark fantasy MUD gateway being prepared.',
      status: 'maintenance',
      actionLabel: 'View Orvandel',
    },
  ],
  links: { website: 'https://www.veskor.example/', discord: 'https://chat.veskor.example/invite/veskor' },
  ...overrides,
});

export function newsItem(feedId, n, publishedAt = '2026-12-14T12:00:00.000Z') {
  return {
    id: `${feedId}-${publishedAt}-${n}`,
    feedId,
    feedName: feedId,
    title: `${feedId} ${n}`,
    summary: `summary ${n}`,
    publishedAt,
    url: `https://www.veskor.example/${feedId}/${n}`,
  };
}

// jsdom has no media playback or object URLs; the music tests look at these.
export function installMedia({ refuse = false } = {}) {
  const media = { played: [], paused: 0, refuse };
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function play() {
    if (media.refuse) return Promise.reject(new DOMException('not allowed', 'NotAllowedError'));
    media.played.push({ src: this.getAttribute('src'), volume: this.volume });
    return Promise.resolve();
  });
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {
    media.paused += 1;
  });
  let n = 0;
  URL.createObjectURL = vi.fn(() => `blob:track-${++n}`);
  URL.revokeObjectURL = vi.fn();
  globalThis.fetch = vi.fn(async (src) => ({ ok: true, status: 200, blob: async () => new Blob([src]) }));
  return media;
}

// How a button stands: 'busy' while its work runs (focusable, aria-disabled), 'disabled' when it
// cannot be used, 'enabled' otherwise.
export function availability(button) {
  if (button.disabled) return 'disabled';
  return button.getAttribute('aria-disabled') === 'true' ? 'busy' : 'enabled';
}
