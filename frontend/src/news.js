// News from the maker's three feeds and the model the dashboard is built from.
import { loadUserInfo } from './account.js';
import { fetchText } from './api.js';
import { readDateTime } from './dates.js';
import { FEEDS, LINKS } from './settings.js';

export { FEEDS };

export const MAX_ITEMS_PER_FEED = 8;
export const MAX_NEWS = 24;
export const SUMMARY_LIMIT = 220;
export const FEED_TIMEOUT_MS = 8000;
export const FEED_TIMEOUT_LABEL = 'Veskor RSS feed';
export const EMPTY_SUMMARY = 'Open the article for details.';

export const FALLBACK_USER = Object.freeze({ id: 'veskor-user', displayName: 'Veskor Hero' });

export const GAMES = Object.freeze([
  Object.freeze({
    id: 'quenrik',
    title: 'Quenrik of Veskor',
    description: 'Fabric 1.21.1 modded Minecraft adventure.',
    status: 'unknown',
    actionLabel: 'Play Quenrik',
  }),
  Object.freeze({
    id: 'veskor-online',
    title: 'Chronicles of Orvandel',
    description: 'A dark fantasy MUD gateway being prepared.',
    status: 'maintenance',
    actionLabel: 'View Orvandel',
  }),
]);

// The form publishedAt is written in: YYYY-MM-DDTHH:MM:SS.sssZ.
export function isoInstant(ms) {
  return new Date(ms).toISOString();
}

// ---- Feed reading -----------------------------------------------------------------------------

const PARSER_ERROR_NAMESPACES = [
  'http://www.w3.org/1999/xhtml', // WebKit
  'http://www.mozilla.org/newlayout/xml/parsererror.xml', // jsdom and Gecko
];

function parseXml(text) {
  let doc;
  try {
    doc = new DOMParser().parseFromString(String(text), 'application/xml');
  } catch {
    return null;
  }
  // WebKit reports a malformed text inside the document rather than as its root.
  for (const ns of PARSER_ERROR_NAMESPACES) {
    if (doc.getElementsByTagNameNS(ns, 'parsererror').length > 0) return null;
  }
  return doc;
}

function childText(item, name) {
  const element = item.getElementsByTagNameNS('*', name)[0];
  return element ? (element.textContent ?? '').trim() : '';
}

// Plain text of an HTML fragment, its white space runs made single blanks.
export function plainSummary(html) {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  // \s leaves out U+0085, the next-line break.
  const text = (doc.body?.textContent ?? '').replace(/[\s\u0085]+/gu, ' ').trim();
  const cut = text.slice(0, SUMMARY_LIMIT);
  return cut === '' ? EMPTY_SUMMARY : cut;
}

// Reads one feed's text into its news items. Throws an Error when the text is not well-formed
// XML or one of the items that are kept carries a date that cannot be read.
export function parseFeed(text, feed, now = () => Date.now()) {
  const doc = parseXml(text);
  if (!doc) throw new Error(`Unable to parse ${feed.name} RSS feed.`);
  const items = Array.from(doc.getElementsByTagNameNS('*', 'item')).slice(0, MAX_ITEMS_PER_FEED);
  return items.map((item, position) => {
    const date = childText(item, 'pubDate');
    let publishedAt;
    if (date === '') {
      publishedAt = isoInstant(now());
    } else {
      const ms = readDateTime(date);
      if (ms === null) throw new Error(`Unreadable date "${date}" in ${feed.name} RSS feed.`);
      publishedAt = isoInstant(ms);
    }
    return {
      id: `${feed.id}-${publishedAt}-${position}`,
      feedId: feed.id,
      feedName: feed.name,
      title: childText(item, 'title') || 'Untitled',
      summary: plainSummary(childText(item, 'description')),
      publishedAt,
      url: childText(item, 'link') || LINKS.website,
    };
  });
}

// Joins the feeds' lists (given in feed order), newest first. The sort is stable, so equal
// instants keep feed order and then position in the feed.
export function mergeNews(lists) {
  return lists
    .flat()
    .sort((a, b) => (a.publishedAt < b.publishedAt ? 1 : a.publishedAt > b.publishedAt ? -1 : 0))
    .slice(0, MAX_NEWS);
}

export function buildHomeModel(user, news = []) {
  return {
    user,
    news: (news ?? []).slice(0, MAX_NEWS),
    games: GAMES,
    links: { website: LINKS.website, discord: LINKS.discord },
  };
}

// ---- Loading ----------------------------------------------------------------------------------

export async function fetchFeed(feed, now = () => Date.now()) {
  const text = await fetchText(feed.url);
  return parseFeed(text, feed, now);
}

export async function loadNews() {
  const outcomes = await Promise.allSettled(FEEDS.map((feed) => fetchFeed(feed)));
  const lists = outcomes.map((outcome, i) => {
    if (outcome.status === 'fulfilled') return outcome.value;
    console.warn(`RSS feed failed: ${FEEDS[i].name}`, outcome.reason);
    return [];
  });
  return mergeNews(lists);
}

export async function loadHome(session) {
  const [news, user] = await Promise.all([
    loadNews(),
    loadUserInfo(session).catch((failure) => {
      console.warn('Veskor profile refresh failed.', failure);
      return FALLBACK_USER;
    }),
  ]);
  return buildHomeModel(user, news);
}
