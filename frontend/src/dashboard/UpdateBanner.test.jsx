import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Dashboard from '../screens/Dashboard.jsx';
import { deferred, installMedia, installShell, sampleHome } from '../test/fakeShell.js';

let shell;
let warn;
beforeEach(() => {
  shell = installShell();
  installMedia();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  delete window.webkit;
});

const flush = () => act(async () => {});
const banner = () => document.querySelector('.launcher-update');
const bar = () => document.querySelector('.launcher-update-progress span').style.width;
const UPDATE = { rid: 3, currentVersion: '0.1.4', version: '0.1.5', date: null, body: 'notes', rawJson: {} };

async function show() {
  const view = render(<Dashboard home={sampleHome()} onLogout={() => {}} />);
  await flush();
  return view;
}

async function startInstall() {
  const install = deferred();
  shell.answers['plugin:updater|check'] = () => UPDATE;
  shell.answers['plugin:updater|download_and_install'] = () => install.promise;
  shell.answers['plugin:process|restart'] = () => null;
  await show();
  fireEvent.click(screen.getByRole('button', { name: 'Install Update' }));
  await flush();
  const [call] = shell.callsOf('plugin:updater|download_and_install');
  const send = (index, message) => act(() => shell.sendOnChannel(call.args.onEvent, index, message));
  return { install, call, send };
}

describe('update banner', () => {
  it('checks once with the time-out and stays hidden without a newer release', async () => {
    await show();
    expect(shell.callsOf('plugin:updater|check')).toEqual([
      { cmd: 'plugin:updater|check', args: { timeout: 8000 } },
    ]);
    expect(banner()).toBeNull();
  });

  it('hides a failing automatic check and only warns', async () => {
    shell.answers['plugin:updater|check'] = () => Promise.reject('Launcher updates are not available in this build yet.');
    await show();
    expect(banner()).toBeNull();
    expect(warn).toHaveBeenCalledWith(
      'Launcher update check failed.',
      'Launcher updates are not available in this build yet.',
    );
  });

  it('offers an update in every view and keeps it across views', async () => {
    shell.answers['plugin:updater|check'] = () => UPDATE;
    await show();
    expect(banner().className).toBe('launcher-update launcher-update-available');
    expect(banner().textContent).toContain('Update available');
    expect(banner().textContent).toContain('Version 0.1.5 is ready to install.');
    fireEvent.click(screen.getAllByRole('button', { name: 'Play Quenrik' })[0]);
    await flush();
    expect(document.querySelector('.topbar + .launcher-update')).not.toBeNull();
    expect(shell.callsOf('plugin:updater|check')).toHaveLength(1);
  });

  it('installs with progress from the channel, then restarts', async () => {
    const { install, call, send } = await startInstall();
    expect(call.args.rid).toBe(3);
    expect(banner().textContent).toContain('Installing update');
    expect(banner().textContent).toContain('Installing version 0.1.5...');
    expect(screen.getByRole('progressbar', { name: 'Launcher update progress' })).toBeTruthy();
    send(0, { event: 'Started', data: { contentLength: 1000 } });
    send(1, { event: 'Progress', data: { chunkLength: 125 } });
    expect(bar()).toBe('13%');
    send(2, { event: 'Progress', data: { chunkLength: 1000 } });
    expect(bar()).toBe('100%');
    send(3, { event: 'Finished' });
    install.resolve(null);
    await flush();
    expect(banner().textContent).toContain('Restarting');
    expect(banner().textContent).toContain('Update installed. Restarting the launcher...');
    expect(shell.callsOf('plugin:process|restart')).toHaveLength(1);
  });

  it('keeps the bar at 0% without an announced length until Finished', async () => {
    const { send } = await startInstall();
    send(0, { event: 'Started', data: { contentLength: null } });
    send(1, { event: 'Progress', data: { chunkLength: 5000 } });
    expect(bar()).toBe('0%');
    send(2, { event: 'Finished' });
    expect(bar()).toBe('100%');
  });

  it('shows a failed install with Retry, and a retry that finds nothing hides the banner', async () => {
    const { install, send } = await startInstall();
    send(0, { event: 'Started', data: { contentLength: 10 } });
    install.reject('Failed to install .deb package');
    await flush();
    expect(banner().className).toContain('launcher-update-failed');
    expect(banner().textContent).toContain('Update check failed');
    expect(banner().textContent).toContain('Failed to install .deb package');
    expect(document.querySelector('.launcher-update-progress')).toBeNull();

    const retry = deferred();
    shell.answers['plugin:updater|check'] = () => retry.promise;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await flush();
    expect(banner()).toBeNull();
    retry.resolve(null);
    await flush();
    expect(banner()).toBeNull();
  });

  it('keeps the focus in the banner through install, failure and retry; a failure is an alert', async () => {
    const install = deferred();
    shell.answers['plugin:updater|check'] = () => UPDATE;
    shell.answers['plugin:updater|download_and_install'] = () => install.promise;
    await show();
    const offer = screen.getByRole('button', { name: 'Install Update' });
    offer.focus();
    fireEvent.click(offer);
    await flush();
    expect(document.activeElement).toBe(screen.getByRole('progressbar', { name: 'Launcher update progress' }));
    expect(screen.queryByRole('alert')).toBeNull();

    install.reject('Failed to install .deb package');
    await flush();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Retry' }));
    expect(screen.getByRole('alert').textContent).toBe('Failed to install .deb package');

    const retry = deferred();
    shell.answers['plugin:updater|check'] = () => retry.promise;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await flush();
    expect(banner()).toBeNull();
    retry.resolve(UPDATE);
    await flush();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Install Update' }));
  });

  it('leaves the focus where the player put it during an install', async () => {
    const { install } = await startInstall();
    const back = screen.getAllByRole('button', { name: 'Log out' })[0];
    back.focus();
    install.reject('Failed to install .deb package');
    await flush();
    expect(document.activeElement).toBe(back);
  });

  it.each([
    ['a retried check', 'plugin:updater|check', 'Unable to check for launcher updates.'],
    ['the restart', 'plugin:process|restart', 'Unable to install launcher update.'],
  ])('shows its own sentence when %s fails without text', async (_, cmd, sentence) => {
    const { install } = await startInstall();
    install.reject('x');
    await flush();
    shell.answers['plugin:updater|check'] = () => UPDATE;
    if (cmd === 'plugin:updater|check') {
      shell.answers[cmd] = () => Promise.reject('');
      fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    } else {
      fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
      await flush();
      shell.answers['plugin:updater|download_and_install'] = () => null;
      shell.answers[cmd] = () => Promise.reject('');
      fireEvent.click(screen.getByRole('button', { name: 'Install Update' }));
    }
    await flush();
    expect(banner().textContent).toContain('Update check failed');
    expect(banner().querySelector('p').textContent).toBe(sentence);
  });
});
