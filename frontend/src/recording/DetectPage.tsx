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
      style={{
        height: "100vh",
        display: "flex",
        alignItems: "center",
        fontFamily: "Inter, -apple-system, sans-serif",
        userSelect: "none",
        WebkitUserSelect: "none",
        cursor: "default",
      }}
    >
      <div
        data-detect-card=""
        style={{
          width: "100%",
          display: "flex",
          alignItems: "center",
          gap: 12,
          padding: "10px 12px 10px 16px",
          boxSizing: "border-box",
          background: "rgba(28, 26, 30, 0.92)",
          backdropFilter: "blur(20px)",
          WebkitBackdropFilter: "blur(20px)",
          border: "1px solid rgba(255,255,255,0.12)",
          borderRadius: 14,
          boxShadow: "0 10px 32px rgba(0,0,0,0.4)",
          overflow: "hidden",
        }}
      >
        <img src="/logo.png" alt="Orvane" width={26} height={26} style={{ borderRadius: 7, flexShrink: 0 }} />
        <div style={{ flex: 1, minWidth: 0, textAlign: "left" }}>
          <div style={{ display: "flex", alignItems: "center", gap: 6, fontSize: 13, fontWeight: 600, color: "#fff", lineHeight: 1.25 }}>
            <span
              aria-hidden
              style={{
                width: 7,
                height: 7,
                flexShrink: 0,
                borderRadius: "50%",
                background: "#ff453a",
                animation: "orvane-rec-pulse 1.6s ease-in-out infinite",
              }}
            />
            {payload.kind === "calendar" ? t("detect.popupCalendarTitle") : t("detect.popupMicTitle")}
          </div>
          <div
            data-detect-label=""
            style={{
              fontSize: 11.5,
              color: "rgba(255,255,255,0.55)",
              lineHeight: 1.3,
              whiteSpace: "nowrap",
              overflow: "hidden",
              textOverflow: "ellipsis",
            }}
          >
            {payload.label ? payload.label : t("detect.popupMicFallback")}
          </div>
        </div>
        <button
          type="button"
          data-action="record"
          onClick={record}
          style={{
            background: "#e64980",
            color: "#fff",
            border: "none",
            fontSize: 12,
            fontWeight: 600,
            padding: "7px 14px",
            borderRadius: 9,
            whiteSpace: "nowrap",
            cursor: "pointer",
          }}
        >
          {t("detect.record")}
        </button>
        <button
          type="button"
          data-action="dismiss"
          aria-label={t("detect.dismiss")}
          title={t("detect.dismiss")}
          onClick={dismiss}
          style={{ background: "none", border: "none", padding: "0 2px", fontSize: 13, color: "rgba(255,255,255,0.5)", cursor: "pointer" }}
        >
          ✕
        </button>
      </div>
    </div>
  );
}
