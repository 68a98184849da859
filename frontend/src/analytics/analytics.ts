// Usage events. One layer per page, started once by the main page ("main") and by the
// meeting-detected popup ("detect"); the recording pill never starts it, so nothing is
// sent from there. Every call before the start does nothing, and no call ever fails a
// user action.
import type { CaptureEvent } from "../ipc/captureEvent";

export type Properties = Record<string, unknown>;

// What the layer needs of the analytics client (posthog-js in the program).
export type AnalyticsClient = {
  init(key: string, host: string): void;
  register(properties: Properties): void;
  capture(event: string, properties?: Properties): void;
  identify(userId: string, properties?: Properties): void;
  reset(): void;
};

// The platform every event names: the one this program runs on.
export const PLATFORM = "linux";

export type Analytics = {
  start(windowName: "main" | "detect"): void;
  capture(event: string, properties?: Properties): void;
  identify(userId: string, email?: string | null): void;
  reset(): void;
  // A new anonymous identity for the next user of this page, as reset gives, with the
  // page's super-properties kept: the page stays the one it started as.
  resetIdentity(): void;
  mapProgress(event: CaptureEvent): void;
  started(): boolean;
};

export type AnalyticsDeps = {
  client: () => AnalyticsClient | null; // null where no project key is set: analytics off
  settings: () => { key: string; host: string };
  appVersion: () => Promise<string>;
};

// Halves round up: 90.4 s gives 90, 90.5 s gives 91.
const wholeSeconds = (ms: number) => Math.floor(ms / 1000 + 0.5);

// The usage event of one progress message, or null when it sends none.
export function progressEvent(event: CaptureEvent): [string, Properties | undefined] | null {
  const data = (event.data ?? {}) as Record<string, unknown>;
  switch (event.type) {
    case "Stopped":
      return ["recording_stopped", { duration_s: wholeSeconds(Number(data.durationMs ?? 0)) }];
    case "InactivityAutoStop":
      return ["recording_auto_stopped", { reason: "silence" }];
    case "CallEnded":
      return ["recording_auto_stopped", { reason: "call_ended", app: data.app }];
    case "Paused":
      return ["recording_paused", undefined];
    case "Resumed":
      return ["recording_resumed", undefined];
    case "SystemAudioDenied":
      return ["system_audio_denied", undefined];
    case "TranscriptReady":
      return ["transcript_ready", undefined];
    case "TranscriptError":
      return ["transcript_failed", undefined];
    case "SummaryReady":
      return ["summary_generated", undefined];
    case "SummaryError":
      return ["summary_failed", { recoverable: data.recoverable }];
    case "CaptureError":
      return ["capture_error", { code: data.code }];
    default:
      return null;
  }
}

export function createAnalytics(deps: AnalyticsDeps): Analytics {
  let client: AnalyticsClient | null = null;
  // What start registered, for resetIdentity to register again.
  const registered: Properties = {};
  // Calls made while the program's version is still being asked for wait for it, in
  // their order, so that no event leaves without its super-properties.
  let waiting: ((c: AnalyticsClient) => void)[] | null = null;
  const guarded = (f: (c: AnalyticsClient) => void) => {
    if (!client) return;
    try {
      f(client);
    } catch (e) {
      console.error("analytics:", e);
    }
  };
  const send = (f: (c: AnalyticsClient) => void) => {
    if (!client) return;
    if (waiting) waiting.push(f);
    else guarded(f);
  };
  const release = () => {
    const queued = waiting ?? [];
    waiting = null;
    for (const f of queued) guarded(f);
  };
  const layer: Analytics = {
    start(windowName) {
      if (client) return;
      const made = deps.client();
      if (!made) return;
      const { key, host } = deps.settings();
      try {
        made.init(key, host);
      } catch (e) {
        console.error("analytics:", e);
        return;
      }
      client = made;
      Object.assign(registered, { window: windowName, platform: PLATFORM });
      guarded((c) => c.register({ window: windowName, platform: PLATFORM }));
      waiting = [];
      deps.appVersion().then(
        (version) => {
          registered.app_version = version;
          guarded((c) => c.register({ app_version: version }));
          release();
        },
        release,
      );
    },
    capture: (event, properties) => send((c) => c.capture(event, properties)),
    identify: (userId, email) => send((c) => c.identify(userId, email ? { email } : undefined)),
    reset: () => send((c) => c.reset()),
    resetIdentity: () =>
      send((c) => {
        c.reset();
        c.register({ ...registered });
      }),
    mapProgress(event) {
      const mapped = progressEvent(event);
      if (mapped) layer.capture(mapped[0], mapped[1]);
    },
    started: () => client !== null,
  };
  return layer;
}
