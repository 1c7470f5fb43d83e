export {
  BACKEND_UNAVAILABLE,
  Channel,
  hasCallback,
  invoke,
  transformCallback,
  unregisterCallback,
} from './ipc.js';
export { listen } from './events.js';

import { invoke } from './ipc.js';

export function appVersion() {
  return invoke('plugin:app|version');
}

export function openUrl(url) {
  return invoke('plugin:opener|open_url', { url });
}
