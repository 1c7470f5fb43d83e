import './orvandel.css';
import { MusicAudio, MusicToggle, MusicVolume, NowPlaying } from './Music.jsx';
import { NewsList } from './NewsList.jsx';
import { articleCount } from './text.js';

export function OrvandelView({ home, music, banner, onBack, onLogout }) {
  const news = (home.news ?? []).filter((item) => item.feedId === 'veskor-online');
  return (
    <main className="dashboard orvandel-page">
      <header className="topbar orvandel-topbar">
        <div>
          <span className="eyebrow">Veskor Online</span>
          <h1>Chronicles of Orvandel</h1>
        </div>
        <div className="topbar-actions">
          <div className="music-control orvandel-music-control">
            <MusicToggle music={music} />
            <MusicVolume music={music} />
          </div>
          <button type="button" className="secondary" onClick={onBack}>
            Back
          </button>
          <button type="button" className="secondary" onClick={() => onLogout()}>
            Log out
          </button>
        </div>
      </header>
      {banner}
      <MusicAudio music={music} />
      <section className="orvandel-hero">
        <div className="orvandel-sigil" aria-hidden="true">
          <span />
        </div>
        <div className="orvandel-hero-copy">
          <span className="eyebrow">The Gate Is Sealed</span>
          <h2>Orvandel waits beneath a black sky.</h2>
          <p>
            Character binding, terminal launch, and live realm access are being prepared. For now, this page will
            carry Chronicles news and the shape of what is coming.
          </p>
          <button type="button" className="secondary coming-soon-button" disabled>
            Coming Soon
          </button>
        </div>
      </section>
      <div className="veskor-online-layout">
        <section className="panel">
          <div className="panel-heading">
            <h2>Account</h2>
            <span>{home.user?.displayName}</span>
          </div>
          <div className="identity-box">
            <span className="eyebrow">Character</span>
            <strong>Not selected yet</strong>
            <p>Chronicles character selection will appear here once the Orvandel account bridge is ready.</p>
          </div>
          <NowPlaying music={music} />
          <div className="patch-actions">
            <button type="button" disabled>
              Coming Soon
            </button>
          </div>
        </section>
        <section className="panel">
          <div className="panel-heading">
            <h2>Veskor Online News</h2>
            <span>{articleCount(news.length)}</span>
          </div>
          <NewsList
            items={news}
            emptyTitle="No Veskor Online news loaded"
            emptyText="The Veskor Online RSS feed did not return articles yet."
          />
        </section>
      </div>
    </main>
  );
}
