// The bar at the bottom of the content column while a meeting records and the user is
// elsewhere in the application; its button brings the recording screen back.
import { useI18n } from "../i18n/locale";
import { usePalette } from "../styles/theme";

export function RecordingBanner({ onBack }: { onBack: () => void }) {
  const p = usePalette();
  const { t } = useI18n();
  return (
    <div
      role="status"
      data-recording-banner=""
      style={{
        display: "flex",
        alignItems: "center",
        gap: 10,
        padding: "10px 20px",
        background: p.surface,
        borderTop: `1px solid ${p.border}`,
        fontSize: 13,
        color: p.text,
      }}
    >
      <span
        aria-hidden
        style={{
          width: 8,
          height: 8,
          borderRadius: "50%",
          background: "#e5484d",
          animation: "orvane-rec-pulse 1.2s ease-in-out infinite",
        }}
      />
      <span style={{ flex: 1 }}>{t("recordingBanner.text")}</span>
      <button
        type="button"
        onClick={onBack}
        style={{
          background: p.brand,
          color: "#fff",
          border: "none",
          borderRadius: 999,
          padding: "5px 14px",
          fontSize: 13,
          fontWeight: 600,
          cursor: "pointer",
        }}
      >
        {t("recordingBanner.back")}
      </button>
    </div>
  );
}
