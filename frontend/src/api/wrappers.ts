// The application's wrappers around a few commands. Each page has its own instance
// (each window runs its own page), so what they keep lasts for the life of the page.

import type { CaptureEvent } from "../ipc/captureEvent";
import { Channel } from "../ipc/channel";
import { invoke as bridgeInvoke } from "../ipc/invoke";
import { analytics as pageAnalytics } from "../analytics";

export type FeatureFlags = { byokEnabled: boolean };

export type RecordingHandle = { meetingId: string; channel: Channel<CaptureEvent> };

export interface AppApi {
  // "windows" on this program; "macos" when the question failed. Asked once per page,
  // unless the page was given the answer with its globals.
  hostPlatform(): Promise<string>;
  // The feature flags; kept after the first success, shared while a request is out.
  loadFeatureFlags(): Promise<FeatureFlags>;
  // The flags kept from an earlier success, or null (a view then starts from
  // byokEnabled false, marked as loading).
  keptFeatureFlags(): FeatureFlags | null;
  startRecording(onMessage: (event: CaptureEvent) => void, folderId?: string | null): Promise<RecordingHandle>;
  stopRecording(): Promise<null>;
  pauseRecording(): Promise<null>;
  resumeRecording(): Promise<null>;
}

export type AppApiDeps = {
  invoke?: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  // Sees every progress message of a recording before the recording view does.
  analytics?: (event: CaptureEvent) => void;
};

export function createAppApi(deps: AppApiDeps = {}): AppApi {
  const invoke = deps.invoke ?? bridgeInvoke;
  const analytics = deps.analytics ?? ((event: CaptureEvent) => pageAnalytics.mapProgress(event));

  let platform: Promise<string> | undefined;
  let flags: FeatureFlags | null = null;
  let flagsInFlight: Promise<FeatureFlags> | undefined;

  return {
    hostPlatform() {
      const given = window.__ORVANE__?.platform;
      platform ??= typeof given === "string" ? Promise.resolve(given) : invoke<string>("host_platform").catch(() => "macos");
      return platform;
    },

    loadFeatureFlags() {
      if (flags) return Promise.resolve(flags);
      if (flagsInFlight) return flagsInFlight;
      const request = invoke<{ byok_enabled?: unknown } | null>("get_feature_flags").then(
        (result) => {
          flags = { byokEnabled: Boolean(result?.byok_enabled) };
          return flags;
        },
        () => ({ byokEnabled: false }),
      );
      flagsInFlight = request.finally(() => {
        flagsInFlight = undefined;
      });
      return flagsInFlight;
    },

    keptFeatureFlags() {
      return flags;
    },

    // The channel exists, with its handler, before start_meeting is sent: the native side
    // reports on it while the command is still running.
    async startRecording(onMessage, folderId = null) {
      const channel = new Channel<CaptureEvent>((event) => {
        try {
          analytics(event);
        } catch (e) {
          console.error("analytics mapping failed:", e);
        }
        onMessage(event);
      });
      const meetingId = await invoke<string>("start_meeting", { onCapture: channel, folderId });
      return { meetingId, channel };
    },

    stopRecording: () => invoke("stop_meeting").then(() => null),
    pauseRecording: () => invoke("pause_meeting").then(() => null),
    resumeRecording: () => invoke("resume_meeting").then(() => null),
  };
}

const api = createAppApi();

export const hostPlatform = () => api.hostPlatform();
export const loadFeatureFlags = () => api.loadFeatureFlags();
export const keptFeatureFlags = () => api.keptFeatureFlags();
export const startRecording = (onMessage: (event: CaptureEvent) => void, folderId?: string | null) =>
  api.startRecording(onMessage, folderId);
export const stopRecording = () => api.stopRecording();
export const pauseRecording = () => api.pauseRecording();
export const resumeRecording = () => api.resumeRecording();
