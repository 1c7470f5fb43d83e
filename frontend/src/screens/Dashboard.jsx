// The signed-in screen: the home view and the two world views. It owns the modpack panel, the
// update banner and the music for as long as it is shown, so switching views keeps them.
import { useLayoutEffect, useState } from 'react';
import { HomeView } from '../dashboard/HomeView.jsx';
import { OrvandelView } from '../dashboard/OrvandelView.jsx';
import { QuenrikView } from '../dashboard/QuenrikView.jsx';
import { UpdateBanner } from '../dashboard/UpdateBanner.jsx';
import { useModpackPanel } from '../dashboard/useModpackPanel.js';
import { useMusic } from '../dashboard/useMusic.js';
import { useUpdateBanner } from '../dashboard/useUpdateBanner.js';

export default function Dashboard({ home, onLogout }) {
  const [view, setView] = useState('home');
  const [tab, setTab] = useState('all');
  const panel = useModpackPanel(home.user, view === 'quenrik');
  const update = useUpdateBanner();
  const music = useMusic(view);
  const banner = <UpdateBanner banner={update} />;
  const back = () => setView('home');

  // The document is the one scroller of every view: a view opens at its top, not at the place
  // the previous one was left at. Before the first paint of the new view, so it never shows
  // scrolled.
  useLayoutEffect(() => {
    window.scrollTo(0, 0);
  }, [view]);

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
