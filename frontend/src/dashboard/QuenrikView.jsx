import './quenrik.css';
import { ModpackPanel } from './ModpackPanel.jsx';
import { MusicAudio, MusicToggle, MusicVolume, NowPlaying } from './Music.jsx';
import { NewsList } from './NewsList.jsx';
import { articleCount } from './text.js';

function Landscape() {
  return (
    <div className="quenrik-landscape" aria-hidden="true">
      <span className="pixel-sun" />
      <span className="pixel-cloud cloud-one" />
      <span className="pixel-cloud cloud-two" />
      <span className="block-ridge ridge-back" />
      <span className="village-hut" />
      <span className="capture-capsule" />
      <span className="block-ridge ridge-front" />
    </div>
  );
}

export function QuenrikView({ home, panel, music, banner, onBack, onLogout }) {
  const news = (home.news ?? []).filter((item) => item.feedId === 'quenrik');
  return (
    <main className="dashboard quenrik-page">
      <header className="topbar">
        <div>
          <span className="eyebrow">Quenrik of Veskor</span>
          <h1>Expedition Ready</h1>
        </div>
        <div className="topbar-actions">
          <div className="music-control">
            <MusicVolume music={music} />
          </div>
          <MusicToggle music={music} />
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
      <section className="quenrik-adventure-banner">
        <Landscape />
        <div className="quenrik-banner-copy">
          <span className="eyebrow">Quenrik Client</span>
          <h2>Install, verify, and launch Quenrik of Veskor.</h2>
        </div>
      </section>
      <div className="quenrik-layout">
        <ModpackPanel user={home.user} panel={panel} nowPlaying={<NowPlaying music={music} />} />
        <section className="panel">
          <div className="panel-heading">
            <h2>Quenrik News</h2>
            <span>{articleCount(news.length)}</span>
          </div>
          <NewsList
            items={news}
            emptyTitle="No Quenrik news loaded"
            emptyText="The Quenrik RSS feed did not return articles yet."
          />
        </section>
      </div>
    </main>
  );
}
