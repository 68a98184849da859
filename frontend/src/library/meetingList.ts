// The meeting list loader: `list_meetings` newest first, one page more at each "Show
// more", every page read once and kept; the periodic refresh reads again only the newest
// page and the rows in view, and a read that changed nothing draws nothing. A list kept by
// its caller (`KeptList`) comes back with the rows it had read and its place, as when the
// user returns from a meeting opened from it. After the pull of a sign-in stored rows,
// everything held is read again.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../ipc";
import { onRowsPulled } from "../api/pulledRows";
import { createLatest } from "../common/latest";
import { foldPage, type Held, type Page } from "./meetingPages";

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
// The most rows one call returns (the command holds `limit` within 1 to 500).
export const MAX_PAGE = 500;
// Rows read again on either side of those in view, so that rows that moved by a few
// places since they were read are still covered.
export const VIEW_MARGIN = 50;
export const LOAD_FAILED = "Failed to load meetings.";

// What a list's caller keeps between two mounts of its view: the rows read and the
// scroll offset the view was left at.
export type KeptList = { held: Held | null; place: number };
export const keptList = (): KeptList => ({ held: null, place: 0 });

export type MeetingList = {
  meetings: MeetingListItem[];
  loading: boolean;
  error: string | null;
  // The last page read was full: older meetings may follow.
  more: boolean;
  refresh: () => Promise<void>;
  showMore: () => void;
  // The view tells which rows (by index) it shows, for the refresh.
  inView: (first: number, last: number) => void;
};

type State = { held: Held; loading: boolean; error: string | null };

export async function readPage(folderId: string | null, offset: number, limit: number): Promise<Page> {
  const rows = await invoke<MeetingListItem[]>("list_meetings", { limit, offset, folderId });
  return { offset, limit, rows };
}

// The pages a refresh reads for a list of `count` rows with rows `first` to `last` in
// view: the newest page, and the rows in view with a margin, as one read where they meet.
export function refreshWindows(count: number, first: number, last: number): Array<{ offset: number; limit: number }> {
  if (count === 0 || last < PAGE_SIZE) return [{ offset: 0, limit: PAGE_SIZE }];
  const start = Math.max(0, first - VIEW_MARGIN);
  const end = Math.min(count, last + 1 + VIEW_MARGIN);
  if (start <= PAGE_SIZE && end <= MAX_PAGE) return [{ offset: 0, limit: Math.max(PAGE_SIZE, end) }];
  return [
    { offset: 0, limit: PAGE_SIZE },
    { offset: start, limit: Math.min(MAX_PAGE, end - start) },
  ];
}

const failure = (e: unknown) => (typeof e === "string" && e ? e : LOAD_FAILED);

export function useMeetingList(folderId: string | null, kept?: KeptList): MeetingList {
  const [state, setState] = useState<State>(() => ({
    held: kept?.held ?? { meetings: [], more: false },
    loading: !kept?.held,
    error: null,
  }));
  const held = useRef(state.held);
  // The rows shown are the last read, with no error and no load pending.
  const settled = useRef(!state.loading);
  const latest = useRef(createLatest());
  const alive = useRef(true);
  const readingMore = useRef(false);
  const view = useRef({ first: 0, last: 0 });

  // Folds pages into what is held now (other reads may have landed meanwhile).
  const apply = useCallback(
    (pages: Page[]) => {
      const before = held.current;
      let next = before;
      for (const page of pages) next = foldPage(next, page);
      // Nothing changed and nothing to clear: not even this component draws again.
      if (next === before && settled.current) return;
      held.current = next;
      settled.current = true;
      if (kept) kept.held = next;
      setState({ held: next, loading: false, error: null });
    },
    [kept],
  );
  const failed = useCallback((e: unknown) => {
    const error = failure(e);
    settled.current = false;
    setState((s) => ({ ...s, loading: false, error }));
  }, []);

  const readAll = useCallback(
    async (windows: Array<{ offset: number; limit: number }>) => {
      const ticket = latest.current.begin();
      try {
        const pages: Page[] = [];
        for (const w of windows) pages.push(await readPage(folderId, w.offset, w.limit));
        if (latest.current.accept(ticket)) apply(pages);
      } catch (e) {
        if (latest.current.accept(ticket)) failed(e);
      }
    },
    [folderId, apply, failed],
  );

  const refresh = useCallback(() => {
    const { first, last } = view.current;
    return readAll(refreshWindows(held.current.meetings.length, first, last));
  }, [readAll]);

  const showMore = useCallback(() => {
    if (readingMore.current) return;
    readingMore.current = true;
    readPage(folderId, held.current.meetings.length, PAGE_SIZE)
      .then(
        (page) => alive.current && apply([page]),
        (e) => alive.current && failed(e),
      )
      .finally(() => (readingMore.current = false));
  }, [folderId, apply, failed]);

  // Every row held, read again from the top in the largest pages.
  const reload = useCallback(() => {
    const windows = [];
    const count = Math.max(held.current.meetings.length, PAGE_SIZE);
    for (let offset = 0; offset < count; offset += MAX_PAGE) windows.push({ offset, limit: MAX_PAGE });
    void readAll(windows);
  }, [readAll]);

  const inView = useCallback((first: number, last: number) => {
    view.current = { first, last };
  }, []);

  useEffect(() => onRowsPulled(reload), [reload]);
  useEffect(() => {
    alive.current = true;
    const reads = latest.current;
    return () => {
      alive.current = false;
      reads.invalidate();
    };
  }, []);

  return {
    meetings: state.held.meetings,
    more: state.held.more,
    loading: state.loading,
    error: state.error,
    refresh,
    showMore,
    inView,
  };
}
