// Folders ("contexts") on the page: the folder store every view holding folders uses,
// the sidebar's Contexts section, the folder picker and the folder pill.
export {
  FOLDERS_CHANGED,
  FOLDER_NAME_MAX,
  announceFoldersChanged,
  useFolderStore,
  type FolderListItem,
  type FolderStore,
} from "./folderStore";
export { ContextsSection, CONTEXTS_COLLAPSED_KEY, MEETING_DRAG_TYPE, type ContextsSectionProps } from "./ContextsSection";
export { FolderPicker, FolderPill, type FolderPickerProps, type FolderPillProps } from "./FolderPicker";
