// The meeting list loader: `list_meetings` page by page (offset steps of one page) so
// that every stored meeting can be reached, newest first; read again when the pull after
// a sign-in stored rows.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../ipc";
import { onRowsPulled } from "../api/pulledRows";
import { createLatest } from "../common/latest";

export type MeetingListItem = {
  id: string;
  title: string | null;
  startedAt: number;
  endedAt: number | null;
  durationMs: number | null;
  status: string;
  hasSummary: boolean;
  notes: string | null;
  folderId: string | null;
};

export const PAGE_SIZE = 200;
export const LOAD_FAILED = "Failed to load meetings.";

export type MeetingList = {
  meetings: MeetingListItem[];
  loading: boolean;
  error: string | null;
  // The last page read was full: older meetings may follow.
  more: boolean;
  refresh: () => Promise<void>;
  showMore: () => void;
};

// Reads `pages` pages one after the other; a short page ends the list. A meeting that
// moved across a page border between two reads is kept once.
export async function readPages(folderId: string | null, pages: number): Promise<{ meetings: MeetingListItem[]; more: boolean }> {
  const meetings: MeetingListItem[] = [];
  const seen = new Set<string>();
  for (let page = 0; page < pages; page++) {
    const got = await invoke<MeetingListItem[]>("list_meetings", { limit: PAGE_SIZE, offset: page * PAGE_SIZE, folderId });
    for (const m of got) {
      if (!seen.has(m.id)) {
        seen.add(m.id);
        meetings.push(m);
      }
    }
    if (got.length < PAGE_SIZE) return { meetings, more: false };
  }
  return { meetings, more: true };
}

export function useMeetingList(folderId: string | null): MeetingList {
  const [state, setState] = useState<Omit<MeetingList, "refresh" | "showMore">>({
    meetings: [],
    loading: true,
    error: null,
    more: false,
  });
  const latest = useRef(createLatest());
  const pages = useRef(1);

  const refresh = useCallback(async () => {
    const ticket = latest.current.begin();
    try {
      const { meetings, more } = await readPages(folderId, pages.current);
      if (latest.current.accept(ticket)) setState({ meetings, loading: false, error: null, more });
    } catch (e) {
      const error = typeof e === "string" && e ? e : LOAD_FAILED;
      if (latest.current.accept(ticket)) setState((s) => ({ ...s, loading: false, error }));
    }
  }, [folderId]);

  const showMore = useCallback(() => {
    pages.current += 1;
    void refresh();
  }, [refresh]);

  useEffect(() => onRowsPulled(() => void refresh()), [refresh]);
  useEffect(() => () => latest.current.invalidate(), []);

  return { ...state, refresh, showMore };
}
