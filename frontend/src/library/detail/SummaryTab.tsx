// The summary tab: the summary's editor, the regenerate button and why a summary failed.
import { RefreshCw } from "lucide-react";
import { NotesEditor } from "../../editor/NotesEditor";
import { useI18n } from "../../i18n/locale";
import { ErrorDetail } from "../../common/ErrorDetail";
import type { SaveState } from "../../common/saveScheduler";
import { NotLoaded, SaveIndicator, Spinner } from "./status";

export type SummaryTabProps = {
  text: string;
  onEdit: (text: string) => void;
  save: SaveState;
  generating: boolean;
  applying: boolean;
  generateError: string | null;
  onRegenerate: () => void;
  // Set while the account's part of the meeting could not be had.
  notLoaded?: { asking: boolean; onRetry: () => void } | null;
};

export function SummaryTab({ text, onEdit, save, generating, applying, generateError, onRegenerate, notLoaded }: SummaryTabProps) {
  const { t } = useI18n();
  const busy = generating || applying;
  const busyText = applying ? t("templates.applyingTemplate") : t("meetingDetail.generatingSummary");
  return (
    <div data-detail-pane="summary">
      {busy && text === "" ? (
        <Spinner text={busyText} />
      ) : notLoaded && text === "" ? (
        <NotLoaded {...notLoaded} />
      ) : (
        <>
          <NotesEditor value={text} onChange={onEdit} placeholder={t("meetingDetail.noSummary")} minHeight={200} />
          {busy && <p className="orv-detail-busy">{busyText}</p>}
        </>
      )}
      <div className="orv-detail-summary-actions">
        <button type="button" data-detail-regenerate disabled={busy} onClick={onRegenerate} className="orv-round-button">
          <RefreshCw size={14} />
          {t("meetingDetail.regenerateSummary")}
        </button>
        <SaveIndicator state={save} />
      </div>
      {generateError && (
        <p data-detail-generate-error className="orv-detail-error orv-detail-generate-error">
          {t("meetingDetail.summaryFailed")}
          <ErrorDetail text={generateError} />
        </p>
      )}
    </div>
  );
}
