// One meeting in a list: its mark, title, time and duration, the options button with the
// meeting menu, the rename field, and the drag of the meeting onto a folder.
import { ChevronRight, Ellipsis } from "lucide-react";
import { useCallback, useRef, useState } from "react";
import { useI18n } from "../i18n/locale";
import { MEETING_DRAG_TYPE } from "../folders/ContextsSection";
import { FolderPicker } from "../folders/FolderPicker";
import { useDismiss } from "../common/dismiss";
import { clockTime, duration } from "./format";
import type { MeetingActions } from "./meetingActions";
import type { MeetingListItem } from "./meetingList";
import { useMenuPlacement } from "../common/menuPlacement";
import "./library.css";

type Props = {
  meeting: MeetingListItem;
  actions: MeetingActions;
  onSelect: (meetingId: string) => void;
};

export function meetingTitle(m: { title: string | null }, untitled: string): string {
  return m.title?.trim() || untitled;
}

export function MeetingRow({ meeting, actions, onSelect }: Props) {
  const { t } = useI18n();
  const [menu, setMenu] = useState<null | "main" | "move">(null);
  // The rename draft lives in the row, which keeps its identity across list reloads.
  const [draft, setDraft] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const escaped = useRef(false);
  const menuBox = useRef<HTMLDivElement>(null);
  const placement = useMenuPlacement(menu, box, menuBox);

  const closeMenu = useCallback(() => setMenu(null), []);
  useDismiss(menu !== null, box, closeMenu);

  const choose = (action: () => void) => () => {
    setMenu(null);
    action();
  };

  const time = clockTime(meeting.startedAt);
  const length = duration(meeting.durationMs);
  const title = meetingTitle(meeting, t("meetings.untitled"));

  return (
    <div
      ref={box}
      role="button"
      tabIndex={0}
      className="orvane-row orv-meeting-row"
      data-meeting-row={meeting.id}
      data-menu-open={menu ? "true" : "false"}
      draggable={draft === null}
      onDragStart={(e) => {
        e.dataTransfer.setData(MEETING_DRAG_TYPE, meeting.id);
        e.dataTransfer.effectAllowed = "move";
      }}
      onClick={() => {
        if (draft === null && !menu) onSelect(meeting.id);
      }}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && e.key === "Enter" && draft === null) onSelect(meeting.id);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenu("main");
      }}
    >
      <span
        aria-hidden="true"
        className={meeting.hasSummary ? "orv-meeting-mark orv-meeting-mark-done" : "orv-meeting-mark"}
      >
        {meeting.hasSummary ? "✓" : "◷"}
      </span>
      <span className="orv-meeting-names">
        {draft === null ? (
          <span data-meeting-title className="orv-clip orv-meeting-title">
            {title}
          </span>
        ) : (
          <input
            autoFocus
            data-meeting-rename=""
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onClick={(e) => e.stopPropagation()}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                e.currentTarget.blur();
              } else if (e.key === "Escape") {
                e.preventDefault();
                escaped.current = true;
                setDraft(null);
              }
            }}
            onBlur={() => {
              if (!escaped.current && draft !== null) actions.rename(meeting, draft);
              escaped.current = false;
              setDraft(null);
            }}
            className="orv-meeting-rename"
          />
        )}
        <span className="orv-meeting-when">
          {length ? `${time}  ·  ${length}` : time}
        </span>
      </span>
      <button
        type="button"
        className="orvane-row-options orv-icon-button"
        data-action="meeting-options"
        aria-label={t("meetingMenu.open")}
        title={t("meetingMenu.open")}
        aria-haspopup="menu"
        aria-expanded={menu !== null}
        onClick={(e) => {
          e.stopPropagation();
          setMenu((m) => (m ? null : "main"));
        }}
      >
        <Ellipsis size={16} />
      </button>
      <ChevronRight size={16} className="orv-icon-dim" aria-hidden="true" />
      {menu && (
        <div
          ref={menuBox}
          role="menu"
          data-meeting-menu=""
          data-placement={placement}
          onClick={(e) => e.stopPropagation()}
          className="orv-float orv-row-menu"
        >
          {menu === "move" ? (
            <FolderPicker
              folders={actions.folders}
              value={meeting.folderId}
              onPick={(folderId) => {
                setMenu(null);
                if (folderId !== meeting.folderId) actions.move(meeting, folderId);
              }}
            />
          ) : (
            <>
              <MenuItem text={t("meetingMenu.copyLink")} onClick={choose(() => actions.copyLink(meeting))} />
              <MenuItem text={t("meetingMenu.share")} onClick={choose(() => actions.share(meeting))} />
              <MenuItem text={t("meetingMenu.moveTo")} chevron onClick={() => setMenu("move")} />
              <MenuItem text={t("meetingMenu.rename")} onClick={choose(() => setDraft(meeting.title ?? ""))} />
              {actions.canTrash(meeting) && (
                <>
                  <div className="orv-menu-line" />
                  <MenuItem text={t("meetingMenu.delete")} danger onClick={choose(() => actions.remove(meeting))} />
                </>
              )}
            </>
          )}
        </div>
      )}
    </div>
  );
}

function MenuItem(props: { text: string; onClick: () => void; chevron?: boolean; danger?: boolean }) {
  return (
    <button
      type="button"
      role="menuitem"
      className={props.danger ? "orvane-menu-item orv-menu-danger" : "orvane-menu-item"}
      onClick={props.onClick}
    >
      <span className="orv-grow">{props.text}</span>
      {props.chevron && <ChevronRight size={14} className="orv-icon-muted" />}
    </button>
  );
}
