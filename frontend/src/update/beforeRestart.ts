// What must happen before an update restarts the program: edits still waiting for their
// save timer are written.
import { flushPendingSaves } from "../common/saveScheduler";

export function flushBeforeRestart(): Promise<void> {
  return flushPendingSaves();
}
