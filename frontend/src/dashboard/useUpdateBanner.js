import { useCallback, useEffect, useRef, useState } from 'react';
import { Channel, invoke } from '../bridge/index.js';
import { failureText } from '../api.js';

export const UPDATE_CHECK_TIMEOUT_MS = 8000;

const percentOf = (received, expected) => Math.min(100, Math.round((received / expected) * 100));

export function useUpdateBanner() {
  const [banner, setBanner] = useState({ state: 'idle', message: '', percent: 0 });
  const pending = useRef(null);
  const update = (change) => setBanner((b) => ({ ...b, ...change }));

  const check = useCallback(async (showFailures) => {
    update({ state: 'checking' });
    try {
      const found = await invoke('plugin:updater|check', { timeout: UPDATE_CHECK_TIMEOUT_MS });
      if (found == null) {
        pending.current = null;
        update({ state: 'idle', message: '' });
      } else {
        pending.current = found;
        update({ state: 'available', message: `Version ${found.version} is ready to install.`, percent: 0 });
      }
    } catch (failure) {
      console.warn('Launcher update check failed.', failure);
      pending.current = null;
      if (showFailures) {
        update({ state: 'failed', message: failureText(failure) || 'Unable to check for launcher updates.' });
      } else {
        update({ state: 'idle', message: '' });
      }
    }
  }, []);

  // Once per showing of the dashboard, whatever the development double effects do.
  const checked = useRef(false);
  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    check(false);
  }, [check]);

  const install = useCallback(async () => {
    const update_ = pending.current;
    if (!update_) return;
    let received = 0;
    let expected = 0;
    update({ state: 'installing', message: `Installing version ${update_.version}...`, percent: 0 });
    const channel = new Channel((message) => {
      if (message?.event === 'Started') {
        received = 0;
        expected = message.data?.contentLength ?? 0;
        update({ percent: 0 });
      } else if (message?.event === 'Progress') {
        received += message.data?.chunkLength ?? 0;
        if (expected > 0) update({ percent: percentOf(received, expected) });
      } else if (message?.event === 'Finished') {
        update({ percent: 100 });
      }
    });
    try {
      await invoke('plugin:updater|download_and_install', { onEvent: channel, rid: update_.rid });
      update({ state: 'restarting', message: 'Update installed. Restarting the launcher...' });
      await invoke('plugin:process|restart');
    } catch (failure) {
      console.error('Launcher update install failed.', failure);
      update({ state: 'failed', message: failureText(failure) || 'Unable to install launcher update.' });
    }
  }, []);

  return { ...banner, install, retry: () => check(true) };
}
