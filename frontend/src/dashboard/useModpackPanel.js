import { useCallback, useEffect, useState } from 'react';
import {
  checkQuenrikInstall,
  detectLocalMinecraftProfile,
  failureText,
  openMinecraftLauncher,
  repairQuenrikInstall,
} from '../api.js';
import { listen } from '../bridge/index.js';

export const PROGRESS_EVENT = 'quenrik-repair-progress';

const PHASE_STATUS = {
  // Another window's check or repair of the same folder is under way; this one starts after it.
  waiting: 'waiting',
  checking: 'checking',
  verifying: 'checking',
  needsUpdate: 'needsUpdate',
  installing: 'installing',
  setup: 'installing',
  ready: 'ready',
  failed: 'failed',
};

// Own keys only: a phase such as "constructor" must not reach the object's prototype.
const phaseStatus = (phase) => (Object.hasOwn(PHASE_STATUS, phase) ? PHASE_STATUS[phase] : undefined);

const INITIAL = {
  status: 'notChecked',
  result: null,
  progress: null,
  error: null,
  verifying: false,
  installing: false,
  opening: false,
  localProfile: null,
  detecting: false,
  detectionStarted: false,
};

const ACTIONS = {
  verify: { command: checkQuenrikInstall, flag: 'verifying', fallback: 'Unable to verify Quenrik files.' },
  repair: { command: repairQuenrikInstall, flag: 'installing', fallback: 'Unable to install Quenrik files.' },
};

// The panel's state lives as long as the dashboard; `inPackView` says whether the pack view is
// the one shown, which drives the detection of a local launcher profile.
export function useModpackPanel(user, inPackView) {
  const [state, setState] = useState(INITIAL);
  const update = (change) => setState((s) => ({ ...s, ...(typeof change === 'function' ? change(s) : change) }));

  useEffect(() => {
    let closed = false;
    let unlisten = null;
    // A check sends an event per file, thousands in one delivery: they are applied in order to
    // one pending change, which reaches the state once, after the delivery's script and before
    // anything it settled (a command's answer) runs.
    let pending = null;
    const flush = () => {
      const { progress, status } = pending;
      pending = null;
      if (!closed) update((s) => ({ progress, status: status ?? s.status }));
    };
    listen(PROGRESS_EVENT, ({ payload }) => {
      if (!pending) queueMicrotask(flush);
      pending = { progress: payload, status: phaseStatus(payload?.phase) ?? pending?.status };
    }).then(
      (stop) => {
        if (closed) stop().catch(() => {});
        else unlisten = stop;
      },
      (cause) => {
        if (!closed) console.warn('Quenrik progress listener unavailable.', cause);
      },
    );
    return () => {
      closed = true;
      if (unlisten) unlisten().catch(() => {});
    };
  }, []);

  const run = useCallback(async (kind) => {
    const { command, flag, fallback } = ACTIONS[kind];
    update({ [flag]: true, status: 'checking', progress: null, error: null });
    try {
      const result = await command();
      update({ result, status: result?.ready ? 'ready' : 'needsUpdate' });
    } catch (failure) {
      update({ status: 'failed', error: failureText(failure) || fallback });
    } finally {
      update({ [flag]: false });
    }
  }, []);

  const openLauncher = useCallback(async () => {
    update({ opening: true, error: null });
    try {
      await openMinecraftLauncher();
    } catch (failure) {
      update({ error: failureText(failure) || 'Unable to open Minecraft Launcher.' });
    } finally {
      update({ opening: false });
    }
  }, []);

  const minecraftName = user?.minecraftName;
  const wantsDetection =
    inPackView && !minecraftName && !state.localProfile && !state.detectionStarted;
  useEffect(() => {
    if (!inPackView) {
      // Leaving the pack view lets the next visit ask again when nothing was found.
      if (state.detecting || state.detectionStarted) update({ detecting: false, detectionStarted: false });
      return;
    }
    if (!wantsDetection) return;
    update({ detectionStarted: true, detecting: true });
    detectLocalMinecraftProfile()
      .catch(() => null)
      .then((profile) => update((s) => ({ localProfile: profile ?? s.localProfile, detecting: false })));
  }, [inPackView, wantsDetection]);

  return {
    ...state,
    verify: () => run('verify'),
    repair: () => run('repair'),
    openLauncher,
  };
}

export const STATUS_LABELS = {
  notChecked: 'Not checked',
  waiting: 'Waiting',
  checking: 'Checking',
  needsUpdate: 'Needs update',
  installing: 'Installing',
  ready: 'Ready',
  failed: 'Failed',
};

export function progressPercent({ progress, status, result }) {
  const ratio = (done, total) => Math.round((done / total) * 100);
  if (progress && progress.totalBytes) return Math.min(100, ratio(progress.downloadedBytes, progress.totalBytes));
  if (status === 'ready') return 100;
  if (result && result.totalFiles) return ratio(result.okFiles, result.totalFiles);
  return 0;
}

export function countText({ progress, status, result }) {
  if (progress && progress.totalFiles) return `${progress.currentIndex}/${progress.totalFiles} files`;
  if (result) return `${result.okFiles}/${result.totalFiles} files verified`;
  if (status === 'checking') return 'Starting scan';
  if (status === 'installing') return 'Preparing install';
  return 'No scan yet';
}

export function detailText({ progress, status, result }) {
  if (progress && progress.message) return progress.message;
  if (result) return result.installDir;
  return status === 'notChecked' ? 'Run install or verify before opening Minecraft.' : 'Preparing Quenrik status.';
}

const megabytes = (bytes) => (bytes === 0 ? '0 MB' : `${(bytes / 1024 / 1024).toFixed(1)} MB`);

export function bytesText(progress) {
  return `${megabytes(progress.downloadedBytes)} / ${megabytes(progress.totalBytes)}`;
}
