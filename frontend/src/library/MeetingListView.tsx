// The list of all meetings, or of one folder's meetings: the rows in view and the newest
// page read again every 8 seconds, and more meetings a page at a time.
import { useCallback, useEffect, useMemo, type ReactNode } from "react";
import { useI18n } from "../i18n/locale";
import { modifierText } from "../common/keyNames";
import { LoadFailed } from "./HomeView";
import { ActionToast, StartButton } from "./MeetingGroups";
import { useMeetingActions } from "./meetingActions";
import { useMeetingList, type KeptList } from "./meetingList";
import { VirtualMeetingList } from "./VirtualMeetingList";
import "./library.css";

export type MeetingListViewProps = {
  folderId?: string | null;
  folderName?: string | null;
  onSelect: (meetingId: string) => void;
  onNewMeeting: () => void;
  refreshToken: number;
  // Held by the shell while a meeting opened from this list is shown: the rows read and
  // the place come back with the list.
  kept?: KeptList;
};

export const LIST_REFRESH_MS = 8000;

export function MeetingListView(props: MeetingListViewProps) {
  const { t } = useI18n();
  const folderId = props.folderId ?? null;
  const { kept } = props;
  const list = useMeetingList(folderId, kept);
  const actions = useMeetingActions(list.refresh);
  const { refresh } = list;

  useEffect(() => {
    void refresh();
  }, [refresh, props.refreshToken]);
  useEffect(() => {
    const timer = setInterval(() => void refresh(), LIST_REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  const frame = folderId ? "folder" : "meetings";
  const heading = folderId ? (props.folderName ?? t("meetings.title")) : t("meetings.title");
  const hint = `${modifierText()}N`;
  const { hidden } = actions;
  const shown = useMemo(() => list.meetings.filter((m) => !hidden.has(m.id)), [list.meetings, hidden]);
  const onPlace = useCallback((offset: number) => {
    if (kept) kept.place = offset;
  }, [kept]);
  const wrap = (body: ReactNode) => (
    <section data-view-frame={frame} className="orv-list-view">
      {body}
    </section>
  );
  const head = (
    <div className="orv-list-head">
      <h1 data-list-heading className="orv-list-heading orv-clip">
        {heading}
      </h1>
      <StartButton text={t("home.newMeeting")} hint={hint} onClick={props.onNewMeeting} />
    </div>
  );

  if (list.meetings.length === 0) {
    if (list.loading) return wrap(<p className="orv-list-loading">{t("meetings.loading")}</p>);
    if (list.error) return wrap(<div className="orv-list-failed"><LoadFailed onRetry={() => void refresh()} /></div>);
    if (folderId)
      return wrap(
        <>
          {head}
          <p data-empty-folder="" className="orv-list-empty-folder">
            {t("contexts.emptyHint")}
          </p>
        </>,
      );
    return wrap(
      <div className="orv-list-empty">
        <h2>{t("meetings.empty")}</h2>
        <p>{t("meetings.emptyBody")}</p>
        <StartButton text={t("home.newMeeting")} hint={null} onClick={props.onNewMeeting} />
      </div>,
    );
  }

  return wrap(
    <>
      {head}
      <ActionToast actions={actions} />
      <VirtualMeetingList
        meetings={shown}
        actions={actions}
        onSelect={props.onSelect}
        place={kept?.place ?? 0}
        onPlace={onPlace}
        onRange={list.inView}
      />
      {list.more && (
        <div className="orv-list-more">
          <button
            type="button"
            data-action="show-more"
            onClick={list.showMore}
            className="orv-plain-button orv-list-more-button"
          >
            {t("meetings.showMore")}
          </button>
        </div>
      )}
    </>,
  );
}
