// What the recording view shows, and how each progress message of the meeting changes it.
// The side effects of a message (pill events, the hand-over) stay in the view, and the
// levels go to the view's LevelStore.
import type { CaptureEvent } from "../ipc";

export type AppState = "idle" | "recording" | "processing";
export type Progress = { done: number; total: number };
export type ModelDownload = { percent: number; downloadedBytes: number; totalBytes: number };
// A capture problem told by CaptureError: its code and the text the error box showed.
export type CaptureLoss = { code: number; message: string };

export type RecordingScreenState = {
  appState: AppState;
  error: string | null;
  download: ModelDownload | null;
  modelReady: boolean;
  inactivityMs: number | null;
  systemAudioDenied: boolean;
  paused: boolean;
  progress: Progress | null;
  localProgress: Progress | null;
  // TranscriptError came: no transcription runs any more, and the processing screen keeps
  // the error in view and offers the way back. Nothing else ends the processing screen
  // early: a refused stop does not mean the transcript is not coming.
  transcriptFailed: boolean;
  // The capture problems told during this recording and not taken back, the latest last.
  // A track recorded again (CaptureRecovered) takes back the one with its code.
  captureLosses: CaptureLoss[];
  // A short line that a lost track is recorded again, shown while the error box is empty.
  notice: string | null;
  // The failed transcription left the recording on disk for the next start (the
  // message's `kept`).
  transcriptKept: boolean;
};

export const initialScreenState: RecordingScreenState = {
  appState: "idle",
  error: null,
  download: null,
  modelReady: false,
  inactivityMs: null,
  systemAudioDenied: false,
  paused: false,
  progress: null,
  localProgress: null,
  transcriptFailed: false,
  captureLosses: [],
  notice: null,
  transcriptKept: false,
};

// A level written as null (not finite on the native side) or missing counts as silence.
export const level = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function applyMessage(s: RecordingScreenState, event: CaptureEvent): RecordingScreenState {
  const d = event.data ?? {};
  switch (event.type) {
    case "Stopped":
      return { ...s, inactivityMs: null };
    case "SystemAudioDenied":
      return { ...s, systemAudioDenied: true };
    case "Paused":
      return { ...s, paused: true };
    case "Resumed":
      return { ...s, paused: false };
    case "InactivityWarning":
      return { ...s, inactivityMs: count(d.silentMs) };
    case "InactivityAutoStop":
      return { ...s, inactivityMs: null };
    case "CaptureError": {
      const loss = { code: count(d.code), message: String(d.message ?? "") };
      const others = s.captureLosses.filter((l) => l.code !== loss.code);
      return { ...s, error: loss.message, captureLosses: [...others, loss], notice: null };
    }
    case "CaptureRecovered":
      return recovered(s, count(d.code), String(d.message ?? ""));
    case "TranscriptProcessing":
      return {
        ...leaveRecording(s),
        appState: "processing",
        progress: null,
        localProgress: null,
      };
    case "TranscriptProgress":
      return { ...s, progress: { done: count(d.done), total: count(d.total) } };
    case "TranscriptLocalProgress":
      return { ...s, localProgress: { done: count(d.done), total: count(d.total) } };
    case "TranscriptError":
      return { ...s, error: String(d.message ?? ""), transcriptFailed: true, transcriptKept: d.kept === true };
    case "ModelDownloadProgress":
      return {
        ...s,
        download: {
          percent: count(d.percent),
          downloadedBytes: count(d.downloadedBytes),
          totalBytes: count(d.totalBytes),
        },
      };
    case "ModelReady":
      return { ...s, download: null, modelReady: true };
    default:
      return s;
  }
}

// The code of the CaptureError that tells of no sound from the computer's output.
export const NO_SYSTEM_AUDIO_CODE = -3805;

// The error box's text. The silent output is told in the page's language, with the seconds
// that the native text gives; every other text is shown as it came.
export function shownError(s: RecordingScreenState, t: (key: string, values?: Record<string, string>) => string): string | null {
  const loss = s.captureLosses.find((l) => l.message === s.error);
  if (loss?.code !== NO_SYSTEM_AUDIO_CODE) return s.error;
  const seconds = /\b(\d+) s\b/.exec(loss.message)?.[1];
  return seconds === undefined ? s.error : t("activeMeeting.noSystemAudio", { seconds });
}

// A track is recorded again: its loss is taken back. When the error box shows that loss, it
// shows the latest loss still standing instead, or, with none, gives way to the notice.
// Any other text in the box (a refused stop, say) stays.
function recovered(s: RecordingScreenState, code: number, message: string): RecordingScreenState {
  const gone = s.captureLosses.find((l) => l.code === code);
  if (!gone) return s;
  const captureLosses = s.captureLosses.filter((l) => l !== gone);
  if (s.error !== gone.message) return { ...s, captureLosses };
  const standing = captureLosses.at(-1);
  if (standing) return { ...s, captureLosses, error: standing.message };
  return { ...s, captureLosses, error: null, notice: message };
}

// Leaving "recording" ends the pause bookkeeping that the screen shows.
function leaveRecording(s: RecordingScreenState): RecordingScreenState {
  return { ...s, paused: false };
}

// What a new start clears.
export function beforeStart(s: RecordingScreenState): RecordingScreenState {
  return {
    ...s,
    error: null,
    download: null,
    inactivityMs: null,
    progress: null,
    localProgress: null,
    modelReady: false,
    transcriptFailed: false,
    captureLosses: [],
    notice: null,
    transcriptKept: false,
  };
}

// The stop's answer. A refusal shows on the live screen while the recording goes on; once
// processing has begun the transcription's own messages decide what the screen shows.
export function stopAnswered(s: RecordingScreenState, error: string | null): RecordingScreenState {
  if (error === null) return { ...s, error: s.transcriptFailed ? s.error : null };
  return { ...s, error };
}

// The fraction of the processing bar: the local progress first, then the cloud one.
export function processingFraction(s: RecordingScreenState): number | null {
  if (s.localProgress && s.localProgress.total > 0) return Math.min(1, s.localProgress.done / s.localProgress.total);
  if (s.progress && s.progress.total > 0) return Math.min(1, s.progress.done / s.progress.total);
  return null;
}

// Recording time without pauses, kept by the view's own clock.
export type Timing = { startedAt: number; pausedTotal: number; pauseStart: number | null };

export const startTiming = (now: number): Timing => ({ startedAt: now, pausedTotal: 0, pauseStart: null });

// A second Paused keeps the first pause start.
export const pauseTiming = (t: Timing, now: number): Timing => (t.pauseStart === null ? { ...t, pauseStart: now } : t);

// A Resumed without a pause start leaves the total as it is.
export const resumeTiming = (t: Timing, now: number): Timing =>
  t.pauseStart === null ? t : { ...t, pausedTotal: t.pausedTotal + (now - t.pauseStart), pauseStart: null };

export const elapsedSeconds = (t: Timing, now: number): number =>
  Math.max(0, Math.floor(((t.pauseStart ?? now) - t.startedAt - t.pausedTotal) / 1000));

// The payload of "pill-state".
export const pillState = (t: Timing) => ({ startedAt: t.startedAt, pausedMs: t.pausedTotal, pausedAt: t.pauseStart });
