import './music.css';

export function MusicAudio({ music }) {
  return <audio ref={music.audioRef} src={music.url ?? undefined} preload="auto" onEnded={music.next} />;
}

export function MusicToggle({ music }) {
  return (
    <button
      type="button"
      className={music.on ? 'secondary music-toggle active' : 'secondary music-toggle'}
      aria-pressed={music.on}
      onClick={music.toggle}
    >
      {music.on ? 'Music On' : 'Music Off'}
    </button>
  );
}

export function MusicVolume({ music }) {
  return (
    <label className="music-volume">
      <span>Volume</span>
      <input
        type="range"
        min={0}
        max={100}
        step={1}
        value={music.volume}
        aria-label="Music volume"
        onChange={(event) => music.setVolume(event.target.value)}
      />
    </label>
  );
}

export function NowPlaying({ music }) {
  return (
    <div className="music-now-playing">
      <span className="eyebrow">Now Playing</span>
      <strong>{music.track.title}</strong>
    </div>
  );
}
