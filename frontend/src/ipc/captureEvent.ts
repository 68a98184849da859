// A progress message of a recording, transcription or summary (`CaptureEvent`): its
// variant in `type` and, for most variants, an object of camelCase keys in `data`.
export type CaptureEvent = { type: string; data?: Record<string, unknown> };
