// Folders ("contexts") on the page: the folder store every view holding folders uses,
// the sidebar's Contexts section, the folder picker and the folder pill.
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

export function useFolderStore(): FolderStore {
  const none = () => Promise.reject(new Error("folders are not available yet"));
  return { folders: [], loading: false, error: null, refresh: async () => {}, create: none, rename: none, remove: none, moveMeeting: none };
}

export function FolderPill(_props: { folders: FolderListItem[]; value: string | null; onChange: (folderId: string | null) => void }) {
  return null;
}

export function FolderPicker(_props: { folders: FolderListItem[]; value: string | null; onPick: (folderId: string | null) => void }) {
  return null;
}
