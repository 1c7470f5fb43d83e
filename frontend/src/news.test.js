import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  buildHomeModel,
  FALLBACK_USER,
  FEEDS,
  GAMES,
  mergeNews,
  parseFeed,
} from './news.js';
import { LINKS } from './settings.js';

// The feed samples the back end's tests use too; Vitest runs from the page's folder.
function fixture(name) {
  const path = join(process.cwd(), '../tests/fixtures/rss', name);
  const text = readFileSync(path, 'utf8');
  if (!text) throw new Error(`test fixture ${path} is empty`);
  return text;
}
const [PLAY, ONLINE, QUENRIK] = FEEDS;
const NOW = Date.parse('2030-05-06T07:08:09.123Z');
const now = () => NOW;

function rss(items) {
  return `<?xml version="1.0"?><rss version="2.0"><channel><title>t</title>${items}</channel></rss>`;
}
function item({ title = 'T', link = 'https://www.veskor.example/a', date = 'Mon, 14 Dec 2026 10:00:00 GMT', description = 'd' } = {}) {
  const parts = [];
  if (title !== null) parts.push(`<title>${title}</title>`);
  if (link !== null) parts.push(`<link>${link}</link>`);
  if (date !== null) parts.push(`<pubDate>${date}</pubDate>`);
  if (description !== null) parts.push(`<description>${description}</description>`);
  return `<item>${parts.join('')}</item>`;
}

describe('parseFeed on real feeds', () => {
  it('reads an RSS item with escaped markup and numeric references into plain text', () => {
    const [news] = parseFeed(fixture('narro.rss'), QUENRIK, now);
    expect(news).toEqual({
      id: 'quenrik-2015-02-20T09:51:15.000Z-0',
      feedId: 'quenrik',
      feedName: 'Quenrik of Veskor',
      title: 'FAQ for Narro',
      summary:
        'Listen to your reading list anywhere. Narro will take your bookmarked articles and read them back to you as a podcast. http://www.narro.co/faq',
      publishedAt: '2015-02-20T09:51:15.000Z',
      url: 'https://www.narro.co/article/54e703933058540300000069',
    });
  });

  it('takes titles from character data and never the full content as the summary', () => {
    const news = parseFeed(fixture('content-encoded.rss'), PLAY, now);
    expect(news).toHaveLength(7);
    expect(news.map((n) => n.title).slice(0, 2)).toEqual([
      'THE CREATIVE FORAGER',
      'Eight Reasons You Shouldn’t Grow Your Own Food',
    ]);
    expect(news[6].id).toBe('play-veskor-2017-12-01T18:38:32.000Z-6');
    // These items carry content:encoded and no description.
    expect(new Set(news.map((n) => n.summary))).toEqual(new Set(['Open the article for details.']));
  });
});

describe('parseFeed rules', () => {
  it('keeps the first 8 items in document order; a bad date after them does not matter', () => {
    const items = Array.from({ length: 12 }, (_, i) =>
      item({ title: `n${i}`, date: i === 9 ? 'not a date' : `Mon, ${10 + i} Dec 2026 10:00:00 GMT` }),
    );
    const news = parseFeed(rss(items.join('')), ONLINE, now);
    expect(news.map((n) => n.title)).toEqual(['n0', 'n1', 'n2', 'n3', 'n4', 'n5', 'n6', 'n7']);
  });

  it('fails the whole feed for one unreadable date among the kept items', () => {
    const text = rss(item({ title: 'good' }) + item({ date: 'Someday soon' }));
    expect(() => parseFeed(text, ONLINE, now)).toThrow(/Someday soon/);
  });

  it('dates an item without pubDate at the moment of reading', () => {
    const [news] = parseFeed(rss(item({ date: null })), PLAY, now);
    expect(news.publishedAt).toBe('2030-05-06T07:08:09.123Z');
    expect(news.id).toBe('play-veskor-2030-05-06T07:08:09.123Z-0');
  });

  it('falls back for an empty title and link', () => {
    const [a, b] = parseFeed(rss(item({ title: null, link: null }) + item({ title: '  ', link: ' ' })), PLAY, now);
    for (const n of [a, b]) {
      expect(n.title).toBe('Untitled');
      expect(n.url).toBe(LINKS.website);
    }
  });

  it.each([
    ['300 characters', 'x'.repeat(300), 'x'.repeat(220)],
    ['a cut inside words', `${'ab '.repeat(80)}`, 'ab '.repeat(73) + 'a'],
    ['no description', null, 'Open the article for details.'],
    ['markup only', '&lt;p&gt;&lt;img src="a.png"/&gt;&lt;/p&gt;', 'Open the article for details.'],
    ['escaped markup', '&lt;p&gt;One&lt;/p&gt;&lt;p&gt;two &amp;amp; three&lt;/p&gt;', 'Onetwo & three'],
    ['character data', '<![CDATA[<p>Hello,&nbsp;&nbsp;<b>world</b>\n\t&#8212; again</p>]]>', 'Hello, world — again'],
    ['Unicode spaces', '<![CDATA[ a\u2003\u00a0b\u3000c\r\nd ]]>', 'a b c d'],
    ['next-line and separator breaks', '<![CDATA[a\u0085b\u2028c\u2029d\u0085]]>', 'a b c d'],
    ['a trailing blank after the cut', `${'y'.repeat(219)} zzz`, `${'y'.repeat(219)} `],
  ])('summarises %s', (_, description, summary) => {
    const [news] = parseFeed(rss(item({ description })), PLAY, now);
    expect(news.summary).toBe(summary);
  });

  it('counts UTF-16 code units when cutting', () => {
    const [news] = parseFeed(rss(item({ description: '😀'.repeat(150) })), PLAY, now);
    expect(news.summary.length).toBe(220);
  });

  it('finds elements whatever their prefix, but by exact name', () => {
    const text = `<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:r="http://purl.org/rss/1.0/">
      <r:item><r:title>Prefixed</r:title><r:link>https://x.example/p</r:link>
      <r:pubDate>2026-01-02T03:04:05Z</r:pubDate><r:Description>no</r:Description></r:item></rdf:RDF>`;
    const [news] = parseFeed(text, PLAY, now);
    expect(news.title).toBe('Prefixed');
    expect(news.url).toBe('https://x.example/p');
    expect(news.summary).toBe('Open the article for details.');
  });

  it.each([
    ['JSON', '{"items": []}'],
    ['HTML that is not XML', '<!doctype html><html><body><p>Maintenance<br></body></html>'],
    ['an empty answer', ''],
  ])('refuses %s with the feed name', (_, text) => {
    expect(() => parseFeed(text, QUENRIK, now)).toThrow('Unable to parse Quenrik of Veskor RSS feed.');
  });

  it('gives no news and no failure for an Atom feed', () => {
    const atom = `<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom"><title>t</title>
      <entry><title>e</title><updated>2026-01-01T00:00:00Z</updated></entry></feed>`;
    expect(parseFeed(atom, PLAY, now)).toEqual([]);
  });
});

describe('mergeNews and buildHomeModel', () => {
  const n = (feedId, publishedAt, title) => ({ feedId, publishedAt, title });

  it('sorts newest first and keeps feed order then position for equal instants', () => {
    const same = '2026-12-14T10:00:00.000Z';
    const merged = mergeNews([
      [n('play-veskor', same, 'p0'), n('play-veskor', '2026-01-01T00:00:00.000Z', 'p1')],
      [],
      [n('quenrik', '2027-01-01T00:00:00.000Z', 'q0'), n('quenrik', same, 'q1'), n('quenrik', same, 'q2')],
    ]);
    expect(merged.map((x) => x.title)).toEqual(['q0', 'p0', 'q1', 'q2', 'p1']);
  });

  it('builds the model with the constant worlds and links and at most 24 items', () => {
    const many = Array.from({ length: 30 }, (_, i) => n('quenrik', `2026-01-${String(i + 1).padStart(2, '0')}`, i));
    const model = buildHomeModel(FALLBACK_USER, many);
    expect(model.news).toHaveLength(24);
    expect(model.games).toBe(GAMES);
    expect(model.games.map((g) => [g.id, g.status, g.actionLabel])).toEqual([
      ['quenrik', 'unknown', 'Play Quenrik'],
      ['veskor-online', 'maintenance', 'View Orvandel'],
    ]);
    expect(model.links).toEqual({ website: LINKS.website, discord: LINKS.discord });
    expect(buildHomeModel({ id: 'u', displayName: 'A' })).toMatchObject({ user: { displayName: 'A' }, news: [] });
    expect(FALLBACK_USER).toEqual({ id: 'veskor-user', displayName: 'Veskor Hero' });
  });
});
