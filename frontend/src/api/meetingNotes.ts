// A meeting's notes have one source on the page. The live recording screen and the meeting
// detail view can both edit the notes of the meeting being recorded; each saves through
// here, so the other view is told the new text and builds on it instead of writing its
// own older copy over it later.
import { invoke } from "../ipc";
import { saveScheduler, type SaveState } from "../common/saveScheduler";

export const notesKey = (meetingId: string) => `notes:${meetingId}`;

export type NotesListener = (meetingId: string, text: string) => void;

const typed = new Map<string, string>();
const listeners = new Set<NotesListener>();

// The text last typed for the meeting on this page while it is not stored yet, else
// undefined (what the program stores is then the latest).
export function unsavedNotes(meetingId: string): string | undefined {
  return saveScheduler.hasUnsaved(notesKey(meetingId)) ? typed.get(meetingId) : undefined;
}

// Hears every text typed for any meeting, from whichever view; returns the unsubscribe.
export function onNotesTyped(listener: NotesListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

// Takes a newly typed text: tells the other views, and stores it after `delayMs` unless a
// newer text of the same meeting comes first.
export function saveNotes(
  meetingId: string,
  text: string,
  delayMs: number,
  onState?: (state: SaveState) => void,
): void {
  typed.set(meetingId, text);
  for (const listener of [...listeners]) listener(meetingId, text);
  saveScheduler.schedule(notesKey(meetingId), {
    delayMs,
    tag: "save notes",
    run: () => invoke("update_meeting_notes", { meetingId, notes: text }).then(() => {}),
    onState,
  });
}
