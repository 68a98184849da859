// Rows that the backend brought in the background after a sign-in (the pull of folders,
// meetings and templates) reach the lists already on screen: the pull's progress on
// "capture-event" becomes one window event, on which every open list reads again.
import { subscribe, type CaptureEvent } from "../ipc";

export const ROWS_PULLED = "orvane:rows-pulled";

// The pull names each of its reports "pull-…" or "pulled-…"; the upload's reports name a
// table and bring nothing new.
export function isPullProgress(event: unknown): boolean {
  const e = event as CaptureEvent | null;
  const step = e?.type === "SyncProgress" ? e.data?.lastTable : undefined;
  return typeof step === "string" && step.startsWith("pull");
}

// Listens for the life of the page (call once, in the main window); returns its teardown.
export function relayPulledRows(): () => void {
  return subscribe<CaptureEvent>("capture-event", (e) => {
    if (isPullProgress(e.payload)) window.dispatchEvent(new Event(ROWS_PULLED));
  });
}

// Runs `reload` whenever pulled rows were stored; returns the removal of the listener.
export function onRowsPulled(reload: () => void): () => void {
  window.addEventListener(ROWS_PULLED, reload);
  return () => window.removeEventListener(ROWS_PULLED, reload);
}
