// What must happen before an update restarts the program: edits still waiting for their
// save timer are written. The library's save scheduler connects its flush here
// (flushPendingSaves of library/saveScheduler.ts) once it exists on this branch.
let flushPendingSaves: () => Promise<void> = async () => {};

export function setFlushBeforeRestart(flush: () => Promise<void>): void {
  flushPendingSaves = flush;
}

export function flushBeforeRestart(): Promise<void> {
  return flushPendingSaves();
}
