import { openUrl } from '../bridge/index.js';
import { Icon } from './icons.jsx';
import { formatNewsDate } from './text.js';

// Nothing waits for the opener, and a failure to open shows nothing.
export function openOutside(url) {
  openUrl(url).catch(() => {});
}

export function NewsCard({ item, withIcon = false }) {
  return (
    <article className="news-item">
      <div className="news-meta">
        <span>{item.feedName}</span>
        <time dateTime={item.publishedAt}>{formatNewsDate(item.publishedAt)}</time>
      </div>
      <h3>{item.title}</h3>
      <p>{item.summary}</p>
      <button
        type="button"
        className={withIcon ? 'link-button icon-button' : 'link-button'}
        onClick={() => openOutside(item.url)}
      >
        Read more
        {withIcon && <Icon name="external" />}
      </button>
    </article>
  );
}

export function NewsList({ items, className = 'news-list', emptyTitle, emptyText, withIcon = false }) {
  return (
    <div className={className}>
      {items.length === 0 ? (
        <article className="news-item news-empty">
          <h3>{emptyTitle}</h3>
          <p>{emptyText}</p>
        </article>
      ) : (
        items.map((item) => <NewsCard key={item.id} item={item} withIcon={withIcon} />)
      )}
    </div>
  );
}
