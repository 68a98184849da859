// The pieces both meeting lists draw: meetings under day headings, and the toast.
import { Plus } from "lucide-react";
import { useI18n } from "../i18n/locale";
import { groupByDay, type DayLabel } from "./format";
import type { MeetingActions } from "./meetingActions";
import type { MeetingListItem } from "./meetingList";
import { MeetingRow } from "./MeetingRow";
import "./library.css";

export function useDayText() {
  const { t } = useI18n();
  return (label: DayLabel) =>
    label.kind === "today"
      ? t("meetings.dateGroup.today")
      : label.kind === "yesterday"
        ? t("meetings.dateGroup.yesterday")
        : label.text;
}

export function MeetingGroups(props: {
  meetings: MeetingListItem[];
  actions: MeetingActions;
  onSelect: (meetingId: string) => void;
}) {
  const { locale } = useI18n();
  const dayText = useDayText();
  const groups = groupByDay(props.meetings, new Date(), locale, dayText);
  return (
    <div className="orv-day-groups">
      {groups.map((g) => (
        <section key={g.label} data-day-group={g.label}>
          <h3 className="orv-day-title">{g.label}</h3>
          {g.items.map((m) => (
            <MeetingRow key={m.id} meeting={m} actions={props.actions} onSelect={props.onSelect} />
          ))}
        </section>
      ))}
    </div>
  );
}

export function ActionToast({ actions }: { actions: MeetingActions }) {
  const { t } = useI18n();
  const toast = actions.toast;
  if (!toast) return null;
  return (
    <div
      role="status"
      data-toast={toast.kind}
      className="orv-toast"
    >
      {toast.kind === "info" ? (
        toast.text
      ) : (
        <>
          <span>{t("meetingMenu.deleted")}</span>
          <button
            type="button"
            data-action="undo"
            onClick={() => actions.undo(toast.meetingId)}
            className="orv-toast-undo"
          >
            {t("meetingMenu.undo")}
          </button>
        </>
      )}
    </div>
  );
}

// The rounded "New meeting" / "Start meeting" button in the brand colour.
export function StartButton(props: { text: string; hint: string | null; onClick: () => void; large?: boolean }) {
  return (
    <button
      type="button"
      data-action="new-meeting"
      onClick={props.onClick}
      className={props.large ? "orv-start-button orv-start-button-large" : "orv-start-button"}
    >
      <Plus size={props.large ? 18 : 15} aria-hidden="true" />
      {props.text}
      {props.hint && (
        <kbd className="orv-start-hint">{props.hint}</kbd>
      )}
    </button>
  );
}
