// Small status lines of the detail view's tabs: work under way, and where a save stands.
import { useI18n } from "../../i18n/locale";
import type { SaveState } from "../../common/saveScheduler";

export function Spinner({ text }: { text: string }) {
  return (
    <div className="orv-spinner-line">
      <span className="orv-spinner" />
      {text}
    </div>
  );
}

const SAVE_TEXT: Record<SaveState, string | null> = {
  idle: null,
  saving: "meetingDetail.saving",
  saved: "meetingDetail.saved",
  error: "meetingDetail.saveFailed",
};

export function SaveIndicator({ state }: { state: SaveState }) {
  const { t } = useI18n();
  const key = SAVE_TEXT[state];
  return (
    <div data-save-state={state} className="orv-save-state">
      {key ? t(key) : ""}
    </div>
  );
}
