// The folder store: the folder list and its operations, one per view that holds folders.
// Every store reads again on the window event "orvane:folders-changed", and when the pull
// stored rows.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../ipc";
import { onRowsPulled } from "../api/pulledRows";
import { createLatest } from "../common/latest";
import { hasControlCharacter } from "../common/controlCharacter";

export type FolderListItem = {
  id: string;
  name: string;
  position: number;
  clientUpdatedAt: string;
  meetingCount: number;
};

export type FolderStore = {
  folders: FolderListItem[];
  loading: boolean;
  error: string | null;
  refresh: () => Promise<void>;
  create: (name: string) => Promise<FolderListItem>;
  rename: (folderId: string, name: string) => Promise<void>;
  remove: (folderId: string) => Promise<void>;
  moveMeeting: (meetingId: string, folderId: string | null) => Promise<void>;
};

export const FOLDERS_CHANGED = "orvane:folders-changed";
// The native side refuses longer names; the name fields stop at this length.
export const FOLDER_NAME_MAX = 100;

// The dictionary key of the text that says why `name` was not saved: the refusal of a
// control character in it names that (trying again cannot help); any other failure may
// pass at the next try.
export function folderSaveFailure(error: unknown, name: string): string {
  return error === "name_invalid" && hasControlCharacter(name) ? "contexts.nameControl" : "contexts.saveFailed";
}

export const announceFoldersChanged = () => window.dispatchEvent(new Event(FOLDERS_CHANGED));

export function useFolderStore(): FolderStore {
  const [list, setList] = useState<{ folders: FolderListItem[]; loading: boolean; error: string | null }>({
    folders: [],
    loading: true,
    error: null,
  });
  const latest = useRef(createLatest());

  const refresh = useCallback(async () => {
    const ticket = latest.current.begin();
    try {
      const folders = await invoke<FolderListItem[]>("list_folders");
      // Anything but a list is a failed read: the last list stays.
      if (!Array.isArray(folders)) throw new Error("list_folders: not a list");
      if (latest.current.accept(ticket)) setList({ folders, loading: false, error: null });
    } catch (e) {
      if (latest.current.accept(ticket)) setList((s) => ({ ...s, loading: false, error: String(e) }));
    }
  }, []);

  useEffect(() => {
    const onChanged = () => void refresh();
    void refresh();
    window.addEventListener(FOLDERS_CHANGED, onChanged);
    const offPulled = onRowsPulled(onChanged);
    return () => {
      window.removeEventListener(FOLDERS_CHANGED, onChanged);
      offPulled();
      // Answers still on their way belong to a store that is gone.
      latest.current.invalidate();
    };
  }, [refresh]);

  const create = useCallback(
    async (name: string) => {
      const folder = await invoke<FolderListItem>("create_folder", { name });
      await refresh();
      return folder;
    },
    [refresh],
  );
  const rename = useCallback(
    async (folderId: string, name: string) => {
      await invoke("rename_folder", { folderId, name });
      await refresh();
    },
    [refresh],
  );
  const remove = useCallback(
    async (folderId: string) => {
      await invoke("delete_folder", { folderId });
      await refresh();
    },
    [refresh],
  );
  const moveMeeting = useCallback(async (meetingId: string, folderId: string | null) => {
    await invoke("update_meeting_folder", { meetingId, folderId });
    announceFoldersChanged();
  }, []);

  return useMemo(
    () => ({ ...list, refresh, create, rename, remove, moveMeeting }),
    [list, refresh, create, rename, remove, moveMeeting],
  );
}
