// Thin wrappers over the back-end commands the page uses; each returns the command's answer
// unchanged and fails with its error string. Page-side failures are plain strings too, so every
// caller reads a failure the same way (failureText).
import { invoke } from './bridge/index.js';

// A limit passing first does not stop the command in the back end: its late answer is dropped.
export function withTimeout(operation, limitMs, label) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(`${label} timed out after ${Math.round(limitMs / 1000)} seconds.`);
    }, limitMs);
    Promise.resolve(operation).then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (reason) => {
        clearTimeout(timer);
        reject(reason);
      },
    );
  });
}

export const oauthLogin = (config) => invoke('oauth_login', { config });

export const apiRequestJson = ({ url, method, headers, body = null }) =>
  invoke('api_request_json', { url, method, headers, body });

export const FEED_TIMEOUT_MS = 8000;

export const fetchText = (url) =>
  withTimeout(invoke('fetch_text', { url }), FEED_TIMEOUT_MS, 'Veskor RSS feed');

export const checkQuenrikInstall = () => invoke('check_quenrik_install');
export const repairQuenrikInstall = () => invoke('repair_quenrik_install');
export const detectLocalMinecraftProfile = () => invoke('detect_local_minecraft_profile');
export const openMinecraftLauncher = () => invoke('open_minecraft_launcher');

// The text of a failure, whatever shape it came in; empty when it carries none.
export function failureText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  if (reason == null) return '';
  return String(reason);
}
