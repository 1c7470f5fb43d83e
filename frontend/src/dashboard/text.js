export function articleCount(n) {
  return `${n} article${n === 1 ? '' : 's'}`;
}

// The machine's locale may be "C", which Intl refuses by name: undefined means the default.
export function formatNewsDate(publishedAt) {
  const date = new Date(publishedAt);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

export function avatarInitial(user) {
  const source = user?.displayName || user?.username || 'Veskor Hero';
  return Array.from(source)[0].toUpperCase();
}
