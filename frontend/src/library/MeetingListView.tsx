// The list of all meetings, or of one folder's meetings, read again every 8 seconds.
import { useEffect, type ReactNode } from "react";
import { useI18n } from "../i18n/locale";
import { modifierText } from "../common/keyNames";
import { usePalette } from "../styles/theme";
import { LoadFailed } from "./HomeView";
import { ActionToast, MeetingGroups, StartButton } from "./MeetingGroups";
import { useMeetingActions } from "./meetingActions";
import { useMeetingList } from "./meetingList";

export type MeetingListViewProps = {
  folderId?: string | null;
  folderName?: string | null;
  onSelect: (meetingId: string) => void;
  onNewMeeting: () => void;
  refreshToken: number;
};

export const LIST_REFRESH_MS = 8000;

export function MeetingListView(props: MeetingListViewProps) {
  const p = usePalette();
  const { t } = useI18n();
  const folderId = props.folderId ?? null;
  const list = useMeetingList(folderId);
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
  const shown = list.meetings.filter((m) => !actions.hidden.has(m.id));
  const wrap = (body: ReactNode) => (
    <section data-view-frame={frame} style={{ maxWidth: 880, margin: "0 auto", padding: "48px 32px", minHeight: "100%", boxSizing: "border-box" }}>
      {body}
    </section>
  );
  const head = (
    <div style={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: 16, marginBottom: 24 }}>
      <h1 data-list-heading style={{ fontSize: 26, fontWeight: 600, margin: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
        {heading}
      </h1>
      <StartButton text={t("home.newMeeting")} hint={hint} onClick={props.onNewMeeting} />
    </div>
  );

  if (list.meetings.length === 0) {
    if (list.loading) return wrap(<p style={{ color: p.textMuted, textAlign: "center", marginTop: "30vh" }}>{t("meetings.loading")}</p>);
    if (list.error) return wrap(<div style={{ marginTop: "25vh" }}><LoadFailed onRetry={() => void refresh()} /></div>);
    if (folderId)
      return wrap(
        <>
          {head}
          <p data-empty-folder="" style={{ color: p.textMuted, textAlign: "center", marginTop: 80 }}>
            {t("contexts.emptyHint")}
          </p>
        </>,
      );
    return wrap(
      <div style={{ textAlign: "center", marginTop: "22vh" }}>
        <h2 style={{ fontSize: 20, fontWeight: 600, margin: "0 0 8px" }}>{t("meetings.empty")}</h2>
        <p style={{ color: p.textMuted, maxWidth: 440, margin: "0 auto 20px", lineHeight: 1.5 }}>{t("meetings.emptyBody")}</p>
        <StartButton text={t("home.newMeeting")} hint={null} onClick={props.onNewMeeting} />
      </div>,
    );
  }

  return wrap(
    <>
      {head}
      <ActionToast actions={actions} />
      <MeetingGroups meetings={shown} actions={actions} onSelect={props.onSelect} />
      {list.more && (
        <div style={{ textAlign: "center", marginTop: 20 }}>
          <button
            type="button"
            data-action="show-more"
            onClick={list.showMore}
            style={{ padding: "7px 16px", borderRadius: 8, border: `1px solid ${p.buttonBorder}`, background: p.buttonBg, color: p.text }}
          >
            {t("meetings.showMore")}
          </button>
        </div>
      )}
    </>,
  );
}
