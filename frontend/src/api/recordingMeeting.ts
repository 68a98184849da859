// The meeting this page records now, if any. The recording view sets it; the meeting menu
// reads it, since a meeting whose recording runs cannot go to the trash. A stored status
// of "recording" does not say that: a recording that ended abnormally leaves it behind.
import { useSyncExternalStore } from "react";

let current: string | null = null;
const listeners = new Set<() => void>();

export function setRecordingMeeting(meetingId: string | null): void {
  if (meetingId === current) return;
  current = meetingId;
  for (const listener of [...listeners]) listener();
}

export const recordingMeeting = (): string | null => current;

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
};

export function useRecordingMeeting(): string | null {
  return useSyncExternalStore(subscribe, recordingMeeting);
}
