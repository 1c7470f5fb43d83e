import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Dashboard from '../screens/Dashboard.jsx';
import { availability, deferred, installMedia, installShell, sampleHome } from '../test/fakeShell.js';

let shell;
beforeEach(() => {
  shell = installShell({ detect_local_minecraft_profile: () => null });
  installMedia();
});
afterEach(() => {
  cleanup();
  delete window.webkit;
});

const flush = () => act(async () => {});
const button = (name) => screen.getByRole('button', { name });
const statusBox = () => document.querySelector('.install-status');
const fill = () => document.querySelector('.progress-fill').style.width;

// Presses a pack button whose command stays unanswered: the deferred answer, for the test to settle.
async function pressHeld(name, command) {
  const answer = deferred();
  shell.answers[command] = () => answer.promise;
  fireEvent.click(button(name));
  await flush();
  return answer;
}

function result({ ready = false, files = [], ...counts } = {}) {
  return {
    gameId: 'quenrik',
    displayName: 'Quenrik of Veskor',
    channel: 'stable',
    installDir: '/home/u/.local/share/quenrik',
    totalFiles: files.length,
    okFiles: files.filter((f) => f.status === 'ok').length,
    missingFiles: files.filter((f) => f.status === 'missing').length,
    changedFiles: files.filter((f) => f.status === 'changed').length,
    invalidManifestFiles: files.filter((f) => f.status === 'invalidManifest').length,
    ready,
    files,
    ...counts,
  };
}
const file = (path, status) => ({ path, status, expectedSha256: 'a'.repeat(64), actualSha256: null, sizeBytes: 1 });
const progress = (over) => ({
  phase: 'checking',
  message: '',
  currentFile: null,
  currentIndex: 0,
  totalFiles: 0,
  downloadedBytes: 0,
  totalBytes: 0,
  ...over,
});

async function openPackView(user = { displayName: 'Ada', minecraftName: 'AdaCraft' }) {
  const view = render(<Dashboard home={sampleHome({ user })} onLogout={() => {}} />);
  await flush();
  fireEvent.click(screen.getAllByRole('button', { name: 'Play Quenrik' })[0]);
  await flush();
  return view;
}

describe('modpack panel', () => {
  it('starts unchecked with the open button disabled', async () => {
    await openPackView();
    expect(statusBox().className).toBe('install-status install-status-notChecked');
    expect(statusBox().textContent).toContain('Not checked');
    expect(statusBox().textContent).toContain('No scan yet');
    expect(statusBox().textContent).toContain('Run install or verify before opening Minecraft.');
    expect(fill()).toBe('0%');
    expect(button('Open Minecraft Launcher').disabled).toBe(true);
    expect(screen.getByText('Found from Veskor account.')).toBeTruthy();
    expect(shell.callsOf('detect_local_minecraft_profile')).toEqual([]);
  });

  it('enables opening after a ready check; a later failure keeps the button and the summary', async () => {
    const good = result({ ready: true, files: [file('mods/a.jar', 'ok')] });
    shell.answers.check_quenrik_install = () => good;
    await openPackView();
    fireEvent.click(button('Verify'));
    await flush();
    expect(statusBox().textContent).toContain('Ready');
    expect(fill()).toBe('100%');
    expect(button('Open Minecraft Launcher').disabled).toBe(false);
    expect(document.querySelector('.patch-summary').textContent).toContain('1/1 files verified');

    shell.answers.check_quenrik_install = () => Promise.reject('Unable to read file: mods/a.jar');
    fireEvent.click(button('Verify'));
    await flush();
    expect(statusBox().textContent).toContain('Failed');
    expect(document.querySelector('.error').textContent).toBe('Unable to read file: mods/a.jar');
    expect(button('Open Minecraft Launcher').disabled).toBe(false);
    expect(document.querySelector('.patch-counts').textContent).toBe('0 missing0 changed0 manifest issues');
  });

  it('blocks all three buttons during a repair, only the first two during a verify', async () => {
    shell.answers.check_quenrik_install = () => result({ ready: true });
    await openPackView();
    fireEvent.click(button('Verify'));
    await flush();
    const buttons = () => [...document.querySelectorAll('.patch-actions button')].map(availability);

    // Blocked while a run goes on means busy: focusable, announced unavailable, presses ignored.
    const verify = await pressHeld('Verify', 'check_quenrik_install');
    expect(buttons()).toEqual(['busy', 'busy', 'enabled']);
    fireEvent.click(button('Checking...'));
    fireEvent.click(button('Install / Repair Quenrik'));
    await flush();
    expect([shell.callsOf('check_quenrik_install').length, shell.callsOf('repair_quenrik_install')]).toEqual([2, []]);
    verify.resolve(result({ ready: true }));
    await flush();
    expect(buttons()).toEqual(['enabled', 'enabled', 'enabled']);

    const repair = await pressHeld('Install / Repair Quenrik', 'repair_quenrik_install');
    expect(buttons()).toEqual(['busy', 'busy', 'busy']);
    fireEvent.click(button('Open Minecraft Launcher'));
    await flush();
    expect(shell.callsOf('open_minecraft_launcher')).toEqual([]);
    repair.resolve(result({ ready: false, files: [file('a', 'missing')] }));
    await flush();
    expect(statusBox().textContent).toContain('Needs update');
    // Without a ready result the open button cannot be used at all.
    expect(buttons()).toEqual(['enabled', 'enabled', 'disabled']);
  });

  it('has its live regions before a run: the status and the current file speak politely, a failure alerts', async () => {
    await openPackView();
    const regions = () => [...statusBox().querySelectorAll('[role=status]')];
    const polite = regions().map((r) => [r.getAttribute('aria-live'), r.textContent]);
    expect(polite).toEqual([['polite', 'Install StatusNot checked'], ['polite', '']]);
    const [label, current] = regions();

    const repair = await pressHeld('Install / Repair Quenrik', 'repair_quenrik_install');
    await act(async () =>
      shell.emitProgress(progress({ phase: 'installing', currentFile: 'mods/a.jar', totalFiles: 2, currentIndex: 1 })),
    );
    // The same elements carry the news, so that a screen reader follows them.
    expect(regions()).toEqual([label, current]);
    expect([label.textContent, current.textContent]).toEqual(['Install StatusInstalling', 'mods/a.jar']);
    expect(screen.getByRole('progressbar', { name: 'Quenrik install progress' }).getAttribute('aria-valuenow')).toBe('0');
    expect(screen.queryByRole('alert')).toBeNull();
    repair.reject('Unable to write file: mods/a.jar');
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Unable to write file: mods/a.jar');
    expect(regions()).toEqual([label, current]);
  });

  it('follows progress events: phases, counts, bytes, the current file and the bar', async () => {
    await openPackView();
    const repair = await pressHeld('Install / Repair Quenrik', 'repair_quenrik_install');
    expect(statusBox().textContent).toContain('Preparing Quenrik status.');
    expect(statusBox().textContent).toContain('Starting scan');

    await act(async () =>
      shell.emitProgress(
        progress({
          phase: 'installing',
          message: 'Downloading mods/b.jar',
          currentFile: 'mods/b.jar',
          currentIndex: 2,
          totalFiles: 5,
          downloadedBytes: 1572864,
          totalBytes: 3145728,
        }),
      ),
    );
    expect(statusBox().className).toContain('install-status-installing');
    expect(statusBox().textContent).toContain('2/5 files');
    expect(document.querySelector('.install-status-detail').textContent).toBe('Downloading mods/b.jar1.5 MB / 3.0 MB');
    expect(statusBox().textContent).toContain('mods/b.jar');
    expect(fill()).toBe('50%');

    await act(async () => shell.emitProgress(progress({ phase: 'oddPhase', downloadedBytes: 5, totalBytes: 0 })));
    expect(statusBox().className).toContain('install-status-installing');
    expect(document.querySelector('.install-status-detail').textContent).toBe('Preparing Quenrik status.');
    expect(fill()).toBe('0%');

    await act(async () => shell.emitProgress(progress({ phase: 'constructor' })));
    expect(statusBox().className).toBe('install-status install-status-installing');

    await act(async () => shell.emitProgress(progress({ phase: 'setup', downloadedBytes: 0, totalBytes: 10 })));
    expect(document.querySelector('.install-status-detail').textContent).toBe('Preparing Quenrik status.0 MB / 0.0 MB');

    await act(async () => shell.emitProgress(progress({ phase: 'installing', downloadedBytes: 12, totalBytes: 10 })));
    expect(fill()).toBe('100%');
    repair.resolve(result({ ready: true }));
    await flush();
  });

  it('says it waits while another window works on the folder, then follows the run', async () => {
    await openPackView();
    const check = await pressHeld('Verify', 'check_quenrik_install');
    const waiting = {
      phase: 'waiting',
      message: 'Waiting for another Quenrik check or repair to finish',
      totalFiles: 4,
      totalBytes: 3145728,
    };
    await act(async () => shell.emitProgress(progress(waiting)));
    expect(statusBox().className).toBe('install-status install-status-waiting');
    expect(document.querySelector('.install-status-heading strong').textContent).toBe('Waiting');
    expect(document.querySelector('.install-detail-text').textContent).toBe(waiting.message);
    expect(fill()).toBe('0%');
    expect(availability(button('Checking...'))).toBe('busy');

    await act(async () => shell.emitProgress(progress({ message: 'Checking Quenrik files', totalFiles: 4 })));
    expect(document.querySelector('.install-status-heading strong').textContent).toBe('Checking');
    check.resolve(result({ ready: true }));
    await flush();
    expect(statusBox().className).toBe('install-status install-status-ready');
  });

  it('applies the events of one delivery in order, and the answer behind them last', async () => {
    await openPackView();
    const check = await pressHeld('Verify', 'check_quenrik_install');
    await act(async () => {
      shell.emitProgress(progress({ phase: 'checking', currentIndex: 1, totalFiles: 3 }));
      shell.emitProgress(progress({ phase: 'waiting', currentIndex: 2, totalFiles: 3 }));
      shell.emitProgress(progress({ phase: 'oddPhase', currentIndex: 3, totalFiles: 3, message: 'last' }));
    });
    // The last phase that names a status sets it; the last payload is the one shown.
    expect(statusBox().className).toBe('install-status install-status-waiting');
    expect(statusBox().textContent).toContain('3/3 files');
    expect(document.querySelector('.install-detail-text').textContent).toBe('last');

    await act(async () => {
      shell.emitProgress(progress({ phase: 'checking', currentIndex: 3, totalFiles: 3 }));
      check.resolve(result({ ready: true }));
    });
    expect(statusBox().className).toBe('install-status install-status-ready');
  });

  it('lists eight file rows of twenty, with the counts of all twenty', async () => {
    const statuses = ['ok', 'missing', 'changed', 'invalidManifest'];
    const files = Array.from({ length: 20 }, (_, i) => file(`mods/${i}.jar`, statuses[i % 4]));
    shell.answers.check_quenrik_install = () => result({ files });
    await openPackView();
    fireEvent.click(button('Verify'));
    await flush();
    const rows = document.querySelectorAll('.file-row');
    expect(rows).toHaveLength(8);
    expect(Array.from(rows, (r) => r.querySelector('.status').className).slice(0, 4)).toEqual([
      'status online',
      'status offline',
      'status maintenance',
      'status maintenance',
    ]);
    expect(Array.from(rows, (r) => r.querySelector('.status').textContent).slice(0, 4)).toEqual([
      'Ready',
      'Missing',
      'Changed',
      'Manifest issue',
    ]);
    expect(document.querySelector('.patch-summary').textContent).toContain('Needs files');
    expect(document.querySelector('.patch-summary').textContent).toContain('5/20 files verified');
    expect(document.querySelector('.patch-counts').textContent).toBe('5 missing5 changed5 manifest issues');
    expect(fill()).toBe('25%');
  });

  it('shows an unknown file status as it comes, in a plain badge', async () => {
    const files = [file('mods/a.jar', 'constructor'), file('mods/b.jar', 'stale')];
    shell.answers.check_quenrik_install = () => result({ files });
    await openPackView();
    fireEvent.click(button('Verify'));
    await flush();
    const badges = Array.from(document.querySelectorAll('.file-row .status'));
    expect(badges.map((b) => [b.className, b.textContent])).toEqual([
      ['status', 'constructor'],
      ['status', 'stale'],
    ]);
  });

  it.each([
    ['Verify', 'check_quenrik_install', 'Unable to verify Quenrik files.'],
    ['Install / Repair Quenrik', 'repair_quenrik_install', 'Unable to install Quenrik files.'],
  ])('shows its own sentence when %s fails without text', async (name, cmd, sentence) => {
    shell.answers[cmd] = () => Promise.reject('');
    await openPackView();
    fireEvent.click(button(name));
    await flush();
    expect(document.querySelector('.error').textContent).toBe(sentence);
  });

  it('reports a failed opening on the error line only', async () => {
    shell.answers.check_quenrik_install = () => result({ ready: true });
    shell.answers.open_minecraft_launcher = () => Promise.reject('');
    await openPackView();
    fireEvent.click(button('Verify'));
    await flush();
    fireEvent.click(button('Open Minecraft Launcher'));
    await flush();
    expect(document.querySelector('.error').textContent).toBe('Unable to open Minecraft Launcher.');
    expect(statusBox().textContent).toContain('Ready');
  });
});

describe('local profile detection', () => {
  it('keeps a found profile for the dashboard life', async () => {
    shell.answers.detect_local_minecraft_profile = () => ({ name: 'Steve', source: 'Minecraft Launcher' });
    await openPackView({ displayName: 'Ada' });
    expect(screen.getByText('Steve')).toBeTruthy();
    expect(screen.getByText('Found from Minecraft Launcher.')).toBeTruthy();
    fireEvent.click(button('Back'));
    await flush();
    fireEvent.click(screen.getAllByRole('button', { name: 'Play Quenrik' })[0]);
    await flush();
    expect(shell.callsOf('detect_local_minecraft_profile')).toHaveLength(1);
  });

  it('asks again on the next visit when nothing was found, and a failure counts as nothing', async () => {
    const answer = deferred();
    shell.answers.detect_local_minecraft_profile = () => answer.promise;
    await openPackView({ displayName: 'Ada' });
    expect(screen.getByText('Checking local launcher...')).toBeTruthy();
    answer.reject('No launcher folder.');
    await flush();
    expect(screen.getByText('Not linked yet')).toBeTruthy();
    fireEvent.click(button('Back'));
    await flush();
    shell.answers.detect_local_minecraft_profile = () => null;
    fireEvent.click(screen.getAllByRole('button', { name: 'Play Quenrik' })[0]);
    await flush();
    expect(shell.callsOf('detect_local_minecraft_profile')).toHaveLength(2);
    expect(screen.getByText('Not linked yet')).toBeTruthy();
  });
});

describe('progress subscription', () => {
  it('listens while the dashboard is shown, in every view, and unlistens when it closes', async () => {
    const { unmount } = render(<Dashboard home={sampleHome()} onLogout={() => {}} />);
    await flush();
    const [listenCall] = shell.callsOf('plugin:event|listen');
    expect(listenCall.args).toMatchObject({ event: 'quenrik-repair-progress', target: { kind: 'Any' } });
    await act(async () => shell.emitProgress(progress({ phase: 'ready', currentIndex: 3, totalFiles: 3 })));
    fireEvent.click(screen.getAllByRole('button', { name: 'Play Quenrik' })[0]);
    await flush();
    expect(statusBox().textContent).toContain('Ready');
    expect(statusBox().textContent).toContain('3/3 files');
    unmount();
    await flush();
    expect(shell.callsOf('plugin:event|unlisten')).toEqual([
      { cmd: 'plugin:event|unlisten', args: { event: 'quenrik-repair-progress', eventId: 100 } },
    ]);
    expect(shell.activeSubscriptions()).toEqual([]);
  });

  it('drops a subscription that completes after the dashboard has closed', async () => {
    const answer = deferred();
    shell.answers['plugin:event|listen'] = () => answer.promise;
    shell.answers['plugin:event|unlisten'] = () => null;
    const { unmount } = render(<Dashboard home={sampleHome()} onLogout={() => {}} />);
    await flush();
    unmount();
    answer.resolve(7);
    await flush();
    expect(shell.callsOf('plugin:event|unlisten')).toEqual([
      { cmd: 'plugin:event|unlisten', args: { event: 'quenrik-repair-progress', eventId: 7 } },
    ]);
  });

  it('warns when the subscription cannot be made and the buttons still work', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.answers['plugin:event|listen'] = () => Promise.reject('Command plugin:event|listen not allowed by ACL');
    shell.answers.check_quenrik_install = () => result({ ready: true });
    await openPackView();
    expect(warn).toHaveBeenCalledWith(
      'Quenrik progress listener unavailable.',
      'Command plugin:event|listen not allowed by ACL',
    );
    fireEvent.click(button('Verify'));
    await flush();
    expect(statusBox().textContent).toContain('Ready');
  });
});
