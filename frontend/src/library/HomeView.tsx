// The home view: the start of a new meeting and the latest meetings by day.
import { useEffect } from "react";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { modifierText } from "../common/keyNames";
import { ActionToast, MeetingGroups, StartButton } from "./MeetingGroups";
import { useMeetingActions } from "./meetingActions";
import { useMeetingList } from "./meetingList";
import "./library.css";

export type HomeViewProps = { onNewMeeting: () => void; onSelect: (meetingId: string) => void };

export const HOME_LATEST = 20;

export function HomeView({ onNewMeeting, onSelect }: HomeViewProps) {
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
    <section data-view-frame="home" className="orv-home">
      <div className={list.meetings.length > 0 ? "orv-home-hero orv-home-hero-ruled" : "orv-home-hero"}>
        <h1>{t("home.heroTitle")}</h1>
        <p>
          {t("home.heroBody")}
        </p>
        <StartButton large text={t("home.startMeeting")} hint={`${modifierText()}N`} onClick={onNewMeeting} />
      </div>
      <div className="orv-home-recent">
        {list.meetings.length === 0 ? (
          list.loading ? (
            <p className="orv-home-loading">{t("meetings.loading")}</p>
          ) : list.error ? (
            <LoadFailed onRetry={() => void refresh()} />
          ) : null
        ) : (
          <>
            <h2>{t("home.recentMeetings")}</h2>
            <ActionToast actions={actions} />
            <MeetingGroups meetings={latest} actions={actions} onSelect={onSelect} />
            {shown.length > HOME_LATEST && (
              <p data-view-all="" className="orv-home-all">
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
  const { t } = useI18n();
  return (
    <div className="orv-load-failed">
      <p>{t("meetings.loadFailed")}</p>
      <button
        type="button"
        onClick={onRetry}
        className="orv-plain-button"
      >
        {t("meetings.retry")}
      </button>
    </div>
  );
}
