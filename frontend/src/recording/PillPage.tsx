// The recording pill's page: a floating capsule with the level ring, the clock and three
// controls. It keeps no meeting of its own: timing and levels come from the main window's
// recording view, and its stop goes back there.
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/locale";
import { DRAG_REGION_ATTRIBUTE, emitTo, invoke, subscribe } from "../ipc";
import { formatPillTime } from "./format";
import { nextRingValue, pillElapsedMs, ringLook, type PillTiming } from "./pillModel";
import "./recording.css";
import { makePageTransparent } from "./transparentPage";

export const PILL_TICK_MS = 500;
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

  return (
    <div
      data-page="pill"
      data-paused={paused ? "true" : "false"}
      className="orv-pill-page"
    >
      <div className="orv-pill">
        <span
          {...drag}
          data-pill-grip=""
          className="orv-pill-grip"
        >
          {Array.from({ length: 6 }, (_, i) => (
            <span key={i} {...drag} className="orv-pill-grip-dot" />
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
          className="orv-pill-open"
        >
          <span className="orv-pill-mark">
            <span
              data-pill-ring=""
              className="orv-pill-ring"
              style={{ opacity: look.opacity, transform: `scale(${look.scale})` }}
            />
            <span className="orv-pill-dot" />
          </span>
          <span
            data-pill-time=""
            className="orv-pill-time"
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
          className="orv-pill-square"
        >
          {paused ? (
            <span className="orv-pill-play" />
          ) : (
            <span className="orv-pill-bars">
              <span className="orv-pill-bar" />
              <span className="orv-pill-bar" />
            </span>
          )}
        </button>
        <button
          type="button"
          data-action="stop"
          aria-label={t("recordingBanner.stop")}
          title={t("recordingBanner.stop")}
          onClick={() => emitTo("main", "pill-stop", {}).catch(quiet)}
          className="orv-pill-square"
        >
          <span className="orv-pill-stop-mark" />
        </button>
      </div>
    </div>
  );
}
