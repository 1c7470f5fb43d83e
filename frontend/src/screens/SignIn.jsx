import { useEffect, useState } from 'react';
import { signIn as defaultSignIn } from '../account.js';
import { BusyButton } from '../BusyButton.jsx';
import { failureText } from '../api.js';
import { WEB_HOST } from '../settings.js';
import { rememberProblem } from '../session/index.js';
import { KEYRING_ABSENT, KEYRING_LOCKED, KEYRING_SLOW } from '../session/protect.js';

// Both buttons run the same sign-in; they differ only in the label that shows the wait.
const BUTTONS = [
  { id: 'veskor', label: 'Log in with Veskor', waiting: 'Waiting for Veskor\u2026', className: undefined },
  { id: 'discord', label: 'Log in with Discord', waiting: 'Waiting for Discord\u2026', className: 'secondary' },
];

// Said at "Remember this device" when the keyring cannot keep a key for the session.
export const KEYRING_REASONS = {
  [KEYRING_ABSENT]: 'Unavailable: no keyring was found on this desktop.',
  [KEYRING_SLOW]: 'Unavailable: the keyring did not answer.',
};
const KEYRING_FAILED_REASON = 'Unavailable: the keyring could not be read.';
// Said there when a remembered sign-in could not be opened; remembering still works (it asks the
// keyring to unlock again).
export const KEYRING_LOCKED_REASON =
  'The keyring stayed locked, so the remembered sign-in could not be read.';

export default function SignIn({
  onLoggedIn,
  signIn = defaultSignIn,
  keyringProblem = rememberProblem,
}) {
  const [remember, setRemember] = useState(true);
  // Why no sign-in can be remembered here; null while it can, or before the keyring has said.
  const [keyless, setKeyless] = useState(null);
  const [locked, setLocked] = useState(false);
  useEffect(() => {
    let shown = true;
    keyringProblem().then((problem) => {
      if (!shown || !problem) return;
      if (problem === KEYRING_LOCKED) setLocked(true);
      else setKeyless(KEYRING_REASONS[problem] ?? KEYRING_FAILED_REASON);
    });
    return () => {
      shown = false;
    };
  }, [keyringProblem]);
  const [waiting, setWaiting] = useState({ veskor: false, discord: false });
  const [error, setError] = useState(null);
  const busy = waiting.veskor || waiting.discord;

  async function press(id) {
    setWaiting((w) => ({ ...w, [id]: true }));
    setError(null);
    let session;
    try {
      session = await signIn(remember && !keyless);
    } catch (reason) {
      setError(failureText(reason) || 'Veskor login failed.');
      setWaiting((w) => ({ ...w, [id]: false }));
      return;
    }
    setWaiting((w) => ({ ...w, [id]: false }));
    onLoggedIn(session);
  }

  return (
    <main className="login-shell brand-login">
      <section className="hero-card brand-hero">
        <img className="brand-hero-image" src="/images/play-veskor-hero.png" alt="" />
        <div className="brand-mark">
          <span>PV</span>
        </div>
        <div className="hero-copy brand-hero-copy">
          <span className="eyebrow">Play Veskor Launcher</span>
          <h1>Choose Your World</h1>
          <p>Quenrik of Veskor, Chronicles of Orvandel, and the next gate beyond.</p>
          <div className="brand-worlds">
            <span>Quenrik</span>
            <span>Orvandel</span>
            <span>{WEB_HOST}</span>
          </div>
        </div>
      </section>
      <section className="login-card brand-login-card">
        <div className="login-card-mark">
          <span>Gateway</span>
        </div>
        <h2>Enter Veskor</h2>
        <p className="muted">Use your Veskor account to sync launcher access across worlds.</p>
        <div className="login-actions">
          {BUTTONS.map((b) => (
            <BusyButton key={b.id} className={b.className} busy={busy} onClick={() => press(b.id)}>
              {waiting[b.id] ? b.waiting : b.label}
            </BusyButton>
          ))}
        </div>
        <label className={keyless ? 'checkbox-row unavailable' : 'checkbox-row'}>
          <input
            type="checkbox"
            checked={remember && !keyless}
            disabled={Boolean(keyless)}
            aria-describedby={keyless || locked ? 'remember-reason' : undefined}
            onChange={(e) => setRemember(e.target.checked)}
          />
          Remember this device
        </label>
        {keyless || locked ? (
          <p className="checkbox-reason" id="remember-reason">
            {keyless ?? KEYRING_LOCKED_REASON}
          </p>
        ) : null}
        {error ? (
          <p className="error" role="alert">
            {error}
          </p>
        ) : null}
      </section>
    </main>
  );
}
