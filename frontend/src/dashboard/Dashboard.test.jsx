import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Dashboard from '../screens/Dashboard.jsx';
import { installMedia, installShell, newsItem, sampleHome } from '../test/fakeShell.js';

let shell;
beforeEach(() => {
  shell = installShell();
  installMedia();
});
afterEach(() => {
  cleanup();
  delete window.webkit;
});

const flush = () => act(async () => {});
const button = (name) => screen.getByRole('button', { name });
const newsCards = (container) => Array.from(container.querySelectorAll('.news-item'));

async function show(home = sampleHome(), onLogout = vi.fn()) {
  const view = render(<Dashboard home={home} onLogout={onLogout} />);
  await flush();
  return { ...view, onLogout };
}

describe('home view', () => {
  it('greets the user, shows the upper-cased initial and both worlds with their fixed badges', async () => {
    const { container } = await show();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Welcome back, ada');
    expect(container.querySelector('.home-avatar').textContent).toBe('A');
    const cards = container.querySelectorAll('article.world-card');
    expect(Array.from(cards, (c) => c.className)).toEqual([
      'world-card quenrik-world-card',
      'world-card orvandel-world-card',
    ]);
    expect(Array.from(cards, (c) => c.querySelector('.status').className)).toEqual([
      'status unknown',
      'status maintenance',
    ]);
    expect(Array.from(cards, (c) => c.querySelector('.eyebrow').textContent)).toEqual(['Adventure', 'Chronicles']);
    expect(container.querySelector('.worlds-panel .section-heading').textContent).toContain('2 worlds');
  });

  it.each([
    [{ displayName: '', username: 'zed' }, 'Z'],
    [{ displayName: '', username: '' }, 'V'],
    [{ displayName: 'éva' }, 'É'],
  ])('takes the avatar initial from %j', async (user, initial) => {
    const { container } = await show(sampleHome({ user }));
    expect(container.querySelector('.home-avatar').textContent).toBe(initial);
  });

  it('counts every item of the tab but shows four, and filters by tab', async () => {
    const news = [
      ...Array.from({ length: 5 }, (_, i) => newsItem('play-veskor', i)),
      newsItem('quenrik', 0),
    ];
    const { container } = await show(sampleHome({ news }));
    const panel = container.querySelector('.home-news-panel');
    expect(panel.querySelector('.section-heading').textContent).toContain('6 articles');
    expect(newsCards(panel)).toHaveLength(4);
    expect(within(panel).getByRole('tab', { name: 'All News' }).className).toBe('active');

    fireEvent.click(within(panel).getByRole('tab', { name: 'Quenrik' }));
    expect(panel.querySelector('.section-heading').textContent).toContain('1 article');
    expect(panel.querySelector('.section-heading').textContent).not.toContain('1 articles');
    expect(newsCards(panel).map((c) => c.querySelector('h3').textContent)).toEqual(['quenrik 0']);

    fireEvent.click(within(panel).getByRole('tab', { name: 'Veskor Online' }));
    expect(panel.querySelector('.section-heading').textContent).toContain('0 articles');
    expect(panel.querySelector('.home-news-list').textContent).toBe(
      'No news loadedThe RSS feed did not return articles yet.',
    );
  });

  it('shows a news card with its feed, date, summary and a Read more that opens the article', async () => {
    const item = { ...newsItem('quenrik', 3, '2026-12-14T12:00:00.000Z'), feedName: 'Quenrik of Veskor' };
    const { container } = await show(sampleHome({ news: [item] }));
    const card = container.querySelector('.home-news-list .news-item');
    expect(card.querySelector('.news-meta').textContent).toBe('Quenrik of VeskorDec 14, 2026');
    expect(card.querySelector('p').textContent).toBe('summary 3');
    const more = within(card).getByRole('button', { name: 'Read more' });
    expect(more.className).toBe('link-button icon-button');
    expect(more.querySelector('.icon-external')).not.toBeNull();
    fireEvent.click(more);
    await flush();
    expect(shell.callsOf('plugin:opener|open_url')).toEqual([
      { cmd: 'plugin:opener|open_url', args: { url: 'https://www.veskor.example/quenrik/3' } },
    ]);
  });

  it('opens the two links, ignores an opener failure, and logs out', async () => {
    shell.answers['plugin:opener|open_url'] = () => Promise.reject('Not allowed to open this address.');
    const { onLogout, container } = await show();
    fireEvent.click(button('Website'));
    fireEvent.click(button('Discord'));
    await flush();
    expect(shell.callsOf('plugin:opener|open_url').map((c) => c.args.url)).toEqual([
      'https://www.veskor.example/',
      'https://chat.veskor.example/invite/veskor',
    ]);
    expect(container.querySelector('.error')).toBeNull();
    fireEvent.click(button('Log out'));
    expect(onLogout).toHaveBeenCalledTimes(1);
  });
});

describe('world views', () => {
  const news = [
    ...Array.from({ length: 6 }, (_, i) => newsItem('quenrik', i)),
    newsItem('veskor-online', 0),
    newsItem('play-veskor', 0),
  ];

  it('switches to the pack view from the hero or the card, lists all of its news, and back', async () => {
    const { container } = await show(sampleHome({ news }));
    fireEvent.click(within(container.querySelector('.home-hero')).getByRole('button', { name: 'Play Quenrik' }));
    await flush();
    const main = container.querySelector('main');
    expect(main.className).toBe('dashboard quenrik-page');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Expedition Ready');
    const newsPanel = screen.getByRole('heading', { name: 'Quenrik News' }).closest('.panel');
    expect(newsCards(newsPanel)).toHaveLength(6);
    expect(newsPanel.querySelector('.panel-heading').textContent).toContain('6 articles');
    expect(within(newsPanel).getAllByRole('button', { name: 'Read more' })[0].className).toBe('link-button');

    fireEvent.click(button('Back'));
    await flush();
    fireEvent.click(within(container.querySelector('.quenrik-world-card')).getByRole('button', { name: 'Play Quenrik' }));
    await flush();
    expect(container.querySelector('main').className).toBe('dashboard quenrik-page');
  });

  it('shows the sealed second world with its own news and disabled actions', async () => {
    const { container } = await show(sampleHome({ news: news.filter((n) => n.feedId !== 'veskor-online') }));
    fireEvent.click(button('View Orvandel'));
    await flush();
    expect(container.querySelector('main').className).toBe('dashboard orvandel-page');
    const comingSoon = screen.getAllByRole('button', { name: 'Coming Soon' });
    expect(comingSoon).toHaveLength(2);
    for (const b of comingSoon) expect(b.disabled).toBe(true);
    expect(container.querySelector('.orvandel-music-control').firstElementChild.className).toContain('music-toggle');
    const newsPanel = screen.getByRole('heading', { name: 'Veskor Online News' }).closest('.panel');
    expect(newsPanel.textContent).toContain('0 articles');
    expect(newsPanel.textContent).toContain('No Veskor Online news loaded');
    fireEvent.click(button('Log out'));
  });

  it('keeps the tab across visits and shows a replaced model in place', async () => {
    const onLogout = vi.fn();
    const { container, rerender } = await show(sampleHome({ news }), onLogout);
    fireEvent.click(screen.getByRole('tab', { name: 'Play Veskor' }));
    fireEvent.click(button('Orvandel'));
    await flush();
    fireEvent.click(button('Back'));
    await flush();
    expect(screen.getByRole('tab', { name: 'Play Veskor' }).className).toBe('active');

    fireEvent.click(button('Orvandel'));
    rerender(<Dashboard home={sampleHome({ news, user: { displayName: 'Grace' } })} onLogout={onLogout} />);
    await flush();
    expect(container.querySelector('main').className).toBe('dashboard orvandel-page');
    expect(container.querySelector('.panel-heading').textContent).toContain('Grace');
  });
});

describe('view changes', () => {
  // Records which view was in the document when it was scrolled, and where to.
  function watchScrolling(container) {
    const seen = [];
    vi.spyOn(window, 'scrollTo').mockImplementation((x, y) => {
      seen.push([container.querySelector('main')?.className, x, y]);
    });
    return seen;
  }

  it('opens each view at its top, the home view again too', async () => {
    const { container } = await show();
    const seen = watchScrolling(container);
    const steps = [
      ['Play Quenrik', 'dashboard quenrik-page'],
      ['Back', 'dashboard home-dashboard'],
      ['Orvandel', 'dashboard orvandel-page'],
      ['Back', 'dashboard home-dashboard'],
    ];
    for (const [name, shown] of steps) {
      seen.length = 0;
      fireEvent.click(within(container.querySelector('.home-hero, .topbar')).getByRole('button', { name }));
      await flush();
      expect(seen).toEqual([[shown, 0, 0]]);
    }
  });

  it('leaves the place in the view alone for a tab or a replaced model', async () => {
    const onLogout = vi.fn();
    const { container, rerender } = await show(sampleHome(), onLogout);
    const seen = watchScrolling(container);
    fireEvent.click(screen.getByRole('tab', { name: 'Quenrik' }));
    rerender(<Dashboard home={sampleHome({ news: [newsItem('quenrik', 1)] })} onLogout={onLogout} />);
    await flush();
    expect(seen).toEqual([]);
  });
});
