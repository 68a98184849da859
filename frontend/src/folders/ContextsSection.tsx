// The sidebar's Contexts section: "All notes", one entry per folder, the new-folder and
// rename fields, each folder's menu, and the folder entries as drop targets for meetings.
import { ChevronDown, ChevronRight, Ellipsis, Folder, NotebookText, Plus } from "lucide-react";
import { useRef, useState, type DragEvent, type HTMLAttributes, type ReactNode } from "react";
import { useI18n } from "../i18n/locale";
import { readPreference, writePreference } from "../common/prefs";
import { FOLDER_NAME_MAX, folderSaveFailure, useFolderStore, type FolderListItem } from "./folderStore";
import { useMenuPlacement } from "../common/menuPlacement";
import "./folders.css";

export const CONTEXTS_COLLAPSED_KEY = "orvane.contexts.collapsed";
export const MEETING_DRAG_TYPE = "application/x-orvane-meeting";

export type ContextsSectionProps = {
  collapsed: boolean;
  allActive: boolean;
  selectedFolderId: string | null;
  onSelectAll: () => void;
  onSelectFolder: (folderId: string) => void;
  onMeetingDropped: (meetingId: string, folderId: string) => void;
  onFoldersChanged: () => void;
};

type Field = { kind: "new" } | { kind: "rename"; folder: FolderListItem };

export function ContextsSection(props: ContextsSectionProps) {
  const { t } = useI18n();
  const store = useFolderStore();
  const [expanded, setExpanded] = useState(() => readPreference(CONTEXTS_COLLAPSED_KEY) !== "1");
  const [field, setField] = useState<Field | null>(null);
  const [text, setText] = useState("");
  const [failed, setFailed] = useState<string | null>(null); // the failure text's key
  const [menuId, setMenuId] = useState<string | null>(null);
  const [confirmId, setConfirmId] = useState<string | null>(null);
  const [dropId, setDropId] = useState<string | null>(null);
  const running = useRef(false);
  const textRef = useRef(text);
  textRef.current = text;
  const { collapsed } = props;

  const openField = (next: Field) => {
    setField(next);
    setText(next.kind === "rename" ? next.folder.name : "");
    setFailed(null);
  };
  const closeField = () => {
    setField(null);
    setText("");
    setFailed(null);
  };

  // Enter and the loss of focus that follows submit once. A failure keeps the field open
  // with the user's text and says so.
  const submit = async () => {
    if (running.current || !field) return;
    const name = textRef.current.trim();
    if (!name) {
      closeField();
      return;
    }
    running.current = true;
    try {
      if (field.kind === "new") {
        const folder = await store.create(name);
        closeField();
        props.onFoldersChanged();
        props.onSelectFolder(folder.id);
      } else {
        await store.rename(field.folder.id, name);
        closeField();
        props.onFoldersChanged();
      }
    } catch (e) {
      console.error(field.kind === "new" ? "create_folder failed" : "rename_folder failed", e);
      setFailed(folderSaveFailure(e, name));
    } finally {
      running.current = false;
    }
  };

  const remove = async (folder: FolderListItem) => {
    setMenuId(null);
    setConfirmId(null);
    try {
      await store.remove(folder.id);
    } catch (e) {
      console.error("delete_folder failed", e);
      return;
    }
    props.onFoldersChanged();
    if (folder.id === props.selectedFolderId) props.onSelectAll();
  };

  const toggleExpanded = () => {
    const next = !expanded;
    setExpanded(next);
    writePreference(CONTEXTS_COLLAPSED_KEY, next ? "0" : "1");
  };

  const nameField = (
    <div className="orv-context-name">
      <input
        autoFocus
        data-context-name=""
        value={text}
        maxLength={FOLDER_NAME_MAX}
        placeholder={t("contexts.namePlaceholder")}
        onChange={(e) => {
          setText(e.target.value);
          setFailed(null);
        }}
        onBlur={() => void submit()}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            void submit();
          } else if (e.key === "Escape") {
            e.preventDefault();
            closeField();
          }
        }}
        className={failed ? "orv-field orv-field-failed" : "orv-field"}
      />
      {failed && (
        <div role="alert" className="orv-field-error">
          {t(failed)}
        </div>
      )}
    </div>
  );

  const dropHandlers = (folderId: string) => ({
    onDragOver: (e: DragEvent) => {
      if (!e.dataTransfer.types.includes(MEETING_DRAG_TYPE)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
      setDropId(folderId);
    },
    onDragLeave: () => setDropId((d) => (d === folderId ? null : d)),
    onDrop: (e: DragEvent) => {
      const meetingId = e.dataTransfer.getData(MEETING_DRAG_TYPE);
      setDropId(null);
      if (!meetingId) return;
      e.preventDefault();
      props.onMeetingDropped(meetingId, folderId);
    },
  });

  return (
    <div data-contexts="" className="orv-contexts">
      {!collapsed && (
        <div className="orv-contexts-title">
          {t("contexts.title")}
        </div>
      )}
      <Entry
        nav="all-notes"
        label={t("nav.allNotes")}
        icon={<NotebookText size={18} />}
        active={props.allActive}
        collapsed={collapsed}
        onClick={props.onSelectAll}
        trailing={
          !collapsed && (
            <>
              <SmallButton
                label={t("contexts.newContext")}
                data="new-context"
                onClick={() => {
                  setExpanded(true);
                  openField({ kind: "new" });
                }}
              >
                <Plus size={14} />
              </SmallButton>
              <SmallButton
                label={expanded ? t("contexts.collapse") : t("contexts.expand")}
                data="toggle-contexts"
                onClick={toggleExpanded}
              >
                {expanded ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
              </SmallButton>
            </>
          )
        }
      />
      {!collapsed && field?.kind === "new" && nameField}
      {expanded &&
        store.folders.map((folder) =>
          !collapsed && field?.kind === "rename" && field.folder.id === folder.id ? (
            <div key={folder.id}>{nameField}</div>
          ) : (
            <div key={folder.id} className="orv-context">
              <Entry
                nav={`folder:${folder.id}`}
                label={folder.name}
                icon={<Folder size={16} />}
                active={folder.id === props.selectedFolderId}
                collapsed={collapsed}
                indent={!collapsed}
                dropTarget={dropId === folder.id}
                onClick={() => props.onSelectFolder(folder.id)}
                drop={dropHandlers(folder.id)}
                trailing={
                  !collapsed && (
                    <SmallButton
                      label={t("contexts.menu")}
                      data="folder-options"
                      expanded={menuId === folder.id}
                      className="orvane-folder-options"
                      onClick={() => {
                        setConfirmId(null);
                        setMenuId((m) => (m === folder.id ? null : folder.id));
                      }}
                    >
                      <Ellipsis size={14} />
                    </SmallButton>
                  )
                }
              />
              {menuId === folder.id && (
                <FolderMenuBox content={confirmId}>
                  {confirmId === folder.id ? (
                    <div className="orv-context-confirm">
                      <div>{t("contexts.deleteConfirm", { name: folder.name })}</div>
                      <button
                        type="button"
                        className="orvane-menu-item orv-menu-danger"
                        onClick={() => void remove(folder)}
                      >
                        {t("contexts.confirmDelete")}
                      </button>
                      <button
                        type="button"
                        className="orvane-menu-item"
                        onClick={() => {
                          setConfirmId(null);
                          setMenuId(null);
                        }}
                      >
                        {t("contexts.cancel")}
                      </button>
                    </div>
                  ) : (
                    <>
                      <button
                        type="button"
                        className="orvane-menu-item"
                        onClick={() => {
                          setMenuId(null);
                          openField({ kind: "rename", folder });
                        }}
                      >
                        {t("contexts.rename")}
                      </button>
                      <button
                        type="button"
                        className="orvane-menu-item orv-menu-danger"
                        onClick={() => setConfirmId(folder.id)}
                      >
                        {t("contexts.delete")}
                      </button>
                    </>
                  )}
                </FolderMenuBox>
              )}
            </div>
          ),
        )}
    </div>
  );
}

// A folder's menu under its entry, or over it near the window's bottom.
function FolderMenuBox({ content, children }: { content: unknown; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const placement = useMenuPlacement(content, null, box);
  return (
    <div
      ref={box}
      data-folder-menu=""
      data-placement={placement}
      className="orv-float orv-context-menu"
    >
      {children}
    </div>
  );
}

function Entry(props: {
  nav: string;
  label: string;
  icon: ReactNode;
  active: boolean;
  collapsed: boolean;
  indent?: boolean;
  dropTarget?: boolean;
  onClick: () => void;
  trailing?: ReactNode;
  drop?: Pick<HTMLAttributes<HTMLDivElement>, "onDragOver" | "onDragLeave" | "onDrop">;
}) {
  const look = props.collapsed ? "orv-entry-collapsed" : props.indent ? "orv-entry-indented" : "";
  return (
    <div
      className={props.active ? "orvane-folder-entry orv-entry-active" : "orvane-folder-entry"}
      data-drop-target={props.dropTarget ? "true" : undefined}
      {...props.drop}
    >
      {props.active && <span className="orv-active-bar" />}
      <button
        type="button"
        data-nav={props.nav}
        data-active={props.active ? "true" : "false"}
        title={props.collapsed ? props.label : undefined}
        aria-label={props.label}
        onClick={props.onClick}
        className={look ? `orv-entry ${look}` : "orv-entry"}
      >
        {props.icon}
        {!props.collapsed && (
          <span title={props.label} className="orv-clip">{props.label}</span>
        )}
      </button>
      {props.trailing && <span className="orv-entry-trailing">{props.trailing}</span>}
    </div>
  );
}

function SmallButton(props: {
  label: string;
  data: string;
  onClick: () => void;
  expanded?: boolean;
  className?: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      data-action={props.data}
      aria-label={props.label}
      title={props.label}
      aria-expanded={props.expanded}
      className={props.className ? `${props.className} orv-icon-button orv-icon-button-small` : "orv-icon-button orv-icon-button-small"}
      onClick={(e) => {
        e.stopPropagation();
        props.onClick();
      }}
    >
      {props.children}
    </button>
  );
}
