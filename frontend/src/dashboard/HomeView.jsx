import './home.css';
import { Icon } from './icons.jsx';
import { NewsList, openOutside } from './NewsList.jsx';
import { articleCount, avatarInitial } from './text.js';

export const FEED_TABS = [
  { id: 'all', label: 'All News' },
  { id: 'play-veskor', label: 'Play Veskor' },
  { id: 'veskor-online', label: 'Veskor Online' },
  { id: 'quenrik', label: 'Quenrik' },
];

const HOME_NEWS = 4;

export function WorldCard({ game, onSelect }) {
  const eyebrow = game.id === 'veskor-online' ? 'Chronicles' : 'Adventure';
  const extra = { quenrik: ' quenrik-world-card', 'veskor-online': ' orvandel-world-card' }[game.id] ?? '';
  return (
    <article className={`world-card${extra}`}>
      <div className="world-card-art" aria-hidden="true">
        <span />
      </div>
      <div className="world-card-content">
        <div className="world-card-title">
          <div>
            <span className="eyebrow">{eyebrow}</span>
            <h3>{game.title}</h3>
          </div>
          <span className={`status ${game.status}`}>{game.status}</span>
        </div>
        <p>{game.description}</p>
        <button type="button" className="icon-button" onClick={() => onSelect(game.id)}>
          <Icon name="play" />
          {game.actionLabel}
        </button>
      </div>
    </article>
  );
}

export function HomeView({ home, tab, onTab, onSelect, onLogout, banner }) {
  const user = home.user ?? {};
  const news = home.news ?? [];
  const games = home.games ?? [];
  const passing = tab === 'all' ? news : news.filter((item) => item.feedId === tab);
  return (
    <main className="dashboard home-dashboard">
      <header className="home-topbar">
        <div className="home-brand">
          <div className="home-brand-mark">PV</div>
          <div>
            <span className="eyebrow">Play Veskor Launcher</span>
            <h1>Welcome back, {user.displayName}</h1>
          </div>
        </div>
        <div className="home-actions">
          <button type="button" className="secondary icon-button" onClick={() => openOutside(home.links.website)}>
            <Icon name="globe" />
            Website
          </button>
          <button type="button" className="secondary icon-button" onClick={() => openOutside(home.links.discord)}>
            <Icon name="chat" />
            Discord
          </button>
          <button type="button" className="secondary icon-button" onClick={() => onLogout()}>
            <Icon name="exit" />
            Log out
          </button>
        </div>
      </header>
      {banner}
      <section className="home-hero">
        <img src="/images/play-veskor-hero.png" alt="" />
        <div className="home-hero-copy">
          <span className="eyebrow">Gateway Open</span>
          <h2>Choose your world</h2>
          <p>Launch Quenrik, step into Orvandel, or catch up on the latest Veskor updates.</p>
          <div className="home-hero-actions">
            <button type="button" className="icon-button" onClick={() => onSelect('quenrik')}>
              <Icon name="play" />
              Play Quenrik
            </button>
            <button type="button" className="secondary icon-button" onClick={() => onSelect('veskor-online')}>
              <Icon name="star" />
              Orvandel
            </button>
          </div>
        </div>
        <aside className="home-account-card">
          <div className="home-avatar">{avatarInitial(user)}</div>
          <div>
            <span className="eyebrow">Signed In</span>
            <strong>{user.displayName}</strong>
          </div>
        </aside>
      </section>
      <div className="home-layout">
        <section className="worlds-panel">
          <div className="section-heading">
            <div>
              <span className="eyebrow">World Select</span>
              <h2>Play</h2>
            </div>
            <span>{games.length} worlds</span>
          </div>
          <div className="world-grid">
            {games.map((game) => (
              <WorldCard key={game.id} game={game} onSelect={onSelect} />
            ))}
          </div>
        </section>
        <section className="home-news-panel">
          <div className="section-heading">
            <div>
              <span className="eyebrow">Veskor Wire</span>
              <h2>News</h2>
            </div>
            <span>{articleCount(passing.length)}</span>
          </div>
          <div className="feed-tabs home-feed-tabs" role="tablist">
            {FEED_TABS.map((t) => (
              <button
                key={t.id}
                type="button"
                role="tab"
                aria-selected={t.id === tab}
                className={t.id === tab ? 'active' : undefined}
                onClick={() => onTab(t.id)}
              >
                {t.label}
              </button>
            ))}
          </div>
          <NewsList
            className="news-list home-news-list"
            items={passing.slice(0, HOME_NEWS)}
            withIcon
            emptyTitle="No news loaded"
            emptyText="The RSS feed did not return articles yet."
          />
        </section>
      </div>
    </main>
  );
}
