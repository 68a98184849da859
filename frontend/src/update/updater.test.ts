import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CHECK_EVERY_MS, FIRST_CHECK_MS, UpdateController, type ControllerDeps } from "./updater";
import type { FoundUpdate } from "./native";

// A promise the test settles by hand.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const update: FoundUpdate = { rid: 7, version: "0.1.29" };

let calls: string[];
let recording: boolean;
let deps: ControllerDeps;
let seen: string[];
let c: UpdateController;
// Records each status once, when it changes.
const changed = () => {
  if (seen[seen.length - 1] !== c.state.status) seen.push(c.state.status);
};

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  recording = false;
  seen = [];
  deps = {
    native: {
      check: vi.fn(async () => null),
      download: vi.fn(async () => 11),
      install: vi.fn(async () => {
        calls.push("install");
      }),
    },
    appVersion: vi.fn(async () => "0.1.28"),
    restart: vi.fn(async () => {
      calls.push("restart");
    }),
    flushBeforeRestart: vi.fn(async () => {
      calls.push("flush");
    }),
    isRecording: () => recording,
  };
  c = new UpdateController(deps, () => changed());
});
afterEach(() => {
  c.stop();
  vi.useRealTimers();
});

describe("timing", () => {
  it("checks silently 10 s after mount, then every 4 hours from the mount, until unmounted", async () => {
    c.start(true);
    await flush();
    expect(c.currentVersion).toBe("0.1.28");
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS - 1);
    expect(deps.native.check).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(deps.native.check).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS - FIRST_CHECK_MS);
    expect(deps.native.check).toHaveBeenCalledTimes(2);
    c.stop();
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS * 2);
    expect(deps.native.check).toHaveBeenCalledTimes(2);
  });

  it("never checks in a build without an updater, but still knows its version", async () => {
    c.start(false);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    await c.check(true);
    expect(deps.native.check).not.toHaveBeenCalled();
    expect(c.currentVersion).toBe("0.1.28");
  });

  it("leaves the version unset when the shell cannot tell it", async () => {
    deps.appVersion = vi.fn(async () => Promise.reject("no"));
    c.start(true);
    await flush();
    expect(c.currentVersion).toBeNull();
  });
});

describe("checks", () => {
  beforeEach(() => c.start(true));

  it("silent: nothing newer or a failure changes nothing visible; a failure is logged", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await c.check(false);
    expect(c.state).toEqual({ status: "idle" });
    deps.native.check = vi.fn(async () => Promise.reject("offline"));
    await c.check(false);
    expect(c.state).toEqual({ status: "idle" });
    expect(warn).toHaveBeenCalledWith("[updater] check failed:", "offline");
  });

  it("silent: a newer version is downloaded and becomes ready without showing progress", async () => {
    deps.native.check = vi.fn(async () => update);
    await c.check(false);
    expect(deps.native.download).toHaveBeenCalledWith(7);
    expect(seen.filter((s) => s !== "idle")).toEqual(["ready"]);
    expect(c.state).toEqual({ status: "ready", version: "0.1.29" });
  });

  it("by the user: checking, then up to date, downloading and ready, or the error", async () => {
    const cases: Array<[string, () => void, string[]]> = [
      ["none newer", () => {}, ["checking", "upToDate"]],
      ["newer", () => (deps.native.check = vi.fn(async () => update)), ["checking", "downloading", "ready"]],
      [
        "download fails",
        () => {
          deps.native.check = vi.fn(async () => update);
          deps.native.download = vi.fn(async () => Promise.reject("the package's signature does not verify"));
        },
        ["checking", "downloading", "checkError"],
      ],
      [
        "download refused",
        () => {
          deps.native.check = vi.fn(async () => update);
          deps.native.download = vi.fn(async () => Promise.reject("update_refused: the package's signature does not verify"));
        },
        ["checking", "downloading", "refused"],
      ],
      [
        "check refused",
        () => (deps.native.check = vi.fn(async () => Promise.reject("update_refused: the update manifest names no valid version"))),
        ["checking", "refused"],
      ],
    ];
    vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const [name, arrange, states] of cases) {
      c.stop();
      seen = [];
      arrange();
      c = new UpdateController(deps, () => changed());
      c.start(true);
      await c.check(true);
      expect(seen.filter((s) => s !== "idle"), name).toEqual(states);
    }
    // The reason is the native text after its mark.
    expect(c.state).toEqual({ status: "refused", reason: "the update manifest names no valid version" });
  });

  it("runs one check at a time: a user's check during a silent one is ignored", async () => {
    const pending = deferred<FoundUpdate | null>();
    deps.native.check = vi.fn(() => pending.promise);
    const silent = c.check(false);
    await c.check(true);
    expect(deps.native.check).toHaveBeenCalledTimes(1);
    expect(c.state).toEqual({ status: "idle" });
    pending.resolve(null);
    await silent;
  });

  it("checks no more once an update is downloaded", async () => {
    deps.native.check = vi.fn(async () => update);
    await c.check(false);
    await c.check(true);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    expect(deps.native.check).toHaveBeenCalledTimes(1);
    expect(c.state.status).toBe("ready");
  });

  it("a copy that cannot replace itself shows the manual download, also after a silent check", async () => {
    deps.native.check = vi.fn(async () => update);
    deps.native.download = vi.fn(async () => Promise.reject("not_replaceable: installed by the system's package manager"));
    await c.check(false);
    expect(c.state).toEqual({ status: "manual", version: "0.1.29" });
    await c.check(true);
    expect(deps.native.check).toHaveBeenCalledTimes(1);
  });

  it("an answer arriving after unmount changes nothing", async () => {
    const pending = deferred<FoundUpdate | null>();
    deps.native.check = vi.fn(() => pending.promise);
    const running = c.check(true);
    c.stop();
    seen = [];
    pending.resolve(update);
    await running;
    expect(seen).toEqual([]);
  });
});

describe("install and restart", () => {
  beforeEach(async () => {
    c.start(true);
    deps.native.check = vi.fn(async () => update);
    await c.check(false);
    seen = [];
  });

  it("installs, saves pending edits, then restarts", async () => {
    await c.installAndRestart();
    expect(deps.native.install).toHaveBeenCalledWith(7, 11);
    expect(calls).toEqual(["install", "flush", "restart"]);
    expect(seen).toEqual(["installing"]);
  });

  it("does nothing while a meeting records; one call after it ends installs", async () => {
    recording = true;
    await c.installAndRestart();
    expect(deps.native.install).not.toHaveBeenCalled();
    expect(c.state.status).toBe("ready");
    recording = false;
    await c.installAndRestart();
    expect(calls).toEqual(["install", "flush", "restart"]);
  });

  it("a failed install shows the error and can be tried again", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    deps.native.install = vi
      .fn()
      .mockRejectedValueOnce("Cannot install the update while a summary is being made")
      .mockImplementation(async () => {
        calls.push("install");
      });
    await c.installAndRestart();
    expect(c.state).toEqual({ status: "installError", version: "0.1.29" });
    expect(error).toHaveBeenCalledWith("[updater] install failed:", "Cannot install the update while a summary is being made");
    expect(deps.restart).not.toHaveBeenCalled();
    await c.installAndRestart();
    expect(calls).toEqual(["install", "flush", "restart"]);
  });

  it("after a failed restart another try restarts without installing twice", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    deps.restart = vi.fn().mockRejectedValueOnce("restart failed").mockResolvedValue(undefined);
    await c.installAndRestart();
    expect(c.state.status).toBe("installError");
    await c.installAndRestart();
    expect(deps.native.install).toHaveBeenCalledTimes(1);
    expect(deps.restart).toHaveBeenCalledTimes(2);
  });

  it("a failing save before the restart does not stop the update", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    deps.flushBeforeRestart = vi.fn(async () => Promise.reject("disk full"));
    await c.installAndRestart();
    expect(deps.restart).toHaveBeenCalledTimes(1);
  });
});
