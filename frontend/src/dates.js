// The date-time reader shared by the news feeds and the session's expiry rule.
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
