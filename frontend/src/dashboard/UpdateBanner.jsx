import { useEffect, useRef } from 'react';
import './update.css';
import { Icon } from './icons.jsx';

const HEADINGS = {
  available: 'Update available',
  installing: 'Installing update',
  restarting: 'Restarting',
  failed: 'Update check failed',
};

// What takes the focus in each state once the button the player pressed has gone: the bar while
// the update installs, then the button of the state that follows.
const FOCUS_TARGET = '.launcher-update button, .launcher-update-progress';

export function UpdateBanner({ banner }) {
  const section = useRef(null);
  // Set by a press of the banner's button, which the next state replaces (or hides, during a
  // retry's check): the focus follows to what stands in its place instead of falling to the
  // page's body, unless the player has put it somewhere else meanwhile.
  const following = useRef(false);
  useEffect(() => {
    if (!following.current) return;
    const focused = document.activeElement;
    if (focused && focused !== document.body) {
      if (!section.current?.contains(focused)) following.current = false;
      return;
    }
    if (section.current) section.current.querySelector(FOCUS_TARGET)?.focus();
    else if (banner.state !== 'checking') following.current = false;
  }, [banner.state]);
  const press = (action) => () => {
    following.current = true;
    action();
  };

  const heading = HEADINGS[banner.state];
  if (!heading) return null;
  const showsBar = banner.state === 'installing' || banner.state === 'restarting';
  const failed = banner.state === 'failed';
  return (
    <section ref={section} className={`launcher-update launcher-update-${banner.state}`}>
      <div className="launcher-update-copy">
        <span className="eyebrow">Launcher Update</span>
        <h2>{heading}</h2>
        {/* A failure is a new alert element, so that it is announced also when it follows an
            install in the same banner. */}
        <p key={failed ? 'alert' : 'message'} role={failed ? 'alert' : undefined}>
          {banner.message}
        </p>
        {showsBar && (
          <div
            className="launcher-update-progress"
            role="progressbar"
            aria-label="Launcher update progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={banner.percent}
            tabIndex={-1}
          >
            <span style={{ width: `${banner.percent}%` }} />
          </div>
        )}
      </div>
      {banner.state === 'available' && (
        <button type="button" className="icon-button" onClick={press(banner.install)}>
          <Icon name="download" />
          Install Update
        </button>
      )}
      {failed && (
        <button type="button" className="secondary" onClick={press(banner.retry)}>
          Retry
        </button>
      )}
    </section>
  );
}
