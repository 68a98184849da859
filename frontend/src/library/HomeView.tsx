// The home view: the start of a new meeting and the latest meetings by day.
import { useEffect } from "react";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { modifierText } from "../common/keyNames";
import { usePalette } from "../styles/theme";
import { ActionToast, MeetingGroups, StartButton } from "./MeetingGroups";
import { useMeetingActions } from "./meetingActions";
import { useMeetingList } from "./meetingList";

export type HomeViewProps = { onNewMeeting: () => void; onSelect: (meetingId: string) => void };

export const HOME_LATEST = 20;

export function HomeView({ onNewMeeting, onSelect }: HomeViewProps) {
  const p = usePalette();
  const { t } = useI18n();
  const list = useMeetingList(null);
  const actions = useMeetingActions(list.refresh);
  const { refresh } = list;

  useEffect(() => {
    void refresh();
    // Asked once; on this platform the answer is "unavailable" and nothing is drawn.
    invoke("calendar_status").catch(() => {});
  }, [refresh]);

  const shown = list.meetings.filter((m) => !actions.hidden.has(m.id));
  const latest = shown.slice(0, HOME_LATEST);

  return (
    <section data-view-frame="home" style={{ maxWidth: 760, margin: "0 auto", padding: "72px 32px 48px" }}>
      <div style={{ paddingBottom: 32, borderBottom: list.meetings.length > 0 ? `1px solid ${p.border}` : undefined }}>
        <h1 style={{ fontSize: 36, fontWeight: 700, margin: "0 0 12px", letterSpacing: -0.5 }}>{t("home.heroTitle")}</h1>
        <p style={{ color: p.textMuted, fontSize: 15, lineHeight: 1.55, margin: "0 0 24px", maxWidth: 620 }}>
          {t("home.heroBody")}
        </p>
        <StartButton large text={t("home.startMeeting")} hint={`${modifierText()}N`} onClick={onNewMeeting} />
      </div>
      <div style={{ paddingTop: 28 }}>
        {list.meetings.length === 0 ? (
          list.loading ? (
            <p style={{ color: p.textMuted }}>{t("meetings.loading")}</p>
          ) : list.error ? (
            <LoadFailed onRetry={() => void refresh()} />
          ) : null
        ) : (
          <>
            <h2 style={{ fontSize: 15, fontWeight: 600, margin: "0 0 16px" }}>{t("home.recentMeetings")}</h2>
            <ActionToast actions={actions} />
            <MeetingGroups meetings={latest} actions={actions} onSelect={onSelect} />
            {shown.length > HOME_LATEST && (
              <p data-view-all="" style={{ color: p.textMuted, fontSize: 13, margin: "20px 12px 0" }}>
                {t("home.viewAll")} →
              </p>
            )}
          </>
        )}
      </div>
    </section>
  );
}

export function LoadFailed({ onRetry }: { onRetry: () => void }) {
  const p = usePalette();
  const { t } = useI18n();
  return (
    <div style={{ textAlign: "center", color: p.textMuted, padding: "24px 0" }}>
      <p style={{ margin: "0 0 12px" }}>{t("meetings.loadFailed")}</p>
      <button
        type="button"
        onClick={onRetry}
        style={{
          padding: "6px 14px",
          borderRadius: 8,
          border: `1px solid ${p.buttonBorder}`,
          background: p.buttonBg,
          color: p.text,
        }}
      >
        {t("meetings.retry")}
      </button>
    </div>
  );
}
