import { useCallback, useEffect, useRef, useState } from 'react';
import { signOut } from './account.js';
import { appVersion } from './bridge/index.js';
import { failureText } from './api.js';
import { buildHomeModel, loadHome } from './news.js';
import OpeningScreen from './OpeningScreen.jsx';
import Dashboard from './screens/Dashboard.jsx';
import SignIn from './screens/SignIn.jsx';
import { useStartAtTop } from './screens/useStartAtTop.js';
import {
  checkSessionAtStart,
  forgetSession,
  hasRememberedEntry,
  loadRememberedSession,
} from './session/index.js';

export function VersionBadge({ version }) {
  if (!version) return null;
  return <div className="app-version-badge">v{version}</div>;
}

const START_FAILED = 'Unable to start launcher.';

// The remembered entry is opened with the keyring's key, which a keyring may take seconds to
// give right after login: meanwhile the opening screen shows. Without an entry there is nothing
// to wait for.
export default function App() {
  const [restoring, setRestoring] = useState(hasRememberedEntry);
  const [session, setSession] = useState(null);
  const [home, setHome] = useState(null);
  const [startError, setStartError] = useState(null);
  const [version, setVersion] = useState('');
  // Bumped whenever the session is replaced or dropped: a start step of an older one is void.
  const generation = useRef(0);
  const homeRef = useRef(null);
  homeRef.current = home;
  // Strict mode runs effects twice in development; the shell is still asked only once.
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    appVersion().then(
      (answer) => setVersion(answer == null ? '' : String(answer)),
      () => setVersion('dev'),
    );
    loadRememberedSession()
      .catch(() => null)
      .then((remembered) => {
        if (generation.current === 0 && remembered) {
          setSession(remembered);
          setHome(remembered.user ? buildHomeModel(remembered.user) : null);
        }
        setRestoring(false);
      });
  }, []);

  const token = session?.accessToken;
  useEffect(() => {
    if (!session) return;
    const mine = generation.current;
    const current = () => generation.current === mine;
    const S = session;
    (async () => {
      try {
        if (S.user) setHome(buildHomeModel(S.user, homeRef.current?.news ?? []));
        setStartError(null);
        if (checkSessionAtStart(S) === null) {
          forgetSession();
          generation.current += 1;
          setSession(null);
          setHome(null);
          return;
        }
        const model = await loadHome(S);
        if (current()) setHome(model);
      } catch (reason) {
        console.error('Launcher start failed:', reason);
        if (current()) setStartError(failureText(reason) || START_FAILED);
      }
    })();
    // The step belongs to an access token, not to the object that carries it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [token]);

  const onLoggedIn = useCallback((next) => {
    generation.current += 1;
    setSession(next);
  }, []);

  const sessionRef = useRef(null);
  sessionRef.current = session;
  const onLogout = useCallback(async () => {
    generation.current += 1;
    const S = sessionRef.current;
    if (S) await signOut(S);
    setSession(null);
    setHome(null);
    setStartError(null);
  }, []);

  let screen;
  if (restoring && !session) screen = <OpeningScreen />;
  else if (!session) screen = <SignIn onLoggedIn={onLoggedIn} />;
  else if (!home) screen = <OpeningScreen error={startError} onBack={onLogout} />;
  else screen = <Dashboard home={home} onLogout={onLogout} />;
  // A screen change starts at the top, as the dashboard's view changes do.
  useStartAtTop(screen.type);
  return (
    <>
      <VersionBadge version={version} />
      {screen}
    </>
  );
}
