import { cleanup, render, screen } from '@testing-library/react';
import React from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import App from './App.jsx';

function backend(answer) {
  const postMessage = vi.fn(() => answer);
  window.webkit = { messageHandlers: { pvl: { postMessage } } };
  return postMessage;
}

const renderApp = () =>
  render(
    <React.StrictMode>
      <App />
    </React.StrictMode>,
  );

afterEach(() => {
  cleanup();
  delete window.webkit;
});

describe('version badge', () => {
  it('shows nothing until the version arrives, then v and the version; asks once', async () => {
    let answer;
    const postMessage = backend(new Promise((resolve) => (answer = resolve)));
    const { container } = renderApp();
    expect(container.querySelector('.app-version-badge')).toBeNull();
    answer(JSON.stringify({ ok: '0.1.4' }));
    const badge = await screen.findByText('v0.1.4');
    expect(badge.className).toBe('app-version-badge');
    expect(container.firstChild).toBe(badge);
    expect(postMessage).toHaveBeenCalledTimes(1);
    expect(JSON.parse(postMessage.mock.calls[0][0])).toEqual({ cmd: 'plugin:app|version', args: {} });
  });

  it.each([
    ['the call fails', () => backend(Promise.resolve(JSON.stringify({ err: 'Command not allowed' })))],
    ['there is no back end', () => {}],
  ])('reads vdev when %s', async (_, setUp) => {
    setUp();
    renderApp();
    expect((await screen.findByText('vdev')).className).toBe('app-version-badge');
  });
});

describe('opening screen', () => {
  it('shows the picture, the orb and the copy, without an error', () => {
    backend(new Promise(() => {}));
    const { container } = renderApp();
    const main = container.querySelector('main.loading.brand-loading');
    expect(main).not.toBeNull();
    expect(main.querySelector('.loading-scene img').getAttribute('src')).toBe('/images/play-veskor-hero.png');
    expect(main.querySelector('.loading-scene img').getAttribute('alt')).toBe('');
    expect(main.querySelector('.loading-scene .loading-orb').textContent).toBe('PV');
    const copy = main.querySelector('.loading-copy');
    expect(copy.querySelector('span.eyebrow').textContent).toBe('Play Veskor Launcher');
    expect(copy.querySelector('h1').textContent).toBe('Opening the gateway');
    expect(copy.querySelector('.loading-bar > span')).not.toBeNull();
    expect(copy.querySelector('.error')).toBeNull();
    expect(screen.queryByRole('button')).toBeNull();
  });
});
