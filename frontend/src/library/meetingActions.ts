// What the meeting menu does: links, moves, renames and deletions with an 8-second undo,
// and the one toast that reports how they went.
import { useCallback, useEffect, useRef, useState } from "react";
import { analytics } from "../analytics";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { copyText } from "../common/clipboard";
import { useFolderStore, type FolderListItem } from "../folders/folderStore";
import type { MeetingListItem } from "./meetingList";
import { recordingMeeting, useRecordingMeeting } from "../api/recordingMeeting";

export const UNDO_MS = 8000;
export const INFO_TOAST_MS = 3000;

export type Toast = null | { kind: "info"; text: string } | { kind: "undo"; meetingId: string };

export type MeetingActions = {
  folders: FolderListItem[];
  hidden: ReadonlySet<string>;
  toast: Toast;
  undo: (meetingId: string) => void;
  canTrash: (meeting: MeetingListItem) => boolean;
  copyLink: (meeting: MeetingListItem) => void;
  share: (meeting: MeetingListItem) => void;
  move: (meeting: MeetingListItem, folderId: string | null) => void;
  rename: (meeting: MeetingListItem, text: string) => void;
  remove: (meeting: MeetingListItem) => void;
};

type ShareLink = { url: string };

// A meeting whose recording runs cannot go to the trash: the recording still writes to it.
export const canTrash = (m: MeetingListItem, recording: string | null) => m.id !== recording;

export function useMeetingActions(refresh: () => void): MeetingActions {
  const { t } = useI18n();
  const store = useFolderStore();
  const [hidden, setHidden] = useState<ReadonlySet<string>>(new Set());
  const recording = useRecordingMeeting();
  const [toast, setToast] = useState<Toast>(null);
  const deletions = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const toastTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  // Leaving the view cancels every pending deletion: those meetings stay.
  useEffect(() => {
    live.current = true;
    const pending = deletions.current;
    return () => {
      live.current = false;
      for (const timer of pending.values()) clearTimeout(timer);
      pending.clear();
      if (toastTimer.current) clearTimeout(toastTimer.current);
    };
  }, []);

  const info = useCallback((text: string) => {
    if (!live.current) return;
    if (toastTimer.current) clearTimeout(toastTimer.current);
    setToast({ kind: "info", text });
    toastTimer.current = setTimeout(() => {
      toastTimer.current = null;
      setToast((current) => (current?.kind === "info" ? null : current));
    }, INFO_TOAST_MS);
  }, []);

  const failed = useCallback(() => info(t("meetingMenu.failed")), [info, t]);

  const link = useCallback(async (m: MeetingListItem) => {
    const existing = await invoke<ShareLink | null>("get_share", { meetingId: m.id });
    if (existing) return existing.url;
    const made = await invoke<ShareLink>("create_share", { meetingId: m.id });
    analytics.capture("meeting_shared");
    return made.url;
  }, []);

  const linkFailed = useCallback(
    (e: unknown) => info(String(e).includes("not_found") ? t("meetingMenu.notSynced") : t("meetingMenu.failed")),
    [info, t],
  );

  // Starts the clipboard write at once (inside the click) with the link still coming;
  // "Link copied" only when the write really happened.
  const copyLink = useCallback(
    (m: MeetingListItem) => {
      const url = link(m);
      const copied = copyText(url);
      url.then(
        () => copied.then(() => info(t("meetingMenu.linkCopied")), () => info(t("meetingMenu.copyFailed"))),
        (e) => {
          copied.catch(() => {});
          linkFailed(e);
        },
      );
    },
    [link, info, linkFailed, t],
  );

  const share = useCallback(
    (m: MeetingListItem) => {
      if (typeof navigator.share !== "function") {
        copyLink(m);
        return;
      }
      link(m).then(async (url) => {
        try {
          await navigator.share(m.title ? { title: m.title, url } : { url });
          return;
        } catch {
          // dismissed or refused: the link goes to the clipboard instead
        }
        copyText(Promise.resolve(url)).then(
          () => info(t("meetingMenu.linkCopied")),
          () => info(t("meetingMenu.copyFailed")),
        );
      }, linkFailed);
    },
    [copyLink, link, info, linkFailed, t],
  );

  const move = useCallback(
    (m: MeetingListItem, folderId: string | null) => {
      store.moveMeeting(m.id, folderId).then(
        () => refreshRef.current(),
        (e) => {
          console.error("move meeting", e);
          failed();
        },
      );
    },
    [store, failed],
  );

  const rename = useCallback(
    (m: MeetingListItem, text: string) => {
      const title = text.trim();
      if (!title || title === (m.title ?? "")) return;
      invoke("update_meeting_title", { meetingId: m.id, title }).then(
        () => refreshRef.current(),
        () => failed(),
      );
    },
    [failed],
  );

  const unhide = (meetingId: string) =>
    setHidden((h) => {
      const next = new Set(h);
      next.delete(meetingId);
      return next;
    });

  const remove = useCallback(
    (m: MeetingListItem) => {
      if (!canTrash(m, recordingMeeting()) || deletions.current.has(m.id)) return;
      setHidden((h) => new Set(h).add(m.id));
      if (toastTimer.current) clearTimeout(toastTimer.current);
      setToast({ kind: "undo", meetingId: m.id });
      const timer = setTimeout(async () => {
        deletions.current.delete(m.id);
        try {
          await invoke("delete_meeting", { meetingId: m.id });
          analytics.capture("meeting_deleted");
        } catch (e) {
          console.error("delete_meeting failed", e);
          if (!live.current) return;
          unhide(m.id);
          failed();
        }
        if (!live.current) return;
        setToast((current) => (current?.kind === "undo" && current.meetingId === m.id ? null : current));
        refreshRef.current();
      }, UNDO_MS);
      deletions.current.set(m.id, timer);
    },
    [failed],
  );

  const undo = useCallback((meetingId: string) => {
    const timer = deletions.current.get(meetingId);
    if (timer === undefined) return;
    clearTimeout(timer);
    deletions.current.delete(meetingId);
    unhide(meetingId);
    setToast((current) => (current?.kind === "undo" && current.meetingId === meetingId ? null : current));
  }, []);

  const trashable = useCallback((m: MeetingListItem) => canTrash(m, recording), [recording]);

  return { folders: store.folders, hidden, toast, undo, canTrash: trashable, copyLink, share, move, rename, remove };
}
