// The folder picker (a searchable list with "No context" and "New context") and the
// folder pill that opens it under a small button.
import { Check, ChevronDown, Folder, FolderPlus, FolderX, Search } from "lucide-react";
import { useCallback, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { usePalette } from "../styles/theme";
import { useDismiss } from "../common/dismiss";
import { announceFoldersChanged, FOLDER_NAME_MAX, type FolderListItem } from "./folderStore";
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
  const p = usePalette();
  const { t } = useI18n();
  const [search, setSearch] = useState("");
  const [creating, setCreating] = useState<string | null>(null); // the name field's text while open
  const [running, setRunning] = useState(false);
  const [failed, setFailed] = useState(false);
  const runningRef = useRef(false);
  const shown = filterFolders(folders, search);

  const create = async () => {
    const name = (creating ?? "").trim();
    if (!name || runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    setFailed(false);
    try {
      const folder = await invoke<FolderListItem>("create_folder", { name });
      announceFoldersChanged();
      onPick(folder.id);
    } catch (e) {
      console.error("create_folder failed", e);
      setFailed(true);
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
      setFailed(false);
    }
  };

  const field = {
    width: "100%",
    boxSizing: "border-box" as const,
    background: p.inputBg,
    border: `1px solid ${p.inputBorder}`,
    borderRadius: 6,
    color: p.text,
    padding: "6px 8px",
    fontSize: 13,
    outline: "none",
  };

  return (
    <div data-folder-picker="" style={{ width: 260, display: "flex", flexDirection: "column" }}>
      <div style={{ display: "flex", alignItems: "center", gap: 6, padding: "6px 8px", borderBottom: `1px solid ${p.border}` }}>
        <Search size={14} color={p.textMuted} />
        <input
          autoFocus
          value={search}
          placeholder={t("contexts.searchContexts")}
          onChange={(e) => setSearch(e.target.value)}
          style={{ ...field, border: "none", background: "transparent", padding: "4px 0" }}
        />
      </div>
      <div role="menu" style={{ maxHeight: 240, overflowY: "auto", padding: 4 }}>
        {search.trim() === "" && (
          <button
            type="button"
            role="menuitemradio"
            aria-checked={value === null}
            className="orvane-menu-item"
            data-folder-option=""
            onClick={() => onPick(null)}
            style={menuItemStyle(p, p.textMuted)}
          >
            <FolderX size={14} />
            <span style={{ flex: 1 }}>{t("contexts.noContext")}</span>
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
            style={menuItemStyle(p)}
          >
            <Folder size={14} color={p.textMuted} />
            <span title={f.name} style={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
              {f.name}
            </span>
            {f.meetingCount > 0 && <span style={{ color: p.textDim, fontSize: 12 }}>{f.meetingCount}</span>}
            {f.id === value && <Check size={14} />}
          </button>
        ))}
      </div>
      <div style={{ borderTop: `1px solid ${p.border}`, padding: 4 }}>
        {creating === null ? (
          <button
            type="button"
            className="orvane-menu-item"
            data-folder-new=""
            onClick={() => {
              setCreating(search.trim().slice(0, FOLDER_NAME_MAX));
              setFailed(false);
            }}
            style={menuItemStyle(p, p.brand)}
          >
            <FolderPlus size={14} />
            {t("contexts.newContext")}
          </button>
        ) : (
          <div style={{ padding: 4 }}>
            <input
              autoFocus
              data-folder-new-name=""
              value={creating}
              maxLength={FOLDER_NAME_MAX}
              disabled={running}
              placeholder={t("contexts.namePlaceholder")}
              onChange={(e) => setCreating(e.target.value)}
              onKeyDown={onNameKey}
              style={field}
            />
            {failed && (
              <div role="alert" style={{ color: p.errorText, fontSize: 12, marginTop: 4 }}>
                {t("contexts.saveFailed")}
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
  const p = usePalette();
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  const popup = useRef<HTMLDivElement>(null);
  const placement = useMenuPlacement(open, box, popup);
  const current = folders.find((f) => f.id === value) ?? null;

  const close = useCallback(() => setOpen(false), []);
  useDismiss(open, box, close);

  return (
    <span ref={box} style={{ position: "relative", display: "inline-block" }}>
      <button
        type="button"
        data-folder-pill=""
        aria-label={t("contexts.moveTo")}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        style={{
          height: 26,
          display: "inline-flex",
          alignItems: "center",
          gap: 6,
          padding: "0 10px",
          borderRadius: 13,
          border: `1px solid ${p.buttonBorder}`,
          background: p.buttonBg,
          color: current ? p.text : p.textMuted,
          fontSize: 12,
          cursor: "pointer",
        }}
      >
        <Folder size={13} />
        <span title={current?.name} style={{ maxWidth: 180, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
          {current ? current.name : t("contexts.noContext")}
        </span>
        <ChevronDown size={13} />
      </button>
      {open && (
        <div ref={popup} data-placement={placement} style={{ ...floatingBox(p), ...(placement === "up" ? { bottom: 30 } : { top: 30 }), left: 0 }}>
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

// Entries of the library's menus and lists; the style sheet adds the pointer's highlight.
export function menuItemStyle(p: ReturnType<typeof usePalette>, color?: string): CSSProperties {
  return {
    display: "flex",
    alignItems: "center",
    gap: 8,
    width: "100%",
    padding: "7px 10px",
    border: "none",
    borderRadius: 6,
    background: "transparent",
    color: color ?? p.text,
    fontSize: 13,
    textAlign: "left",
    cursor: "pointer",
    boxSizing: "border-box",
  };
}

// The look of every small floating box of the library (menus, the picker's box).
export function floatingBox(p: ReturnType<typeof usePalette>) {
  return {
    position: "absolute" as const,
    zIndex: 50,
    background: p.surfaceRaised,
    border: `1px solid ${p.border}`,
    borderRadius: 8,
    boxShadow: p.cardShadow,
    color: p.text,
  };
}
