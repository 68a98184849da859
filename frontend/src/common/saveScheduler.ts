// Background saves of edited texts. A save is scheduled under a key ("notes:<meeting>")
// with everything it needs captured in its `run`; a newer save under the same key replaces
// it. Pending saves are flushed, never dropped: when their view closes, when another
// meeting opens, and before the program restarts (`flushPendingSaves`). A failed save is
// tried again on its own after a growing pause until it succeeds or a newer one replaces it.

export type SaveState = "idle" | "saving" | "saved" | "error";

export type SaveRequest = {
  delayMs: number;
  run: () => Promise<void>;
  // Told of each state of this save; not called again once a newer save replaced it.
  onState?: (state: SaveState) => void;
  // Console tag of a failure ("save notes").
  tag?: string;
};

export type SaveTimers = {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
};

const realTimers: SaveTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const RETRY_FIRST_MS = 2000;
export const RETRY_MAX_MS = 60000;

type Job = SaveRequest & { timer: unknown; retryMs: number };

export type SaveScheduler = {
  schedule(key: string, request: SaveRequest): void;
  // Runs the key's waiting save now; resolves when it and any save of the key already under
  // way have ended (successfully or not).
  flush(key: string): Promise<void>;
  flushAll(): Promise<void>;
  // True while the key has a save waiting, under way or failed: its text is not stored yet.
  hasUnsaved(key: string): boolean;
};

export function createSaveScheduler(timers: SaveTimers = realTimers): SaveScheduler {
  const waiting = new Map<string, Job>();
  // The save of each key under way; saves of one key run one after another, in order.
  const running = new Map<string, Promise<void>>();

  const start = (key: string, job: Job): Promise<void> => {
    if (waiting.get(key) !== job) return running.get(key) ?? Promise.resolve();
    timers.clear(job.timer);
    waiting.delete(key);
    const before = running.get(key) ?? Promise.resolve();
    const current = () => !waiting.has(key);
    const done = before.then(async () => {
      if (current()) job.onState?.("saving");
      try {
        await job.run();
        if (current()) job.onState?.("saved");
      } catch (e) {
        console.error(job.tag ?? "save", e);
        // A newer save of the key carries the newer text; this one is no longer needed.
        if (waiting.has(key)) return;
        job.onState?.("error");
        const retry: Job = { ...job, retryMs: Math.min(job.retryMs * 2, RETRY_MAX_MS), timer: undefined };
        retry.timer = timers.set(() => void start(key, retry), job.retryMs);
        waiting.set(key, retry);
      }
    });
    const tracked = done.finally(() => {
      if (running.get(key) === tracked) running.delete(key);
    });
    running.set(key, tracked);
    return tracked;
  };

  const flush = async (key: string): Promise<void> => {
    const job = waiting.get(key);
    if (job) await start(key, job);
    else await (running.get(key) ?? Promise.resolve());
  };

  return {
    schedule(key, request) {
      const old = waiting.get(key);
      if (old) timers.clear(old.timer);
      const job: Job = { ...request, timer: undefined, retryMs: RETRY_FIRST_MS };
      job.timer = timers.set(() => void start(key, job), request.delayMs);
      waiting.set(key, job);
      request.onState?.("idle");
    },
    flush,
    async flushAll() {
      const keys = new Set([...waiting.keys(), ...running.keys()]);
      await Promise.all([...keys].map(flush));
    },
    hasUnsaved: (key) => waiting.has(key) || running.has(key),
  };
}

// The page's one scheduler.
export const saveScheduler = createSaveScheduler();

// Stores every edit still waiting; the updater calls it before restarting the program.
export function flushPendingSaves(): Promise<void> {
  return saveScheduler.flushAll();
}
