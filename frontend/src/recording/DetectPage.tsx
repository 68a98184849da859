// The meeting-detected popup's page: a card offering to record the call the detector
// found. Record asks the main window to start a meeting; "Not now" snoozes the popup;
// without an answer the card hides itself after 30 seconds.
import { useCallback, useEffect, useRef, useState } from "react";
import { analytics } from "../analytics";
import { useI18n } from "../i18n/locale";
import { currentWindow, emitTo, invoke, subscribe } from "../ipc";
import "./recording.css";
import { makePageTransparent } from "./transparentPage";

export type DetectPayload = { kind: string; label?: string | null; title?: string | null };

export const DETECT_HIDE_MS = 30_000;
const quiet = () => {};

// The meeting title a Record passes on: only a calendar offer names one.
export function acceptedTitle(payload: DetectPayload): string | null {
  if (payload.kind !== "calendar") return null;
  return payload.title ?? payload.label ?? null;
}

export function DetectPage() {
  const { t } = useI18n();
  const [payload, setPayload] = useState<DetectPayload | null>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  const hide = useCallback(() => {
    clearTimeout(hideTimer.current);
    hideTimer.current = undefined;
    currentWindow().hide().catch(quiet);
    setPayload(null);
  }, []);

  useEffect(() => {
    makePageTransparent();
    const off = subscribe<DetectPayload>("detect-payload", (e) => {
      const next = e.payload;
      if (!next || typeof next !== "object") return;
      setPayload(next);
      analytics.capture("call_detected", { kind: next.kind, app: next.kind === "mic" ? (next.label ?? null) : null });
      clearTimeout(hideTimer.current);
      hideTimer.current = setTimeout(hide, DETECT_HIDE_MS);
    });
    return () => {
      off();
      clearTimeout(hideTimer.current);
    };
  }, [hide]);

  if (!payload) return <div data-page="detect" />;

  const record = () => {
    analytics.capture("call_prompt_accepted", { kind: payload.kind });
    emitTo("main", "detect-accept", { title: acceptedTitle(payload) }).catch(quiet);
    hide();
  };
  const dismiss = () => {
    analytics.capture("call_prompt_dismissed", { kind: payload.kind });
    invoke("detection_dismiss").catch(quiet);
    hide();
  };

  return (
    <div
      data-page="detect"
      className="orv-detect-page"
    >
      <div data-detect-card="" className="orv-detect-card">
        <img src="/logo.png" alt="Orvane" width={26} height={26} className="orv-detect-logo" />
        <div className="orv-detect-text">
          <div className="orv-detect-title">
            <span aria-hidden className="orv-detect-dot" />
            {payload.kind === "calendar" ? t("detect.popupCalendarTitle") : t("detect.popupMicTitle")}
          </div>
          <div
            data-detect-label=""
            className="orv-detect-label"
          >
            {payload.label ? payload.label : t("detect.popupMicFallback")}
          </div>
        </div>
        <button
          type="button"
          data-action="record"
          onClick={record}
          className="orv-detect-record"
        >
          {t("detect.record")}
        </button>
        <button
          type="button"
          data-action="dismiss"
          aria-label={t("detect.dismiss")}
          title={t("detect.dismiss")}
          onClick={dismiss}
          className="orv-detect-dismiss"
        >
          ✕
        </button>
      </div>
    </div>
  );
}
