// The summary and notes a user edits in the detail view: their buffers, their background
// saves and the save state each shows. Leaving a meeting stores what was typed in it.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../ipc";
import { notesKey, onNotesTyped, saveNotes, unsavedNotes } from "../../api/meetingNotes";
import { saveScheduler, type SaveState } from "../../common/saveScheduler";
import type { MeetingDetail } from "../useMeetingDetail";

export const SUMMARY_SAVE_MS = 800;
export const NOTES_SAVE_MS = 600;
export const SAVED_SHOWN_MS = 1500;

export const summaryKey = (meetingId: string) => `summary:${meetingId}`;

export type DraftKind = "summary" | "notes";

export type DraftSaves = {
  summaryBuffer: string;
  notesBuffer: string;
  summarySave: SaveState;
  notesSave: SaveState;
  // Takes a typed text into its buffer and stores it after a pause.
  edit: (kind: DraftKind, text: string) => void;
  // A summary that arrived replaces the summary buffer unless the user's edit is unsaved.
  takeSummary: (text: unknown) => void;
};

export function useDraftSaves(
  meetingId: string,
  detail: MeetingDetail | null,
  loadCount: number,
  mine: (id: string) => boolean,
): DraftSaves {
  const [summaryBuffer, setSummaryBuffer] = useState("");
  const [notesBuffer, setNotesBuffer] = useState("");
  const [summarySave, setSummarySave] = useState<SaveState>("idle");
  const [notesSave, setNotesSave] = useState<SaveState>("idle");
  const savedTimers = useRef<Record<DraftKind, ReturnType<typeof setTimeout> | undefined>>({
    summary: undefined,
    notes: undefined,
  });

  useEffect(() => {
    setSummarySave("idle");
    setNotesSave("idle");
    return () => {
      clearTimeout(savedTimers.current.summary);
      clearTimeout(savedTimers.current.notes);
      void saveScheduler.flush(summaryKey(meetingId));
      void saveScheduler.flush(notesKey(meetingId));
    };
  }, [meetingId]);

  // Every load refills the buffers that hold nothing unsaved, so a summary that arrived or
  // was fetched shows, and what the user typed and not yet stored stays.
  useEffect(() => {
    if (!detail) return;
    if (!saveScheduler.hasUnsaved(summaryKey(meetingId))) setSummaryBuffer(detail.summaryText ?? "");
    setNotesBuffer(unsavedNotes(meetingId) ?? detail.meeting.notes ?? "");
  }, [loadCount]);

  // Notes typed for this meeting in another view (the live recording screen) show here.
  useEffect(() => onNotesTyped((id, text) => id === meetingId && setNotesBuffer(text)), [meetingId]);

  const takeSummary = useCallback(
    (text: unknown) => {
      if (typeof text === "string" && !saveScheduler.hasUnsaved(summaryKey(meetingId))) setSummaryBuffer(text);
    },
    [meetingId],
  );

  const scheduleSave = (kind: DraftKind, text: string) => {
    const id = meetingId;
    const setState = kind === "summary" ? setSummarySave : setNotesSave;
    clearTimeout(savedTimers.current[kind]);
    const onState = (state: SaveState) => {
      if (!mine(id)) return;
      setState(state);
      if (state === "saved") {
        clearTimeout(savedTimers.current[kind]);
        savedTimers.current[kind] = setTimeout(() => mine(id) && setState("idle"), SAVED_SHOWN_MS);
      }
    };
    if (kind === "notes") {
      saveNotes(id, text, NOTES_SAVE_MS, onState);
      return;
    }
    saveScheduler.schedule(summaryKey(id), {
      delayMs: SUMMARY_SAVE_MS,
      tag: "save summary",
      run: () => invoke("update_summary_text", { meetingId: id, text }),
      onState,
    });
  };

  const edit = (kind: DraftKind, text: string) => {
    (kind === "summary" ? setSummaryBuffer : setNotesBuffer)(text);
    scheduleSave(kind, text);
  };

  return { summaryBuffer, notesBuffer, summarySave, notesSave, edit, takeSummary };
}
