// The bar at the bottom of the content column while a meeting records and the user is
// elsewhere in the application; its button brings the recording screen back.
import { useI18n } from "../i18n/locale";
import "./recording.css";

export function RecordingBanner({ onBack }: { onBack: () => void }) {
  const { t } = useI18n();
  return (
    <div
      role="status"
      data-recording-banner=""
      className="orv-rec-banner"
    >
      <span aria-hidden className="orv-rec-banner-dot" />
      <span className="orv-rec-banner-text">{t("recordingBanner.text")}</span>
      <button type="button" onClick={onBack} className="orv-rec-banner-back">
        {t("recordingBanner.back")}
      </button>
    </div>
  );
}
