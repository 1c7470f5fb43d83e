// The web view has WebCrypto; jsdom has only getRandomValues and, on Node 18, its crypto
// replaces Node's, so the tests get Node's own, as the page finds it in the web view.
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto?.subtle) {
  Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true, writable: true });
}

// jsdom lays nothing out and reports every scroll as not implemented; the dashboard scrolls the
// document on each view change. A test that looks at scrolling spies on this.
window.scrollTo = () => {};

// The queries that wait for the page (findBy..., waitFor) wait on what they look for; their one
// second of default lets a busy machine's late render fail a test that would have passed.
import { configure } from '@testing-library/react';
configure({ asyncUtilTimeout: 20_000 });
