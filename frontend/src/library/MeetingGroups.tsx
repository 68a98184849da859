// The pieces both meeting lists draw: meetings under day headings, and the toast.
import { Plus } from "lucide-react";
import { useI18n } from "../i18n/locale";
import { usePalette } from "../styles/theme";
import { groupByDay, type DayLabel } from "./format";
import type { MeetingActions } from "./meetingActions";
import type { MeetingListItem } from "./meetingList";
import { MeetingRow } from "./MeetingRow";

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
  const p = usePalette();
  const { locale } = useI18n();
  const dayText = useDayText();
  const groups = groupByDay(props.meetings, new Date(), locale, dayText);
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 18 }}>
      {groups.map((g) => (
        <section key={g.label} data-day-group={g.label}>
          <h3
            style={{
              margin: "0 0 4px 12px",
              fontSize: 11,
              fontWeight: 600,
              letterSpacing: 0.6,
              textTransform: "uppercase",
              color: p.textDim,
            }}
          >
            {g.label}
          </h3>
          {g.items.map((m) => (
            <MeetingRow key={m.id} meeting={m} actions={props.actions} onSelect={props.onSelect} />
          ))}
        </section>
      ))}
    </div>
  );
}

export function ActionToast({ actions }: { actions: MeetingActions }) {
  const p = usePalette();
  const { t } = useI18n();
  const toast = actions.toast;
  if (!toast) return null;
  return (
    <div
      role="status"
      data-toast={toast.kind}
      style={{
        position: "fixed",
        left: "50%",
        bottom: 24,
        transform: "translateX(-50%)",
        zIndex: 60,
        display: "flex",
        alignItems: "center",
        gap: 14,
        padding: "10px 16px",
        borderRadius: 10,
        background: p.surfaceRaised,
        color: p.text,
        border: `1px solid ${p.border}`,
        boxShadow: p.cardShadow,
        fontSize: 13,
      }}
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
            style={{ background: "none", border: "none", color: p.brand, fontWeight: 600, padding: 0 }}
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
  const p = usePalette();
  return (
    <button
      type="button"
      data-action="new-meeting"
      onClick={props.onClick}
      style={{
        display: "inline-flex",
        alignItems: "center",
        gap: 8,
        padding: props.large ? "11px 20px" : "8px 14px",
        borderRadius: 999,
        border: "none",
        background: p.brand,
        color: "#ffffff",
        fontWeight: 600,
        fontSize: props.large ? 15 : 13,
      }}
    >
      <Plus size={props.large ? 18 : 15} aria-hidden="true" />
      {props.text}
      {props.hint && (
        <kbd
          style={{
            fontFamily: "inherit",
            fontSize: 11,
            padding: "2px 6px",
            borderRadius: 4,
            background: "rgba(255, 255, 255, 0.2)",
          }}
        >
          {props.hint}
        </kbd>
      )}
    </button>
  );
}
