// Loads one meeting for the detail view. What the computer holds is shown first; the
// backend is asked for what is missing at the same time, within a bounded wait, and when
// it brought something the meeting is read again. A reload keeps the shown record on
// screen until the new one is there.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../ipc";
import type { TranscriptChunk } from "./detailFormat";

import type { MeetingListItem } from "./meetingList";

export type ActionItem = { text: string; owner?: string | null; dueDate?: string | null };

export type MeetingDetail = {
  meeting: MeetingListItem;
  transcript: TranscriptChunk[];
  summaryText: string | null;
  actionItems: ActionItem[];
  themName: string | null;
  others: string[];
};

type Participants = { participants?: { name: string; self?: boolean | null }[]; themName?: string | null };

// How long the page waits for the backend before it stops listening for the answer.
export const HYDRATE_LIMIT_MS = 8000;

export type DetailLoader = {
  detail: MeetingDetail | null;
  // True until the meeting's first load has ended.
  loading: boolean;
  error: string | null;
  // Increases with every load that ended with a record.
  loadCount: number;
  reload: () => Promise<void>;
  patchMeeting: (fields: Partial<MeetingListItem>) => void;
};

export const FAILED_TO_LOAD = "Failed to load meeting.";
export const NOT_FOUND = "Meeting not found.";

async function readMeeting(meetingId: string): Promise<MeetingDetail | null> {
  const [meeting, transcript, summaryText, actionItems, participants] = await Promise.all([
    invoke<MeetingListItem | null>("get_meeting", { meetingId }),
    invoke<TranscriptChunk[]>("get_transcript_chunks", { meetingId }),
    invoke<string | null>("get_meeting_summary", { meetingId }),
    invoke<ActionItem[]>("list_action_items", { meetingId }),
    invoke<Participants>("get_meeting_participants", { meetingId }).catch((): Participants => ({})),
  ]);
  if (meeting === null) return null;
  return {
    meeting,
    transcript,
    summaryText,
    actionItems,
    themName: participants.themName ?? null,
    others: (participants.participants ?? []).filter((p) => p.self !== true).map((p) => p.name),
  };
}

export function useMeetingDetail(
  meetingId: string,
  hydrateLimitMs: number = HYDRATE_LIMIT_MS,
): DetailLoader {
  const [detail, setDetail] = useState<MeetingDetail | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [loadCount, setLoadCount] = useState(0);
  // Answers for an earlier meeting, or after the view closed, change nothing.
  const current = useRef(meetingId);
  const live = useRef(true);

  const load = useCallback(async (id: string) => {
    const stale = () => !live.current || current.current !== id;
    try {
      const next = await readMeeting(id);
      if (stale()) return;
      setDetail(next);
      setError(next === null ? NOT_FOUND : null);
      if (next) setLoadCount((n) => n + 1);
    } catch (e) {
      if (stale()) return;
      // The shown record stays: a failed reload does not take the page away.
      setError(typeof e === "string" && e !== "" ? e : FAILED_TO_LOAD);
    } finally {
      if (!stale()) setLoading(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    current.current = meetingId;
    setDetail(null);
    setError(null);
    setLoading(true);
    void load(meetingId);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const bound = new Promise<"late">((ok) => (timer = setTimeout(() => ok("late"), hydrateLimitMs)));
    Promise.race([invoke("hydrate_meeting", { meetingId }).then(() => "done" as const), bound]).then(
      (outcome) => {
        clearTimeout(timer);
        if (outcome === "done" && live.current && current.current === meetingId) void load(meetingId);
      },
      () => clearTimeout(timer),
    );
    return () => {
      live.current = false;
      clearTimeout(timer);
    };
  }, [meetingId, hydrateLimitMs, load]);

  const reload = useCallback(() => load(current.current), [load]);
  const patchMeeting = useCallback((fields: Partial<MeetingListItem>) => {
    setDetail((d) => (d ? { ...d, meeting: { ...d.meeting, ...fields } } : d));
  }, []);

  return { detail, loading, error, loadCount, reload, patchMeeting };
}
