// Loads one meeting for the detail view. What the computer holds is shown first; the
// backend is asked for what is missing at the same time, within a bounded wait, and when
// it brought something the meeting is read again. When the backend could not be asked
// (offline, a failed or late answer) the loader says so, so that an empty pane is not
// taken for a meeting without content; `retry` asks again. A reload keeps the shown
// record on screen until the new one is there.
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

// The answer that the backend has nothing for this meeting (one not synced yet): the
// panes' empty texts are true then. Every other failure left the meeting unloaded.
export function hydrationReachedBackend(error: unknown): boolean {
  return typeof error === "string" && /not_found|invalid meeting id/.test(error);
}

export type DetailLoader = {
  detail: MeetingDetail | null;
  // The backend's part of the meeting could not be had this time.
  unreached: boolean;
  // The backend is being asked.
  asking: boolean;
  retry: () => void;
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
  const [unreached, setUnreached] = useState(false);
  const [asking, setAsking] = useState(true);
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

  // Asks the backend for what this computer lacks, and reads the meeting again after it.
  // Only the latest question's answer counts.
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const round = useRef(0);
  const hydrate = useCallback(
    (id: string) => {
      const mine = ++round.current;
      const stale = () => !live.current || current.current !== id || round.current !== mine;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const bound = new Promise<"late">((ok) => {
        timer = setTimeout(() => ok("late"), hydrateLimitMs);
        timers.current.add(timer);
      });
      const done = () => {
        clearTimeout(timer);
        if (timer !== undefined) timers.current.delete(timer);
        if (!stale()) setAsking(false);
      };
      setAsking(true);
      Promise.race([invoke("hydrate_meeting", { meetingId: id }).then(() => "done" as const), bound]).then(
        (outcome) => {
          done();
          if (stale()) return;
          setUnreached(outcome === "late");
          if (outcome === "done") void load(id);
        },
        (e) => {
          done();
          if (stale()) return;
          setUnreached(!hydrationReachedBackend(e));
          // A part may have come before the failure (a transcript without its summary).
          void load(id);
        },
      );
    },
    [hydrateLimitMs, load],
  );

  useEffect(() => {
    live.current = true;
    current.current = meetingId;
    setDetail(null);
    setError(null);
    setLoading(true);
    setUnreached(false);
    void load(meetingId);
    hydrate(meetingId);
    const pending = timers.current;
    return () => {
      live.current = false;
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, [meetingId, load, hydrate]);

  const retry = useCallback(() => hydrate(current.current), [hydrate]);

  const reload = useCallback(() => load(current.current), [load]);
  const patchMeeting = useCallback((fields: Partial<MeetingListItem>) => {
    setDetail((d) => (d ? { ...d, meeting: { ...d.meeting, ...fields } } : d));
  }, []);

  return { detail, unreached, asking, retry, loading, error, loadCount, reload, patchMeeting };
}
