import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./api.js', () => ({ fetchText: vi.fn() }));
vi.mock('./account.js', () => ({ loadUserInfo: vi.fn() }));

import { loadUserInfo } from './account.js';
import { fetchText } from './api.js';
import { FALLBACK_USER, FEEDS, loadHome, loadNews } from './news.js';

const feedText = (title, date) =>
  `<rss><channel><item><title>${title}</title><link>https://x.example/${title}</link>` +
  `<pubDate>${date}</pubDate><description>d</description></item></channel></rss>`;

function answerFeeds(byDivision) {
  fetchText.mockImplementation((url) => {
    const feed = FEEDS.find((f) => f.url === url);
    const answer = byDivision[feed.id];
    return typeof answer === 'function' ? answer() : Promise.resolve(answer);
  });
}

let warn;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  fetchText.mockReset();
  loadUserInfo.mockReset();
});

describe('loadNews', () => {
  it('asks for all three feeds at once, in feed order, and merges newest first', async () => {
    const same = 'Mon, 14 Dec 2026 10:00:00 GMT';
    answerFeeds({
      'play-veskor': feedText('p', same),
      'veskor-online': feedText('o', 'Mon, 14 Dec 2026 09:00:00 GMT'),
      quenrik: feedText('q', same),
    });
    const news = await loadNews();
    expect(fetchText.mock.calls.map(([url]) => url)).toEqual(FEEDS.map((f) => f.url));
    expect(news.map((n) => n.title)).toEqual(['p', 'q', 'o']);
    expect(warn).not.toHaveBeenCalled();
  });

  it('drops a failing feed with a console warning and keeps the others', async () => {
    answerFeeds({
      'play-veskor': () => Promise.reject('Veskor RSS feed timed out after 8 seconds.'),
      'veskor-online': feedText('bad', 'the day after'),
      quenrik: feedText('q', 'Mon, 14 Dec 2026 10:00:00 GMT'),
    });
    const news = await loadNews();
    expect(news.map((n) => n.feedId)).toEqual(['quenrik']);
    expect(warn).toHaveBeenCalledWith('RSS feed failed: Play Veskor', 'Veskor RSS feed timed out after 8 seconds.');
    expect(warn).toHaveBeenCalledWith('RSS feed failed: Veskor Online', expect.any(Error));
  });

  it('gives an empty list when every feed fails', async () => {
    answerFeeds({ 'play-veskor': '{}', 'veskor-online': '<html>', quenrik: () => Promise.reject('down') });
    await expect(loadNews()).resolves.toEqual([]);
    expect(warn).toHaveBeenCalledTimes(3);
  });
});

describe('loadHome', () => {
  const session = { accessToken: 't', user: { id: 'u1', displayName: 'Ada' } };

  it('loads news and the user at the same time', async () => {
    let releaseFeeds;
    answerFeeds({ 'play-veskor': () => new Promise((r) => (releaseFeeds = r)), 'veskor-online': '', quenrik: '' });
    loadUserInfo.mockResolvedValue({ id: 'u1', displayName: 'Ada L.', minecraftName: 'ada' });
    const home = loadHome(session);
    await Promise.resolve();
    expect(loadUserInfo).toHaveBeenCalledWith(session);
    releaseFeeds(feedText('p', 'Mon, 14 Dec 2026 10:00:00 GMT'));
    const model = await home;
    expect(model.user).toEqual({ id: 'u1', displayName: 'Ada L.', minecraftName: 'ada' });
    expect(model.news.map((n) => n.title)).toEqual(['p']);
    expect(model.games).toHaveLength(2);
  });

  it('uses the fallback user when the user information fails', async () => {
    answerFeeds({ 'play-veskor': '', 'veskor-online': '', quenrik: '' });
    loadUserInfo.mockRejectedValue('Unable to load account profile.');
    const model = await loadHome({ accessToken: 't' });
    expect(model.user).toEqual(FALLBACK_USER);
    expect(warn).toHaveBeenCalledWith('Veskor profile refresh failed.', 'Unable to load account profile.');
  });
});
