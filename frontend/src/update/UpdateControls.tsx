// The update pill (last line of the sidebar's status area) and the update row of the
// About card on the profile page.
import { buildSettings } from "../common/buildSettings";
import { ErrorDetail } from "../common/ErrorDetail";
import { useI18n } from "../i18n/locale";
import { openUrl } from "../ipc/window";
import type { Updater } from "./updater";
import "./update.css";

type PillProps = {
  updater: Updater;
  isRecording: boolean;
  collapsed: boolean;
  // Opens the profile page, whose About card shows the state and offers a check.
  onOpenAbout: () => void;
};

const versionOf = (u: Updater) => ("version" in u.state ? u.state.version : "");

export function UpdatePill({ updater, isRecording, collapsed, onOpenAbout }: PillProps) {
  const { t } = useI18n();
  const { status } = updater.state;
  const readyLike = status === "ready" || status === "installing";
  const failed = status === "installError";
  const manual = status === "manual";
  const version = versionOf(updater);
  const current = updater.currentVersion ?? "…";
  const downloadPage = buildSettings().downloadPage;

  const tooltip = readyLike
    ? t(isRecording ? "updatePill.waitRecording" : "updatePill.readyTooltip", { version })
    : failed
      ? t("updateBanner.failed") + downloadPage
      : manual
        ? t("updatePill.manual", { version })
        : updater.available
          ? t("updatePill.current", { version: current })
          : // A build without an update endpoint offers no check: the About card shows the version only.
            t("settings.about.version", { version: current });
  const tone = failed ? " orv-update-failed" : readyLike || manual ? " orv-update-ready" : "";
  const label =
    status === "installing"
      ? t("updateBanner.installing")
      : status === "ready" || manual
        ? t("updatePill.available")
        : failed
          ? t("updatePill.failed")
          : "v" + current;

  const choose = () => {
    if (status === "ready" && !isRecording) updater.installAndRestart();
    else if (!readyLike) onOpenAbout();
  };
  const installing = status === "installing";

  if (collapsed) {
    if (!readyLike && !failed && !manual) return null;
    return (
      <div className="orv-update-dot-row">
        <button
          type="button"
          data-update-pill={status}
          title={tooltip}
          aria-label={tooltip}
          disabled={installing}
          onClick={choose}
          className={`orv-update-dot-button${tone}`}
        />
      </div>
    );
  }

  return (
    <button
      type="button"
      data-update-pill={status}
      title={tooltip}
      disabled={installing}
      onClick={choose}
      className={`orv-update-pill${tone}`}
      style={{ fontWeight: readyLike ? 600 : 400 }}
    >
      {/* Without a dot a blank of its width keeps the text in line with the sync indicator's. */}
      {readyLike || failed || manual ? (
        <span
          data-update-dot
          className="orv-update-dot"
          style={{ animation: status === "ready" ? "orvane-rec-pulse 1.6s ease-in-out infinite" : undefined }}
        />
      ) : (
        <span className="orv-update-blank" />
      )}
      <span className="orv-update-label">{label}</span>
    </button>
  );
}

export function AboutUpdateRow({ updater }: { updater: Updater }) {
  const { t } = useI18n();
  const { status } = updater.state;
  const version = versionOf(updater);
  const downloadPage = buildSettings().downloadPage;

  const line: Record<string, string | null> = {
    idle: null,
    checking: t("settings.about.checking"),
    upToDate: t("settings.about.upToDate"),
    checkError: t("settings.about.checkError"),
    refused: t("settings.about.refused"),
    downloading: t("settings.about.downloading", { version }),
    ready: t("settings.about.ready", { version }),
    installing: t("updateBanner.installing"),
    installError: t("updateBanner.failed") + downloadPage,
    manual: t("settings.about.manual", { version }),
  };
  const text = line[status];
  const isError = status === "checkError" || status === "refused" || status === "installError";
  const busy = status === "checking" || status === "downloading" || status === "installing";
  // A failed install can be tried again: its package is still downloaded.
  const offersInstall = status === "ready" || status === "installError";

  return (
    <div data-about-update={status} className="orv-about-update">
      <div className="orv-about-update-text">
        <div className="orv-about-update-version">
          {t("settings.about.version", { version: updater.currentVersion ?? "…" })}
        </div>
        {text && (
          <div
            data-about-update-line
            className={isError ? "orv-about-update-line orv-about-update-failed" : "orv-about-update-line"}
          >
            {text}
          </div>
        )}
        {updater.state.status === "refused" && <ErrorDetail text={updater.state.reason} />}
      </div>
      {status === "manual" ? (
        downloadPage && (
          <button type="button" data-about-update-button="download" className="orv-about-update-button" onClick={() => void openUrl(downloadPage).catch(() => {})}>
            {t("settings.about.download")}
          </button>
        )
      ) : offersInstall ? (
        <button type="button" data-about-update-button="restart" className="orv-about-update-button" onClick={updater.installAndRestart}>
          {t("updateBanner.restart")}
        </button>
      ) : (
        updater.available && (
          <button
            type="button"
            data-about-update-button="check"
            className="orv-about-update-button"
            disabled={busy}
            onClick={updater.checkNow}
          >
            {t("settings.about.check")}
          </button>
        )
      )}
    </div>
  );
}
