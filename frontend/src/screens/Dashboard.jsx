// The signed-in screen: the home view and the two world views. It owns the modpack panel, the
// update banner and the music for as long as it is shown, so switching views keeps them.
import { useState } from 'react';
import { HomeView } from '../dashboard/HomeView.jsx';
import { OrvandelView } from '../dashboard/OrvandelView.jsx';
import { QuenrikView } from '../dashboard/QuenrikView.jsx';
import { UpdateBanner } from '../dashboard/UpdateBanner.jsx';
import { useModpackPanel } from '../dashboard/useModpackPanel.js';
import { useMusic } from '../dashboard/useMusic.js';
import { useUpdateBanner } from '../dashboard/useUpdateBanner.js';
import { useStartAtTop } from './useStartAtTop.js';

export default function Dashboard({ home, onLogout }) {
  const [view, setView] = useState('home');
  const [tab, setTab] = useState('all');
  const panel = useModpackPanel(home.user, view === 'quenrik');
  const update = useUpdateBanner();
  const music = useMusic(view);
  const banner = <UpdateBanner banner={update} />;
  const back = () => setView('home');

  // The root starts the dashboard itself at the top; each view change does so again.
  useStartAtTop(view);

  if (view === 'quenrik') {
    return <QuenrikView home={home} panel={panel} music={music} banner={banner} onBack={back} onLogout={onLogout} />;
  }
  if (view === 'veskor-online') {
    return <OrvandelView home={home} music={music} banner={banner} onBack={back} onLogout={onLogout} />;
  }
  return (
    <HomeView
      home={home}
      tab={tab}
      onTab={setTab}
      onSelect={(id) => (id === 'quenrik' || id === 'veskor-online') && setView(id)}
      onLogout={onLogout}
      banner={banner}
    />
  );
}
