// The update pill (last line of the sidebar's status area) and the update row of the
// About card on the profile page.
import type { CSSProperties } from "react";
import { buildSettings } from "../common/buildSettings";
import { useI18n } from "../i18n/locale";
import { openUrl } from "../ipc/window";
import { usePalette } from "../styles/theme";
import type { Updater } from "./updater";

type PillProps = {
  updater: Updater;
  isRecording: boolean;
  collapsed: boolean;
  // Opens the profile page, whose About card shows the state and offers a check.
  onOpenAbout: () => void;
};

const versionOf = (u: Updater) => ("version" in u.state ? u.state.version : "");

export function UpdatePill({ updater, isRecording, collapsed, onOpenAbout }: PillProps) {
  const p = usePalette();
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
  const colour = failed ? p.errorText : readyLike || manual ? p.brand : p.textDim;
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
      <div style={{ display: "flex", justifyContent: "center", padding: "6px 0 10px" }}>
        <button
          type="button"
          data-update-pill={status}
          title={tooltip}
          aria-label={tooltip}
          disabled={installing}
          onClick={choose}
          style={{
            width: 8,
            height: 8,
            padding: 0,
            border: "none",
            borderRadius: 4,
            background: colour,
            cursor: installing ? "default" : "pointer",
          }}
        />
      </div>
    );
  }

  const dot: CSSProperties = {
    width: 6,
    height: 6,
    borderRadius: 3,
    background: colour,
    flexShrink: 0,
    animation: status === "ready" ? "orvane-rec-pulse 1.6s ease-in-out infinite" : undefined,
  };
  return (
    <button
      type="button"
      data-update-pill={status}
      title={tooltip}
      disabled={installing}
      onClick={choose}
      style={{
        display: "flex",
        alignItems: "center",
        gap: 8,
        width: "100%",
        boxSizing: "border-box",
        padding: "6px 20px 10px",
        background: "none",
        border: "none",
        textAlign: "left",
        fontSize: 12,
        fontWeight: readyLike ? 600 : 400,
        color: colour,
        cursor: installing ? "default" : "pointer",
        fontFamily: "inherit",
      }}
    >
      {/* Without a dot a blank of its width keeps the text in line with the sync indicator's. */}
      {readyLike || failed || manual ? <span data-update-dot style={dot} /> : <span style={{ width: 6, flexShrink: 0 }} />}
      <span style={{ whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}>{label}</span>
    </button>
  );
}

export function AboutUpdateRow({ updater }: { updater: Updater }) {
  const p = usePalette();
  const { t } = useI18n();
  const { status } = updater.state;
  const version = versionOf(updater);
  const downloadPage = buildSettings().downloadPage;

  const line: Record<string, string | null> = {
    idle: null,
    checking: t("settings.about.checking"),
    upToDate: t("settings.about.upToDate"),
    checkError: t("settings.about.checkError"),
    downloading: t("settings.about.downloading", { version }),
    ready: t("settings.about.ready", { version }),
    installing: t("updateBanner.installing"),
    installError: t("updateBanner.failed") + downloadPage,
    manual: t("settings.about.manual", { version }),
  };
  const text = line[status];
  const isError = status === "checkError" || status === "installError";
  const busy = status === "checking" || status === "downloading" || status === "installing";
  // A failed install can be tried again: its package is still downloaded.
  const offersInstall = status === "ready" || status === "installError";

  const button: CSSProperties = {
    padding: "7px 14px",
    borderRadius: 8,
    border: `1px solid ${p.buttonBorder}`,
    background: p.buttonBg,
    color: p.text,
    fontSize: 13,
    fontWeight: 500,
    fontFamily: "inherit",
    cursor: busy ? "default" : "pointer",
    opacity: busy ? 0.6 : 1,
    flexShrink: 0,
  };

  return (
    <div data-about-update={status} style={{ display: "flex", alignItems: "center", gap: 16 }}>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontSize: 14, fontWeight: 600 }}>
          {t("settings.about.version", { version: updater.currentVersion ?? "…" })}
        </div>
        {text && (
          <div
            data-about-update-line
            style={{ marginTop: 4, fontSize: 13, color: isError ? p.errorText : p.textMuted, overflowWrap: "anywhere" }}
          >
            {text}
          </div>
        )}
      </div>
      {status === "manual" ? (
        downloadPage && (
          <button type="button" data-about-update-button="download" style={button} onClick={() => void openUrl(downloadPage).catch(() => {})}>
            {t("settings.about.download")}
          </button>
        )
      ) : offersInstall ? (
        <button type="button" data-about-update-button="restart" style={button} onClick={updater.installAndRestart}>
          {t("updateBanner.restart")}
        </button>
      ) : (
        updater.available && (
          <button
            type="button"
            data-about-update-button="check"
            style={button}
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
