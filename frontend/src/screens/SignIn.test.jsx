import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { WEB_HOST } from '../settings.js';
import SignIn, { KEYRING_LOCKED_REASON, KEYRING_REASONS } from './SignIn.jsx';
import { availability } from '../test/fakeShell.js';

// A sign-in the test finishes by hand.
function pendingSignIn() {
  const calls = [];
  const signIn = vi.fn(
    (remember) => new Promise((resolve, reject) => calls.push({ remember, resolve, reject })),
  );
  return { signIn, calls };
}

// A keyring that can keep the key.
const usable = () => Promise.resolve(null);

const veskor = () => screen.getByText(/Log in with Veskor|Waiting for Veskor/);
const discord = () => screen.getByText(/Log in with Discord|Waiting for Discord/);

afterEach(cleanup);

describe('sign-in screen', () => {
  it('has the brand hero and the card, in document order', () => {
    const { container } = render(<SignIn keyringProblem={usable} onLoggedIn={() => {}} />);
    const main = container.querySelector('main.login-shell.brand-login');
    const [hero, card] = main.querySelectorAll(':scope > section');
    expect(hero.className).toBe('hero-card brand-hero');
    expect(card.className).toBe('login-card brand-login-card');
    const img = hero.querySelector('img.brand-hero-image');
    expect(img.getAttribute('src')).toBe('/images/play-veskor-hero.png');
    expect(img.getAttribute('alt')).toBe('');
    expect(hero.querySelector('.brand-mark > span').textContent).toBe('PV');
    const copy = hero.querySelector('.hero-copy.brand-hero-copy');
    expect(copy.querySelector('span.eyebrow').textContent).toBe('Play Veskor Launcher');
    expect(copy.querySelector('h1').textContent).toBe('Choose Your World');
    expect(copy.querySelector('p').textContent).toBe(
      'Quenrik of Veskor, Chronicles of Orvandel, and the next gate beyond.',
    );
    expect([...copy.querySelectorAll('.brand-worlds > span')].map((s) => s.textContent)).toEqual([
      'Quenrik',
      'Orvandel',
      WEB_HOST,
    ]);
    expect(card.querySelector('.login-card-mark > span').textContent).toBe('Gateway');
    expect(card.querySelector('h2').textContent).toBe('Enter Veskor');
    expect(card.querySelector('p.muted').textContent).toBe(
      'Use your Veskor account to sync launcher access across worlds.',
    );
    const buttons = card.querySelectorAll('.login-actions > button');
    expect([...buttons].map((b) => [b.type, b.className, b.textContent])).toEqual([
      ['button', '', 'Log in with Veskor'],
      ['button', 'secondary', 'Log in with Discord'],
    ]);
    const label = card.querySelector('label.checkbox-row');
    expect(label.textContent).toBe('Remember this device');
    expect(label.querySelector('input[type=checkbox]').checked).toBe(true);
    expect(card.querySelector('.error')).toBeNull();
  });

  it.each([
    ['Veskor', veskor, 'Waiting for Veskor\u2026'],
    ['Discord', discord, 'Waiting for Discord\u2026'],
  ])('%s: its own wait label, both buttons busy, the session handed on', async (_, button, waitText) => {
    const { signIn, calls } = pendingSignIn();
    const onLoggedIn = vi.fn();
    render(<SignIn keyringProblem={usable} onLoggedIn={onLoggedIn} signIn={signIn} />);
    fireEvent.click(button());
    expect(button().textContent).toBe(waitText);
    expect([availability(veskor()), availability(discord())]).toEqual(['busy', 'busy']);
    fireEvent.click(veskor());
    fireEvent.click(discord());
    expect(signIn).toHaveBeenCalledTimes(1);
    expect(signIn).toHaveBeenCalledWith(true);
    await act(async () => calls[0].resolve({ accessToken: 'at' }));
    expect(onLoggedIn).toHaveBeenCalledWith({ accessToken: 'at' });
  });

  it('the checkbox as it is at the press is what counts; it stays usable meanwhile', async () => {
    const { signIn, calls } = pendingSignIn();
    render(<SignIn keyringProblem={usable} onLoggedIn={() => {}} signIn={signIn} />);
    const box = screen.getByRole('checkbox');
    fireEvent.click(box);
    fireEvent.click(discord());
    expect(calls[0].remember).toBe(false);
    expect(box.disabled).toBe(false);
    fireEvent.click(box);
    expect(box.checked).toBe(true);
    expect(calls).toHaveLength(1);
  });

  it('shows a failure unchanged, enables both buttons again, and clears it at the next press', async () => {
    const { signIn, calls } = pendingSignIn();
    const onLoggedIn = vi.fn();
    const { container } = render(<SignIn keyringProblem={usable} onLoggedIn={onLoggedIn} signIn={signIn} />);
    fireEvent.click(veskor());
    await act(async () => calls[0].reject('OAuth state mismatch; try signing in again.'));
    const error = container.querySelector('p.error');
    expect(error.textContent).toBe('OAuth state mismatch; try signing in again.');
    expect(error.getAttribute('role')).toBe('alert');
    expect([availability(veskor()), availability(discord())]).toEqual(['enabled', 'enabled']);
    expect(veskor().textContent).toBe('Log in with Veskor');
    fireEvent.click(discord());
    expect(container.querySelector('p.error')).toBeNull();
    await act(async () => calls[1].reject(''));
    expect(container.querySelector('p.error').textContent).toBe('Veskor login failed.');
    expect(onLoggedIn).not.toHaveBeenCalled();
  });

  it('both buttons send the same request', async () => {
    const sent = [];
    window.webkit = {
      messageHandlers: {
        pvl: {
          postMessage: (text) => {
            const { cmd, args } = JSON.parse(text);
            sent.push({ cmd, args });
            return Promise.resolve(JSON.stringify({ err: 'no' }));
          },
        },
      },
    };
    try {
      render(<SignIn keyringProblem={usable} onLoggedIn={() => {}} />);
      fireEvent.click(veskor());
      await screen.findByText('no');
      fireEvent.click(discord());
      await screen.findByText('no');
      expect(sent).toHaveLength(2);
      expect(sent[1]).toEqual(sent[0]);
      expect(sent[0].cmd).toBe('oauth_login');
    } finally {
      delete window.webkit;
    }
  });
});

describe('remember this device without a keyring', () => {
  it.each([
    ['no keyring', 'absent', KEYRING_REASONS.absent],
    ['a keyring that did not answer', 'slow', KEYRING_REASONS.slow],
    ['a keyring that fails', 'failed', 'Unavailable: the keyring could not be read.'],
  ])('%s: unticked, disabled, the reason beside it; sign-in as before', async (_, problem, reason) => {
    const { signIn, calls } = pendingSignIn();
    const { container } = render(
      <SignIn onLoggedIn={() => {}} signIn={signIn} keyringProblem={async () => problem} />,
    );
    const text = await screen.findByText(reason);
    const box = screen.getByRole('checkbox');
    expect(box.checked).toBe(false);
    expect(box.disabled).toBe(true);
    expect(box.getAttribute('aria-describedby')).toBe(text.id);
    expect(text.className).toBe('checkbox-reason');
    expect(container.querySelector('label.checkbox-row').textContent).toBe('Remember this device');
    fireEvent.click(veskor());
    expect(calls[0].remember).toBe(false);
    expect(container.querySelectorAll('.login-actions > button')).toHaveLength(2);
    expect(container.querySelector('.error')).toBeNull();
  });

  it('a remembered sign-in that a locked keyring kept closed: the reason beside the box, which stays ticked and usable', async () => {
    const { signIn, calls } = pendingSignIn();
    render(<SignIn onLoggedIn={() => {}} signIn={signIn} keyringProblem={async () => 'locked'} />);
    const text = await screen.findByText(KEYRING_LOCKED_REASON);
    const box = screen.getByRole('checkbox');
    expect([box.checked, box.disabled]).toEqual([true, false]);
    expect(box.getAttribute('aria-describedby')).toBe(text.id);
    fireEvent.click(veskor());
    expect(calls[0].remember).toBe(true);
  });

  it('stays ticked and usable while the keyring has not answered, and when it can keep the key', async () => {
    let answer;
    const { signIn, calls } = pendingSignIn();
    const { container } = render(
      <SignIn
        onLoggedIn={() => {}}
        signIn={signIn}
        keyringProblem={() => new Promise((resolve) => (answer = resolve))}
      />,
    );
    const box = screen.getByRole('checkbox');
    fireEvent.click(veskor());
    expect(calls[0].remember).toBe(true);
    await act(async () => answer(null));
    expect(box.checked).toBe(true);
    expect(box.disabled).toBe(false);
    expect(box.hasAttribute('aria-describedby')).toBe(false);
    expect(container.querySelector('.checkbox-reason')).toBeNull();
  });
});
