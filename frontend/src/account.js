// The page's side of the account: sign-in through the back end, the user information and the
// sign-out. Failures are plain strings, like the back end's own.
import { apiRequestJson, failureText, oauthLogin, withTimeout } from './api.js';
import { OAUTH_SETTINGS, oauthLoginConfig } from './settings.js';
import { forgetSession, isDevToken, rememberSession } from './session/index.js';

export const USER_INFO_TIMEOUT_MS = 8000;
export const FALLBACK_DISPLAY_NAME = 'Veskor Hero';

const bearer = (session) => ({
  Accept: 'application/json',
  Authorization: `Bearer ${session.accessToken}`,
});

// `remember` is the checkbox as it was when the button was pressed.
export async function signIn(remember) {
  try {
    const session = await oauthLogin(oauthLoginConfig());
    if (remember) await rememberSession(session);
    return session;
  } catch (reason) {
    throw failureText(reason) || 'Veskor login failed.';
  }
}

const firstText = (...values) => values.find((v) => typeof v === 'string' && v !== '');

// The answer's members are taken under their own keys, over the stored user's.
export async function loadUserInfo(session) {
  const stored = session?.user;
  if (stored && isDevToken(session.accessToken)) return stored;
  let answer;
  try {
    answer = await withTimeout(
      apiRequestJson({
        url: OAUTH_SETTINGS.userinfoUrl,
        method: 'GET',
        headers: bearer(session),
        body: null,
      }),
      USER_INFO_TIMEOUT_MS,
      'Veskor user info',
    );
    if (answer === null || answer === undefined) throw '';
  } catch (reason) {
    if (stored) return stored;
    throw failureText(reason) || 'Unable to load account profile.';
  }
  // Only an object has members to contribute; any other JSON value adds nothing.
  const members = typeof answer === 'object' && !Array.isArray(answer) ? answer : {};
  return {
    ...stored,
    ...members,
    displayName:
      firstText(members.displayName, members.username, stored?.displayName) ??
      FALLBACK_DISPLAY_NAME,
  };
}

// The entry goes first, whatever happens to the remote request after it.
export async function signOut(session) {
  forgetSession();
  if (!session || isDevToken(session.accessToken)) return;
  try {
    await apiRequestJson({
      url: OAUTH_SETTINGS.logoutUrl,
      method: 'POST',
      headers: bearer(session),
      body: null,
    });
  } catch (reason) {
    console.warn('Remote logout failed; local session was cleared.', reason);
  }
}
