// Who hears whether the service could be reached: false when a call got no
// answer at all (no HTTP status), true when one succeeded. A module of its
// own, so that the message box can listen without importing the service
// client, which itself shows messages.
const reachListeners = new Set<(reached: boolean) => void>();

export function onServiceReach(fn: (reached: boolean) => void): () => void {
  reachListeners.add(fn);
  return () => reachListeners.delete(fn);
}

export function reportReach(reached: boolean): void {
  for (const fn of reachListeners) fn(reached);
}
