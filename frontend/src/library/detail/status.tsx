// Small status lines of the detail view's tabs: work under way, where a save stands, and
// that the meeting's content could not be had from the account.
import { RotateCw } from "lucide-react";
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

// In place of a pane's empty text while the backend could not be asked: the pane may well
// have content in the account.
export function NotLoaded({ asking, onRetry }: { asking: boolean; onRetry: () => void }) {
  const { t } = useI18n();
  return (
    <div data-detail-not-loaded="" className="orv-detail-not-loaded">
      <p>{t("meetingDetail.notLoaded")}</p>
      <button type="button" className="orv-round-button" disabled={asking} onClick={onRetry}>
        <RotateCw size={14} />
        {t("meetingDetail.tryAgain")}
      </button>
    </div>
  );
}
