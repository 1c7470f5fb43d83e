import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { PLAYLIST } from '../playlist.js';
import Dashboard from '../screens/Dashboard.jsx';
import { installMedia, installShell, sampleHome } from '../test/fakeShell.js';

let media;
beforeEach(() => {
  installShell();
  media = installMedia();
});
afterEach(() => {
  cleanup();
  delete window.webkit;
});

const flush = () => act(async () => {});
const audio = () => document.querySelector('audio');
const toggle = () => document.querySelector('.music-toggle');
const slider = () => screen.getByRole('slider', { name: 'Music volume' });
const nowPlaying = () => document.querySelector('.music-now-playing strong').textContent;

async function show() {
  render(<Dashboard home={sampleHome()} onLogout={() => {}} />);
  await flush();
}
async function go(name) {
  fireEvent.click(screen.getAllByRole('button', { name })[0]);
  await flush();
  await flush();
}
// Lets the page's promises run, one turn at a time, until the condition holds: a case waits on
// what it needs, whatever the machine's speed.
async function until(condition, turns = 100) {
  for (let i = 0; i < turns && !condition(); i += 1) await flush();
}

describe('music player', () => {
  // The file's first render of the whole dashboard: on a busy machine that alone can take seconds.
  it('is silent at home and plays the first track at 0.42 in the pack view, from a fetched blob', async () => {
    await show();
    expect(audio()).toBeNull();
    await go('Play Quenrik');
    await until(() => media.played.length > 0);
    expect(fetch).toHaveBeenCalledWith(PLAYLIST[0].src);
    expect(audio().getAttribute('src')).toMatch(/^blob:/);
    expect(audio().getAttribute('preload')).toBe('auto');
    expect(media.played.at(-1)).toEqual({ src: audio().getAttribute('src'), volume: 0.42 });
    expect(toggle().textContent).toBe('Music On');
    expect(toggle().className).toBe('secondary music-toggle active');
    expect(toggle().getAttribute('aria-pressed')).toBe('true');
    expect(nowPlaying()).toBe(PLAYLIST[0].title);
  }, 60_000);

  it('turns itself off when playback is refused, and the toggle tries again', async () => {
    media.refuse = true;
    await show();
    await go('Play Quenrik');
    expect(toggle().textContent).toBe('Music Off');
    expect(toggle().className).toBe('secondary music-toggle');
    media.refuse = false;
    fireEvent.click(toggle());
    await flush();
    expect(toggle().textContent).toBe('Music On');
    expect(media.played).toHaveLength(1);
  });

  it('turns off when a track cannot be fetched', async () => {
    globalThis.fetch.mockImplementation(async () => ({ ok: false, status: 404 }));
    await show();
    await go('Orvandel');
    expect(toggle().textContent).toBe('Music Off');
    expect(media.played).toEqual([]);
  });

  it('moves to the next track on ended and wraps after the third', async () => {
    await show();
    await go('Play Quenrik');
    const titles = [];
    for (let i = 0; i < 3; i += 1) {
      fireEvent.ended(audio());
      await flush();
      await flush();
      titles.push(nowPlaying());
    }
    expect(titles).toEqual([PLAYLIST[1].title, PLAYLIST[2].title, PLAYLIST[0].title]);
    expect(fetch).toHaveBeenCalledTimes(3);
    expect(new Set(media.played.map((p) => p.src)).size).toBe(3);
  });

  it('keeps playing at volume 0; off, the slider only stores the volume', async () => {
    await show();
    await go('Play Quenrik');
    fireEvent.change(slider(), { target: { value: '0' } });
    await flush();
    expect(media.played.at(-1).volume).toBe(0);
    expect(toggle().textContent).toBe('Music On');

    fireEvent.click(toggle());
    await flush();
    const played = media.played.length;
    fireEvent.change(slider(), { target: { value: '80' } });
    await flush();
    expect(media.played).toHaveLength(played);
    expect(slider().value).toBe('80');
  });

  it('stops at home and starts the current track again in the other world, settings kept', async () => {
    await show();
    await go('Play Quenrik');
    fireEvent.ended(audio());
    fireEvent.change(slider(), { target: { value: '10' } });
    await flush();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    await flush();
    expect(audio()).toBeNull();
    const played = media.played.length;
    await go('Orvandel');
    expect(media.played.length).toBe(played + 1);
    expect(media.played.at(-1).volume).toBe(0.1);
    expect(nowPlaying()).toBe(PLAYLIST[1].title);
    expect(document.querySelector('.orvandel-music-control .music-toggle')).not.toBeNull();
  });
});
