// The answer of get_sync_status as the page reads it: counts that are not numbers read as
// 0, a refusal or a pull failure that is not a text as none.
export type SyncStatus = {
  pending: number; // changes that may still sync
  waitingRecordings: number; // recordings whose transcript is not made yet
  refused: number; // changes the backend refused for good: they never sync
  refusedError: string; // the oldest refused change's refusal, "" when none
  pulling: boolean; // the account's library is still being fetched (a new device's pull)
  pullError: string; // why the pull's last try failed while it waits for the next, "" when none
};

function countOf(value: unknown): number {
  return typeof value === "number" && value > 0 ? value : 0;
}

export function readSyncStatus(answer: unknown): SyncStatus {
  const status = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  return {
    pending: countOf(status.pending),
    waitingRecordings: countOf(status.waitingRecordings),
    refused: countOf(status.refusedChanges),
    refusedError: typeof status.refusedError === "string" ? status.refusedError : "",
    pulling: status.pulling === true,
    pullError: status.pulling === true && typeof status.pullError === "string" ? status.pullError : "",
  };
}
