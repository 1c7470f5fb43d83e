import { invoke, transformCallback, unregisterCallback } from './ipc.js';

// Subscribes handler to a back-end event. The handler receives {event, id, payload}. Resolves to
// an unlisten function; its promise settles with the back end's answer to the unsubscription.
export async function listen(event, handler) {
  const callbackId = transformCallback(handler);
  let eventId;
  try {
    eventId = await invoke('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: callbackId,
    });
  } catch (error) {
    unregisterCallback(callbackId);
    throw error;
  }
  let done = false;
  return function unlisten() {
    if (done) return Promise.resolve();
    done = true;
    // Dropped first, so no event reaches the handler once unlisten has been called.
    unregisterCallback(callbackId);
    return invoke('plugin:event|unlisten', { event, eventId });
  };
}
