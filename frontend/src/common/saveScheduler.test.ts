import { describe, expect, it, vi } from "vitest";
import { createSaveScheduler, RETRY_FIRST_MS, type SaveState, type SaveTimers } from "./saveScheduler";

// Timers that run only when the test says so.
function manualTimers() {
  let now = 0;
  const pending = new Map<number, { at: number; fn: () => void }>();
  let next = 1;
  const timers: SaveTimers = {
    set(fn, ms) {
      pending.set(next, { at: now + ms, fn });
      return next++;
    },
    clear: (h) => void pending.delete(h as number),
  };
  const advance = async (ms: number) => {
    now += ms;
    for (const [id, t] of [...pending].sort((a, b) => a[1].at - b[1].at)) {
      if (t.at > now || !pending.has(id)) continue;
      pending.delete(id);
      t.fn();
    }
    await settle();
  };
  return { timers, advance, count: () => pending.size };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

// A store that records what it was sent and can be told to fail.
function store() {
  const saved: string[] = [];
  let failing = false;
  return {
    saved,
    fail: (f: boolean) => (failing = f),
    save: (text: string) => async () => {
      if (failing) throw "database is locked";
      saved.push(text);
    },
  };
}

describe("save scheduler", () => {
  it("saves the last text once after the quiet time", async () => {
    const t = manualTimers();
    const s = createSaveScheduler(t.timers);
    const db = store();
    s.schedule("notes:m1", { delayMs: 600, run: db.save("a") });
    await t.advance(400);
    s.schedule("notes:m1", { delayMs: 600, run: db.save("ab") });
    await t.advance(400);
    expect(db.saved).toEqual([]);
    await t.advance(200);
    expect(db.saved).toEqual(["ab"]);
    expect(s.hasUnsaved("notes:m1")).toBe(false);
  });

  it("flushes a waiting save at once with the meeting and text it captured (close, switch)", async () => {
    const t = manualTimers();
    const s = createSaveScheduler(t.timers);
    const calls: [string, string][] = [];
    const save = (meeting: string, text: string) => () => {
      calls.push([meeting, text]);
      return Promise.resolve();
    };
    s.schedule("notes:m1", { delayMs: 600, run: save("m1", "typed in m1") });
    s.schedule("summary:m1", { delayMs: 800, run: save("m1", "summary edit") });
    // The view closes or another meeting opens: nothing is cancelled.
    await s.flush("notes:m1");
    s.schedule("notes:m2", { delayMs: 600, run: save("m2", "typed in m2") });
    await s.flushAll();
    expect(calls).toEqual([
      ["m1", "typed in m1"],
      ["m1", "summary edit"],
      ["m2", "typed in m2"],
    ]);
    // Flushed timers do not fire a second save.
    await t.advance(1000);
    expect(calls).toHaveLength(3);
    expect(t.count()).toBe(0);
  });

  it("retries a failed save on its own until it is stored", async () => {
    const t = manualTimers();
    const s = createSaveScheduler(t.timers);
    const db = store();
    const states: SaveState[] = [];
    vi.spyOn(console, "error").mockImplementation(() => {});
    db.fail(true);
    s.schedule("notes:m1", { delayMs: 600, run: db.save("text"), onState: (x) => states.push(x), tag: "save notes" });
    await t.advance(600);
    expect(states).toEqual(["idle", "saving", "error"]);
    expect(s.hasUnsaved("notes:m1")).toBe(true);
    await t.advance(RETRY_FIRST_MS);
    expect(db.saved).toEqual([]);
    db.fail(false);
    // The pause doubles after each failure.
    await t.advance(RETRY_FIRST_MS);
    expect(db.saved).toEqual([]);
    await t.advance(RETRY_FIRST_MS);
    expect(db.saved).toEqual(["text"]);
    expect(states.slice(-2)).toEqual(["saving", "saved"]);
    expect(s.hasUnsaved("notes:m1")).toBe(false);
    expect(console.error).toHaveBeenCalledWith("save notes", "database is locked");
  });

  it("a newer text replaces a failed one; a flush tries a failed save again", async () => {
    const t = manualTimers();
    const s = createSaveScheduler(t.timers);
    const db = store();
    vi.spyOn(console, "error").mockImplementation(() => {});
    db.fail(true);
    s.schedule("notes:m1", { delayMs: 600, run: db.save("old") });
    await t.advance(600);
    s.schedule("notes:m1", { delayMs: 600, run: db.save("new") });
    db.fail(false);
    await s.flushAll();
    expect(db.saved).toEqual(["new"]);
    await t.advance(RETRY_MAX);
    expect(db.saved).toEqual(["new"]);
  });

  it("saves of one key run in order, never side by side", async () => {
    const t = manualTimers();
    const s = createSaveScheduler(t.timers);
    const log: string[] = [];
    let release: () => void = () => {};
    const slow = () =>
      new Promise<void>((ok) => {
        log.push("slow start");
        release = () => {
          log.push("slow end");
          ok();
        };
      });
    s.schedule("notes:m1", { delayMs: 600, run: slow });
    await t.advance(600);
    s.schedule("notes:m1", { delayMs: 600, run: async () => void log.push("second") });
    const flushed = s.flushAll();
    await settle();
    expect(log).toEqual(["slow start"]);
    expect(s.hasUnsaved("notes:m1")).toBe(true);
    release();
    await flushed;
    expect(log).toEqual(["slow start", "slow end", "second"]);
  });
});

const RETRY_MAX = 120000;
