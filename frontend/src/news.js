// News from the maker's three feeds and the model the dashboard is built from.
import { loadUserInfo } from './account.js';
import { fetchText } from './api.js';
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

// ---- Date-time reader -------------------------------------------------------------------------
// Our own reader rather than Date.parse: engines disagree on what else they accept (V8 takes
// almost anything), and the launcher must date the same text the same way everywhere.

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];
const DAYS = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];
// Obsolete RFC 822 zone names still seen in feeds, in minutes east of UTC.
const NAMED_ZONES = {
  gmt: 0,
  ut: 0,
  utc: 0,
  z: 0,
  est: -300,
  edt: -240,
  cst: -360,
  cdt: -300,
  mst: -420,
  mdt: -360,
  pst: -480,
  pdt: -420,
};

const ISO =
  /^(\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?$/;
const RFC2822 =
  /^(?:([A-Za-z]{3}),?\s+)?(\d{1,2})\s+([A-Za-z]{3})\s+(\d{2}|\d{4})\s+(\d{1,2}):(\d{2})(?::(\d{2}))?\s*([+-]\d{4}|[A-Za-z]{1,4})?$/;

const YEAR_0 = Date.parse('0000-01-01T00:00:00.000Z');
const YEAR_10000 = Date.parse('+010000-01-01T00:00:00.000Z');

function offsetMinutes(zone) {
  if (!zone) return 0;
  const named = NAMED_ZONES[zone.toLowerCase()];
  if (named !== undefined) return named;
  const m = /^([+-])(\d{2}):?(\d{2})?$/.exec(zone);
  if (!m) return undefined;
  const hours = Number(m[2]);
  const minutes = Number(m[3] ?? 0);
  if (hours > 23 || minutes > 59) return undefined;
  return (m[1] === '-' ? -1 : 1) * (hours * 60 + minutes);
}

// Milliseconds since the epoch, or null when a field is out of range (31 February included).
function instant(year, month, day, hour, minute, second, millis, zone) {
  const offset = offsetMinutes(zone);
  if (offset === undefined) return null;
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return null;
  const leap = second === 60 ? 1 : 0; // a leap second reads as the next second
  // Not Date.UTC: it maps the years 0 to 99 to 1900 to 1999.
  const check = new Date(0);
  check.setUTCFullYear(year, month - 1, day);
  if (check.getUTCFullYear() !== year || check.getUTCMonth() !== month - 1 || check.getUTCDate() !== day) {
    return null;
  }
  check.setUTCHours(hour, minute, second - leap, millis);
  return check.getTime() + leap * 1000 - offset * 60000;
}

// Reads ISO 8601 date-times (a zone-less one counts as UTC, as the maker's server writes them)
// and RFC 2822 dates. Gives milliseconds since the epoch, or null when the text is no date.
export function readDateTime(text) {
  if (typeof text !== 'string') return null;
  const value = text.trim();
  let ms = null;
  let m = ISO.exec(value);
  if (m) {
    const fraction = m[7] ? Number(`0.${m[7]}`) : 0;
    ms = instant(
      Number(m[1]),
      Number(m[2]),
      Number(m[3]),
      Number(m[4] ?? 0),
      Number(m[5] ?? 0),
      Number(m[6] ?? 0),
      Math.floor(fraction * 1000),
      m[8],
    );
  } else if ((m = RFC2822.exec(value))) {
    if (m[1] && !DAYS.includes(m[1].toLowerCase())) return null;
    const month = MONTHS.indexOf(m[3].toLowerCase()) + 1;
    if (month === 0) return null;
    let year = Number(m[4]);
    if (m[4].length === 2) year += year < 50 ? 2000 : 1900;
    ms = instant(year, month, Number(m[2]), Number(m[5]), Number(m[6]), Number(m[7] ?? 0), 0, m[8]);
  }
  // A zone can carry a year-0 or year-9999 date out of the four-digit years publishedAt uses.
  if (ms === null || ms < YEAR_0 || ms >= YEAR_10000) return null;
  return ms;
}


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
