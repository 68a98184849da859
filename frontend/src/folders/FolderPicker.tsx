// The folder picker (a searchable list with "No context" and "New context") and the
// folder pill that opens it under a small button.
import { Check, ChevronDown, Folder, FolderPlus, FolderX, Search } from "lucide-react";
import { useCallback, useRef, useState, type KeyboardEvent } from "react";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { useDismiss } from "../common/dismiss";
import { announceFoldersChanged, FOLDER_NAME_MAX, folderSaveFailure, type FolderListItem } from "./folderStore";
import { useMenuPlacement } from "../common/menuPlacement";
import "./folders.css";

export type FolderPickerProps = {
  folders: FolderListItem[];
  value: string | null;
  onPick: (folderId: string | null) => void;
};

export function filterFolders(folders: FolderListItem[], search: string): FolderListItem[] {
  const needle = search.trim().toLowerCase();
  return needle ? folders.filter((f) => f.name.toLowerCase().includes(needle)) : folders;
}

export function FolderPicker({ folders, value, onPick }: FolderPickerProps) {
  const { t } = useI18n();
  const [search, setSearch] = useState("");
  const [creating, setCreating] = useState<string | null>(null); // the name field's text while open
  const [running, setRunning] = useState(false);
  const [failed, setFailed] = useState<string | null>(null); // the failure text's key
  const runningRef = useRef(false);
  const shown = filterFolders(folders, search);

  const create = async () => {
    const name = (creating ?? "").trim();
    if (!name || runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    setFailed(null);
    try {
      const folder = await invoke<FolderListItem>("create_folder", { name });
      announceFoldersChanged();
      onPick(folder.id);
    } catch (e) {
      console.error("create_folder failed", e);
      setFailed(folderSaveFailure(e, name));
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };

  const onNameKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void create();
    } else if (e.key === "Escape") {
      // Only the field closes; the menu or pill around the picker stays.
      e.preventDefault();
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      setCreating(null);
      setFailed(null);
    }
  };

  return (
    <div data-folder-picker="" className="orv-picker">
      <div className="orv-picker-search">
        <Search size={14} className="orv-icon-muted" />
        <input
          autoFocus
          value={search}
          placeholder={t("contexts.searchContexts")}
          onChange={(e) => setSearch(e.target.value)}
          className="orv-field orv-picker-search-field"
        />
      </div>
      <div role="menu" className="orv-picker-list">
        {search.trim() === "" && (
          <button
            type="button"
            role="menuitemradio"
            aria-checked={value === null}
            className="orvane-menu-item orv-menu-muted"
            data-folder-option=""
            onClick={() => onPick(null)}
          >
            <FolderX size={14} />
            <span className="orv-grow">{t("contexts.noContext")}</span>
            {value === null && <Check size={14} />}
          </button>
        )}
        {shown.map((f) => (
          <button
            key={f.id}
            type="button"
            role="menuitemradio"
            aria-checked={f.id === value}
            className="orvane-menu-item"
            data-folder-option={f.id}
            onClick={() => onPick(f.id)}
          >
            <Folder size={14} className="orv-icon-muted" />
            <span title={f.name} className="orv-item-name orv-clip">
              {f.name}
            </span>
            {f.meetingCount > 0 && <span className="orv-item-aside">{f.meetingCount}</span>}
            {f.id === value && <Check size={14} />}
          </button>
        ))}
      </div>
      <div className="orv-picker-foot">
        {creating === null ? (
          <button
            type="button"
            className="orvane-menu-item orv-menu-brand"
            data-folder-new=""
            onClick={() => {
              setCreating(search.trim().slice(0, FOLDER_NAME_MAX));
              setFailed(null);
            }}
          >
            <FolderPlus size={14} />
            {t("contexts.newContext")}
          </button>
        ) : (
          <div className="orv-picker-new">
            <input
              autoFocus
              data-folder-new-name=""
              value={creating}
              maxLength={FOLDER_NAME_MAX}
              disabled={running}
              placeholder={t("contexts.namePlaceholder")}
              onChange={(e) => setCreating(e.target.value)}
              onKeyDown={onNameKey}
              className="orv-field"
            />
            {failed && (
              <div role="alert" className="orv-field-error">
                {t(failed)}
              </div>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

export type FolderPillProps = {
  folders: FolderListItem[];
  value: string | null;
  onChange: (folderId: string | null) => void;
};

export function FolderPill({ folders, value, onChange }: FolderPillProps) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  const popup = useRef<HTMLDivElement>(null);
  const placement = useMenuPlacement(open, box, popup);
  const current = folders.find((f) => f.id === value) ?? null;

  const close = useCallback(() => setOpen(false), []);
  useDismiss(open, box, close);

  return (
    <span ref={box} className="orv-pill-box">
      <button
        type="button"
        data-folder-pill=""
        aria-label={t("contexts.moveTo")}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className={current ? "orv-folder-pill orv-folder-pill-set" : "orv-folder-pill"}
      >
        <Folder size={13} />
        <span title={current?.name} className="orv-folder-pill-name orv-clip">
          {current ? current.name : t("contexts.noContext")}
        </span>
        <ChevronDown size={13} />
      </button>
      {open && (
        <div ref={popup} data-placement={placement} className="orv-float orv-pill-popup">
          <FolderPicker
            folders={folders}
            value={current ? current.id : null}
            onPick={(id) => {
              setOpen(false);
              if (id !== (current ? current.id : null)) onChange(id);
            }}
          />
        </div>
      )}
    </span>
  );
}
