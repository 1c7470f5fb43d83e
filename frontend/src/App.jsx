import { useEffect, useRef, useState } from 'react';
import { appVersion } from './bridge/index.js';
import OpeningScreen from './OpeningScreen.jsx';

export function VersionBadge({ version }) {
  if (!version) return null;
  return <div className="app-version-badge">v{version}</div>;
}

export default function App() {
  const [version, setVersion] = useState('');
  // Strict mode runs effects twice in development; the shell is still asked only once.
  const asked = useRef(false);

  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    appVersion().then(
      (answer) => setVersion(answer == null ? '' : String(answer)),
      () => setVersion('dev'),
    );
  }, []);

  return (
    <>
      <VersionBadge version={version} />
      <OpeningScreen />
    </>
  );
}
