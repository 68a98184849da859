// The update controller the main shell owns: its state and the two things a user can ask.
// A silent check runs 10 s after the shell mounts and every 4 hours from the mount; a
// newer version is downloaded at once and then waits, as `ready`, for the user to install
// it and restart.
import { useEffect, useRef, useState } from "react";
import { buildSettings } from "../common/buildSettings";
import { appVersion, restart } from "../ipc/window";
import { flushBeforeRestart } from "./beforeRestart";
import { nativeUpdater, type NativeUpdater } from "./native";

export type UpdateState =
  | { status: "idle" | "checking" | "upToDate" | "checkError" }
  | { status: "refused"; reason: string }
  | { status: "downloading" | "ready" | "installing" | "installError" | "manual"; version: string };
// `manual`: a newer version exists, but this copy cannot replace its own program file
// (installed by a package manager, or in a folder it cannot write); the user downloads it.
// `refused`: the update server was reached but what it offered did not pass the checks
// (its signature, its size, an address that is not https); `reason` is the native text.

export type Updater = {
  state: UpdateState;
  currentVersion: string | null;
  checkNow: () => void;
  installAndRestart: () => void;
  // False when the build names no update manifest: nothing is checked.
  available: boolean;
};

export const FIRST_CHECK_MS = 10_000;
export const CHECK_EVERY_MS = 14_400_000;

// Text in the download's failure when the program cannot replace itself.
const NOT_REPLACEABLE = "not_replaceable";
// The first word of a check's or a download's failure that is the update's own fault,
// not the connection's.
const REFUSED = "update_refused: ";

export type ControllerDeps = {
  native: NativeUpdater;
  appVersion: () => Promise<string>;
  restart: () => Promise<void>;
  flushBeforeRestart: () => Promise<void>;
  isRecording: () => boolean;
};

type Downloaded = { rid: number; bytes: number; version: string; installed: boolean };

// The controller without React: the shell's hook drives it, tests drive it directly.
export class UpdateController {
  state: UpdateState = { status: "idle" };
  currentVersion: string | null = null;
  private downloaded: Downloaded | null = null;
  private inFlight = false;
  private installing = false;
  private manual = false;
  private timers: ReturnType<typeof setTimeout>[] = [];
  private stopped = false;
  private checks = false;

  constructor(
    private deps: ControllerDeps,
    private onChange: () => void,
  ) {}

  // Mount: asks the version and, when the build has an updater, schedules the silent checks.
  start(checks: boolean): void {
    this.checks = checks;
    this.deps.appVersion().then(
      (v) => {
        if (this.stopped || typeof v !== "string") return;
        this.currentVersion = v;
        this.onChange();
      },
      () => {}, // stays unset, shown as "…"
    );
    if (!checks) return;
    this.timers.push(setTimeout(() => void this.check(false), FIRST_CHECK_MS));
    this.timers.push(setInterval(() => void this.check(false), CHECK_EVERY_MS));
  }

  // Unmount: the timers end; a late answer changes nothing.
  stop(): void {
    this.stopped = true;
    for (const t of this.timers) {
      clearTimeout(t);
      clearInterval(t);
    }
    this.timers = [];
  }

  private set(state: UpdateState): void {
    if (this.stopped) return;
    this.state = state;
    this.onChange();
  }

  async check(byUser: boolean): Promise<void> {
    if (!this.checks || this.stopped || this.inFlight || this.downloaded || this.manual) return;
    this.inFlight = true;
    if (byUser) this.set({ status: "checking" });
    try {
      const update = await this.deps.native.check();
      if (!update) {
        if (byUser) this.set({ status: "upToDate" });
        return;
      }
      if (byUser) this.set({ status: "downloading", version: update.version });
      let bytes: number;
      try {
        bytes = await this.deps.native.download(update.rid);
      } catch (e) {
        if (String(e).includes(NOT_REPLACEABLE)) {
          this.manual = true;
          this.set({ status: "manual", version: update.version });
          return;
        }
        throw e;
      }
      if (this.stopped) return;
      this.downloaded = { rid: update.rid, bytes, version: update.version, installed: false };
      this.set({ status: "ready", version: update.version });
    } catch (e) {
      console.warn("[updater] check failed:", e);
      const text = String(e);
      if (!byUser) this.set({ status: "idle" });
      else if (text.startsWith(REFUSED)) this.set({ status: "refused", reason: text.slice(REFUSED.length) });
      else this.set({ status: "checkError" });
    } finally {
      this.inFlight = false;
    }
  }

  // Installs the downloaded version and restarts. Also after a failed install: the
  // package stays downloaded, and a refusal (a transcript or summary under way) passes.
  async installAndRestart(): Promise<void> {
    const d = this.downloaded;
    if (!d || this.installing || this.deps.isRecording()) return;
    this.installing = true;
    this.set({ status: "installing", version: d.version });
    try {
      if (!d.installed) {
        await this.deps.native.install(d.rid, d.bytes);
        d.installed = true;
      }
      // Edits waiting for their save timer are written before the page goes away.
      await this.deps.flushBeforeRestart().catch((e) => console.error("[updater] saving before restart:", e));
      await this.deps.restart();
    } catch (e) {
      console.error("[updater] install failed:", e);
      this.set({ status: "installError", version: d.version });
    } finally {
      this.installing = false;
    }
  }
}

export function useUpdater(recording: boolean): Updater {
  const available = buildSettings().updateEndpoint !== "";
  const recordingRef = useRef(recording);
  recordingRef.current = recording;
  const [snapshot, setSnapshot] = useState<Pick<Updater, "state" | "currentVersion">>({
    state: { status: "idle" },
    currentVersion: null,
  });
  const controllerRef = useRef<UpdateController | null>(null);

  useEffect(() => {
    // A fresh controller per mount: a sign-in after a sign-out starts again from `idle`.
    const c: UpdateController = new UpdateController(
      { native: nativeUpdater, appVersion, restart, flushBeforeRestart, isRecording: () => recordingRef.current },
      () => setSnapshot({ state: c.state, currentVersion: c.currentVersion }),
    );
    controllerRef.current = c;
    c.start(available);
    return () => {
      c.stop();
      controllerRef.current = null;
    };
  }, [available]);

  return {
    ...snapshot,
    checkNow: () => void controllerRef.current?.check(true),
    installAndRestart: () => void controllerRef.current?.installAndRestart(),
    available,
  };
}
