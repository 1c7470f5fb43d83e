// The page's half of the bridge to the back end.
//
// Calls go out through the script message handler "pvl" as JSON text {cmd, args, callback}. The
// back end reaches the page by evaluating window.__PVL_IPC__.callback(id, payload) with ids
// handed out here, and everything it sends (events, channel messages, answers) comes that one
// way, in the order it was produced: a call's answer {"ok": value} or {"err": "message"} goes to
// its callback, behind the events emitted before it. The handler's own reply only acknowledges
// the call ({"queued": true}), or carries the answer itself when the call could not be taken.

export const BACKEND_UNAVAILABLE = 'The launcher back end is not available.';
export const UNREADABLE_ANSWER = 'The launcher back end sent an answer that could not be read.';

// The registry lives on the window rather than in this module so that the back end, which only
// knows the global name, and every copy of this module agree on one set of ids.
function createRegistry() {
  const entries = new Map();
  let nextId = 1;
  return {
    register(fn, once) {
      const id = nextId++;
      entries.set(id, { fn, once });
      return id;
    },
    unregister(id) {
      entries.delete(id);
    },
    has(id) {
      return entries.has(id);
    },
    callback(id, payload) {
      const entry = entries.get(id);
      if (!entry) return;
      if (entry.once) entries.delete(id);
      try {
        entry.fn(payload);
      } catch (error) {
        // The caller is the back end's script evaluation: a throw there would only be lost.
        console.error('Launcher callback failed:', error);
      }
    },
  };
}

function registry() {
  if (!window.__PVL_IPC__) {
    Object.defineProperty(window, '__PVL_IPC__', {
      value: Object.freeze(createRegistry()),
      enumerable: false,
      configurable: false,
      writable: false,
    });
  }
  return window.__PVL_IPC__;
}

registry();

export function transformCallback(fn, once = false) {
  if (typeof fn !== 'function') {
    throw new TypeError('transformCallback needs a function');
  }
  return registry().register(fn, Boolean(once));
}

export function unregisterCallback(id) {
  registry().unregister(id);
}

export function hasCallback(id) {
  return registry().has(id);
}

// Command failures are shown to the user as they come, so they travel as plain strings.
function errorText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  return String(reason);
}

const RECEIPT = 'queued';

function isReceipt(reply) {
  if (typeof reply !== 'string') return false;
  try {
    const parsed = JSON.parse(reply);
    return parsed !== null && typeof parsed === 'object' && parsed[RECEIPT] === true;
  } catch {
    return false;
  }
}

function readAnswer(answer) {
  let reply = answer;
  if (typeof answer === 'string') {
    try {
      reply = JSON.parse(answer);
    } catch {
      throw UNREADABLE_ANSWER;
    }
  }
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) {
    throw UNREADABLE_ANSWER;
  }
  if (Object.hasOwn(reply, 'err')) throw errorText(reply.err);
  if (Object.hasOwn(reply, 'ok')) return reply.ok;
  throw UNREADABLE_ANSWER;
}

export function invoke(cmd, args = {}) {
  const handler = window.webkit?.messageHandlers?.pvl;
  if (!handler || typeof handler.postMessage !== 'function') {
    return Promise.reject(BACKEND_UNAVAILABLE);
  }
  return new Promise((resolve, reject) => {
    let settled = false;
    let callback = null;
    const finish = (settle) => {
      if (settled) return;
      settled = true;
      if (callback !== null) unregisterCallback(callback);
      settle();
    };
    const answered = (answer) =>
      finish(() => {
        try {
          resolve(readAnswer(answer));
        } catch (reason) {
          reject(reason);
        }
      });
    const failed = (reason) => finish(() => reject(errorText(reason)));

    callback = transformCallback(answered, true);
    let text;
    try {
      text = JSON.stringify({ cmd, args, callback });
    } catch (error) {
      failed(error);
      return;
    }
    let sent;
    try {
      sent = Promise.resolve(handler.postMessage(text));
    } catch (error) {
      failed(error);
      return;
    }
    sent.then((reply) => {
      if (!isReceipt(reply)) answered(reply);
    }, failed);
  });
}

// A stream of messages from one back-end call. The back end numbers them from 0; they may be
// delivered out of order, so they are held back until their turn. {index, end: true} closes it.
export class Channel {
  #onmessage;
  #next = 0;
  #held = new Map();
  #closed = false;

  constructor(onmessage) {
    this.#onmessage = typeof onmessage === 'function' ? onmessage : () => {};
    this.id = transformCallback((raw) => this.#receive(raw));
  }

  get onmessage() {
    return this.#onmessage;
  }

  set onmessage(fn) {
    this.#onmessage = typeof fn === 'function' ? fn : () => {};
  }

  get closed() {
    return this.#closed;
  }

  #receive(raw) {
    if (this.#closed || raw === null || typeof raw !== 'object') return;
    const { index } = raw;
    // Repeats of delivered messages and nonsense indices are dropped.
    if (!Number.isSafeInteger(index) || index < this.#next) return;
    this.#held.set(index, raw);
    while (this.#held.has(this.#next)) {
      const item = this.#held.get(this.#next);
      this.#held.delete(this.#next);
      this.#next += 1;
      if (item.end) {
        this.#close();
        return;
      }
      try {
        this.#onmessage(item.message);
      } catch (error) {
        console.error('Launcher channel handler failed:', error);
      }
    }
  }

  #close() {
    this.#closed = true;
    this.#held.clear();
    unregisterCallback(this.id);
  }

  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}
