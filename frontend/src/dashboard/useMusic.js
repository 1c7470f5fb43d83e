import { useCallback, useEffect, useRef, useState } from 'react';
import { PLAYLIST } from '../playlist.js';

export const INITIAL_VOLUME = 42;
export const WORLD_VIEWS = ['quenrik', 'veskor-online'];

// The web view's media stack cannot read the page's own scheme, so each track is fetched once and
// played from an object URL.
function useTrack(src, wanted) {
  const cache = useRef(new Map());
  const [loads, setLoads] = useState(0);
  useEffect(
    () => () => {
      for (const entry of cache.current.values()) {
        if (entry.url) URL.revokeObjectURL(entry.url);
      }
      cache.current.clear();
    },
    [],
  );
  useEffect(() => {
    if (!wanted) return;
    const known = cache.current.get(src);
    if (known && !known.failed) return; // loaded or loading; a failed one is tried again
    const entry = { url: null, failed: false };
    cache.current.set(src, entry);
    fetch(src)
      .then((response) => {
        if (!response.ok) throw new Error(`${src}: ${response.status}`);
        return response.blob();
      })
      .then(
        (blob) => {
          entry.url = URL.createObjectURL(blob);
        },
        () => {
          entry.failed = true;
        },
      )
      .finally(() => setLoads((n) => n + 1));
  }, [src, wanted]);
  // Read at effect time: the effect above may just have replaced a failed entry.
  const current = useCallback(() => cache.current.get(src) ?? null, [src]);
  return { url: cache.current.get(src)?.url ?? null, current, loads };
}

export function useMusic(view) {
  const [on, setOn] = useState(true);
  const [volume, setVolumeState] = useState(INITIAL_VOLUME);
  const [index, setIndex] = useState(0);
  const audioRef = useRef(null);
  const inWorld = WORLD_VIEWS.includes(view);
  const track = PLAYLIST[index];
  const { url, current: trackEntry, loads } = useTrack(track.src, inWorld && on);

  useEffect(() => {
    const audio = audioRef.current;
    if (!audio) return;
    if (!inWorld || !on) {
      audio.pause();
      return;
    }
    const entry = trackEntry();
    if (entry?.failed) {
      setOn(false); // a track that cannot be had counts as a refused start
      return;
    }
    if (!entry?.url) return; // still loading; this runs again when it has arrived
    audio.volume = volume / 100;
    let current = true;
    Promise.resolve()
      .then(() => audio.play())
      .catch(() => {
        if (current) setOn(false);
      });
    return () => {
      current = false;
    };
  }, [on, volume, index, view, inWorld, loads, trackEntry]);

  const next = useCallback(() => setIndex((i) => (i + 1) % PLAYLIST.length), []);
  return {
    on,
    volume,
    track,
    url,
    audioRef,
    toggle: () => setOn((v) => !v),
    setVolume: (value) => setVolumeState(Math.max(0, Math.min(100, Math.round(Number(value) || 0)))),
    next,
  };
}
