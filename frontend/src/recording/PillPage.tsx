// The recording pill's page: a floating capsule with the level ring, the clock and three
// controls. It keeps no meeting of its own: timing and levels come from the main window's
// recording view, and its stop goes back there.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { useI18n } from "../i18n/locale";
import { DRAG_REGION_ATTRIBUTE, emitTo, invoke, subscribe } from "../ipc";
import { formatPillTime } from "./format";
import { nextRingValue, pillElapsedMs, ringLook, type PillTiming } from "./pillModel";
import "./recording.css";
import { makePageTransparent } from "./transparentPage";

export const PILL_TICK_MS = 500;
const ACCENT = "#e64980";
const drag = { [DRAG_REGION_ATTRIBUTE]: "" };
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const quiet = () => {};

export function PillPage() {
  const { t } = useI18n();
  // Two numbers, so that a repeated level (silence) does not redraw the page.
  const [sys, setSys] = useState(0);
  const [mic, setMic] = useState(0);
  const [timing, setTiming] = useState<PillTiming>(() => ({ startedAt: Date.now(), pausedMs: 0, pausedAt: null }));
  const [now, setNow] = useState(() => Date.now());
  const [hovered, setHovered] = useState(false);
  const ring = useRef(0);

  useEffect(() => {
    makePageTransparent();
    const offLevel = subscribe<{ sys?: unknown; mic?: unknown }>("pill-level", (e) => {
      setSys(num(e.payload?.sys) ?? 0);
      setMic(num(e.payload?.mic) ?? 0);
    });
    const offState = subscribe<Partial<PillTiming>>("pill-state", (e) => {
      const s = e.payload ?? {};
      setTiming({ startedAt: num(s.startedAt) ?? Date.now(), pausedMs: num(s.pausedMs) ?? 0, pausedAt: num(s.pausedAt) });
    });
    emitTo("main", "pill-ready", {}).catch(quiet);
    const tick = setInterval(() => setNow(Date.now()), PILL_TICK_MS);
    return () => {
      offLevel();
      offState();
      clearInterval(tick);
    };
  }, []);

  const paused = timing.pausedAt !== null;
  ring.current = nextRingValue(ring.current, sys, mic, paused);
  const look = ringLook(ring.current);
  const pauseLabel = paused ? t("recordingBanner.resume") : t("recordingBanner.pause");

  const square: CSSProperties = {
    width: 22,
    height: 22,
    padding: 0,
    border: "none",
    borderRadius: 6,
    display: "inline-flex",
    alignItems: "center",
    justifyContent: "center",
    background: hovered ? "rgba(255,255,255,0.14)" : "rgba(255,255,255,0.08)",
    cursor: "pointer",
    flexShrink: 0,
  };

  return (
    <div
      data-page="pill"
      data-paused={paused ? "true" : "false"}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      style={{
        height: "100vh",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        fontFamily: "Inter, -apple-system, sans-serif",
        userSelect: "none",
        WebkitUserSelect: "none",
        color: "#fff",
      }}
    >
      <div
        style={{
          height: 40,
          display: "flex",
          alignItems: "center",
          gap: 10,
          padding: "0 10px 0 6px",
          boxSizing: "border-box",
          background: "rgba(22, 20, 26, 0.94)",
          backdropFilter: "blur(20px)",
          WebkitBackdropFilter: "blur(20px)",
          border: `1px solid ${hovered ? "rgba(230,73,128,0.55)" : "rgba(255,255,255,0.14)"}`,
          transition: "border-color 120ms",
          borderRadius: 20,
          boxShadow: "0 3px 10px rgba(0,0,0,0.3)",
        }}
      >
        <span
          {...drag}
          data-pill-grip=""
          style={{
            width: 14,
            height: 28,
            display: "grid",
            gridTemplateColumns: "3px 3px",
            gridAutoRows: "3px",
            gap: 3,
            alignContent: "center",
            justifyContent: "center",
            cursor: "grab",
          }}
        >
          {Array.from({ length: 6 }, (_, i) => (
            <span key={i} {...drag} style={{ width: 3, height: 3, borderRadius: 2, background: "rgba(255,255,255,0.35)" }} />
          ))}
        </span>
        <button
          type="button"
          data-action="open"
          aria-label={t("recordingBanner.back")}
          title={t("recordingBanner.back")}
          onClick={() => {
            emitTo("main", "pill-open", {}).catch(quiet);
            invoke("pill_open_main").catch(quiet);
          }}
          style={{
            display: "flex",
            alignItems: "center",
            gap: 9,
            padding: 0,
            border: "none",
            background: "none",
            color: "#fff",
            cursor: "pointer",
          }}
        >
          <span style={{ position: "relative", width: 18, height: 18, display: "inline-block" }}>
            <span
              data-pill-ring=""
              style={{
                position: "absolute",
                inset: 0,
                boxSizing: "border-box",
                borderRadius: "50%",
                border: `2px solid ${ACCENT}`,
                opacity: look.opacity,
                transform: `scale(${look.scale})`,
                transition: "opacity 60ms linear, transform 60ms linear",
              }}
            />
            <span
              style={{
                position: "absolute",
                left: 5,
                top: 5,
                width: 8,
                height: 8,
                borderRadius: "50%",
                background: paused ? "rgba(255,255,255,0.45)" : ACCENT,
                animation: paused ? "none" : "orv-pulse 1.6s ease-in-out infinite",
              }}
            />
          </span>
          <span
            data-pill-time=""
            style={{ fontSize: 12.5, fontWeight: 600, fontVariantNumeric: "tabular-nums", letterSpacing: "0.02em" }}
          >
            {formatPillTime(pillElapsedMs(timing, now))}
          </span>
        </button>
        <button
          type="button"
          data-action="pause"
          aria-label={pauseLabel}
          title={pauseLabel}
          onClick={() => invoke(paused ? "resume_meeting" : "pause_meeting").catch(quiet)}
          style={square}
        >
          {paused ? (
            <span
              style={{
                width: 0,
                height: 0,
                borderTop: "5px solid transparent",
                borderBottom: "5px solid transparent",
                borderLeft: "8px solid #fff",
                marginLeft: 2,
              }}
            />
          ) : (
            <span style={{ display: "flex", gap: 2 }}>
              <span style={{ width: 3, height: 9, borderRadius: 1, background: "#fff" }} />
              <span style={{ width: 3, height: 9, borderRadius: 1, background: "#fff" }} />
            </span>
          )}
        </button>
        <button
          type="button"
          data-action="stop"
          aria-label={t("recordingBanner.stop")}
          title={t("recordingBanner.stop")}
          onClick={() => emitTo("main", "pill-stop", {}).catch(quiet)}
          style={square}
        >
          <span style={{ width: 9, height: 9, borderRadius: 2, background: "#fff" }} />
        </button>
      </div>
    </div>
  );
}
