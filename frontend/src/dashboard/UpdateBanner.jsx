import './update.css';
import { Icon } from './icons.jsx';

const HEADINGS = {
  available: 'Update available',
  installing: 'Installing update',
  restarting: 'Restarting',
  failed: 'Update check failed',
};

export function UpdateBanner({ banner }) {
  const heading = HEADINGS[banner.state];
  if (!heading) return null;
  const showsBar = banner.state === 'installing' || banner.state === 'restarting';
  return (
    <section className={`launcher-update launcher-update-${banner.state}`}>
      <div className="launcher-update-copy">
        <span className="eyebrow">Launcher Update</span>
        <h2>{heading}</h2>
        <p>{banner.message}</p>
        {showsBar && (
          <div
            className="launcher-update-progress"
            role="progressbar"
            aria-label="Launcher update progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={banner.percent}
          >
            <span style={{ width: `${banner.percent}%` }} />
          </div>
        )}
      </div>
      {banner.state === 'available' && (
        <button type="button" className="icon-button" onClick={banner.install}>
          <Icon name="download" />
          Install Update
        </button>
      )}
      {banner.state === 'failed' && (
        <button type="button" className="secondary" onClick={banner.retry}>
          Retry
        </button>
      )}
    </section>
  );
}
