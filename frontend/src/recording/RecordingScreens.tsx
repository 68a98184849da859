// The three screens of the recording view: setting a meeting up, the live recording and
// the transcription that follows the stop. They draw what the view hands them.
import { ArrowLeft, Pause, Pencil, Play } from "lucide-react";
import { useLayoutEffect, useRef, type CSSProperties, type ReactNode } from "react";
import { FolderPill, type FolderListItem } from "../folders";
import type { Palette } from "../styles/palette";
import { LevelBars, type LevelStore } from "./LevelBars";
import { startLiveMotion } from "./liveMotion";
import { NotesEditor } from "../editor/NotesEditor";
import { bareField, useGrowingField } from "./growingField";
import { processingFraction, type RecordingScreenState } from "./recordingState";

type T = (key: string, values?: Record<string, string | number>) => string;

const column: CSSProperties = {
  maxWidth: 720,
  margin: "0 auto",
  padding: "64px 36px 48px",
  boxSizing: "border-box",
};

const brandButton = (p: Palette): CSSProperties => ({
  background: p.brand,
  color: "#fff",
  border: "none",
  borderRadius: 8,
  padding: "7px 14px",
  fontSize: 13,
  fontWeight: 600,
  cursor: "pointer",
  whiteSpace: "nowrap",
});

const quietButton = (p: Palette): CSSProperties => ({
  display: "inline-flex",
  alignItems: "center",
  gap: 6,
  background: p.buttonBg,
  color: p.text,
  border: `1px solid ${p.buttonBorder}`,
  borderRadius: 999,
  padding: "5px 12px",
  fontSize: 13,
  fontWeight: 500,
  cursor: "pointer",
});

export function ErrorBox({ text, p }: { text: string; p: Palette }) {
  return (
    <div
      role="alert"
      data-recording-error=""
      style={{
        marginTop: 16,
        padding: "10px 12px",
        borderRadius: 8,
        fontSize: 13,
        background: p.warningBg,
        border: `1px solid ${p.warningBorder}`,
        color: p.warningText,
        overflowWrap: "anywhere",
      }}
    >
      {text}
    </div>
  );
}

function Band({ children, p, name }: { children: ReactNode; p: Palette; name: string }) {
  return (
    <div
      data-band={name}
      style={{
        display: "flex",
        alignItems: "center",
        gap: 12,
        padding: "8px 20px",
        fontSize: 13,
        background: p.warningBg,
        borderBottom: `1px solid ${p.warningBorder}`,
        color: p.warningText,
      }}
    >
      <span style={{ flex: 1 }}>{children}</span>
    </div>
  );
}

const bandButton = (p: Palette): CSSProperties => ({
  ...quietButton(p),
  borderRadius: 6,
  padding: "3px 10px",
  fontSize: 12,
  color: p.warningText,
  background: "transparent",
  borderColor: p.warningBorder,
});

function Bar({ fraction, width, p, seconds }: { fraction: number; width: string | number; p: Palette; seconds: number }) {
  return (
    <div style={{ height: 3, width, maxWidth: 320, background: p.border, borderRadius: 2, overflow: "hidden", marginTop: 8 }}>
      <div
        data-progress-bar=""
        style={{ height: "100%", width: `${fraction * 100}%`, background: p.brand, transition: `width ${seconds}s` }}
      />
    </div>
  );
}

type Folders = { folders: FolderListItem[]; value: string | null; onChange: (id: string | null) => void };

type IdleProps = {
  p: Palette;
  t: T;
  state: RecordingScreenState;
  heading: string;
  onHeading: (v: string) => void;
  notes: string;
  onNotes: (v: string) => void;
  folders: Folders;
  onStart: () => void;
  onHome: () => void;
};

export function IdleScreen({ p, t, state, heading, onHeading, notes, onNotes, folders, onStart, onHome }: IdleProps) {
  return (
    <div data-recording-screen="idle" style={{ ...column, animation: "orv-fade-rise 200ms ease-out" }}>
      <button type="button" onClick={onHome} style={quietButton(p)}>
        <ArrowLeft size={14} aria-hidden />
        {t("nav.home")}
      </button>
      <input
        data-heading-field=""
        className="orv-heading-field"
        value={heading}
        onChange={(e) => onHeading(e.target.value)}
        style={{
          display: "block",
          width: "100%",
          margin: "20px 0 16px",
          padding: 0,
          border: "none",
          borderRadius: 0,
          background: "transparent",
          color: p.text,
          fontSize: 28,
          fontWeight: 700,
        }}
      />
      <div
        style={{
          background: p.surface,
          border: `1px solid ${p.border}`,
          borderRadius: 14,
          boxShadow: p.cardShadow,
          overflow: "hidden",
        }}
      >
        <div style={{ display: "flex", alignItems: "center", gap: 10, padding: "10px 14px", borderBottom: `1px solid ${p.border}` }}>
          <span
            style={{
              display: "inline-flex",
              alignItems: "center",
              gap: 6,
              fontSize: 12,
              fontWeight: 600,
              color: p.textMuted,
              background: p.bg,
              borderRadius: 999,
              padding: "3px 10px",
            }}
          >
            <Pencil size={12} aria-hidden />
            Notes
          </span>
          <FolderPill folders={folders.folders} value={folders.value} onChange={folders.onChange} />
          <span style={{ flex: 1 }} />
          <button type="button" className="orv-rec-button" data-action="start" onClick={onStart} style={brandButton(p)}>
            Start transcribing
          </button>
        </div>
        <div style={{ padding: "16px 18px" }}>
          <div data-notes-field="">
            <NotesEditor
              value={notes}
              onChange={onNotes}
              minHeight={160}
              placeholder="Orvane AI will summarize your notes and transcript after the meeting."
            />
          </div>
        </div>
      </div>
      {state.download && (
        <div style={{ marginTop: 16, fontSize: 13, color: p.textMuted }}>
          Downloading transcription model… {Math.round(state.download.percent).toFixed(0)}%
          <Bar fraction={state.download.percent / 100} width="100%" p={p} seconds={0.2} />
        </div>
      )}
      {state.error && <ErrorBox text={state.error} p={p} />}
    </div>
  );
}

// A one-row text area that grows with what is typed.
function TitleField({ value, onChange, p }: { value: string; onChange: (v: string) => void; p: Palette }) {
  const ref = useGrowingField(value);
  return (
    <textarea
      ref={ref}
      rows={1}
      data-title-field=""
      className="orv-title-field"
      value={value}
      placeholder="Untitled meeting"
      onChange={(e) => onChange(e.target.value)}
      style={{
        flex: 1,
        minWidth: 80,
        ...bareField(p),
        overflow: "hidden",
        fontWeight: 600,
        lineHeight: 1.4,
      }}
    />
  );
}

type LiveProps = {
  p: Palette;
  t: T;
  state: RecordingScreenState;
  levels: LevelStore;
  // The elapsed clock's text at this moment.
  clock: () => string;
  title: string;
  onTitle: (v: string) => void;
  notes: string;
  onNotes: (v: string) => void;
  folders: Folders;
  onPauseResume: () => void;
  onStop: () => void;
  onOpenSettings: () => void;
  onDismissInactivity: () => void;
};

export function LiveScreen(props: LiveProps) {
  const { p, t, state } = props;
  const pauseLabel = state.paused ? t("recordingBanner.resume") : t("recordingBanner.pause");
  const root = useRef<HTMLDivElement>(null);
  const clock = useRef(props.clock);
  clock.current = props.clock;
  useLayoutEffect(() => {
    if (!root.current) return;
    return startLiveMotion(root.current, () => clock.current(), !state.paused);
  }, [state.paused]);
  return (
    <div
      ref={root}
      data-recording-screen="live"
      data-paused={state.paused ? "true" : "false"}
      style={{
        height: "100%",
        display: "flex",
        flexDirection: "column",
        paddingTop: 36,
        boxSizing: "border-box",
        animation: "orv-fade 180ms ease-out",
      }}
    >
      <div
        style={{
          minHeight: 64,
          display: "flex",
          alignItems: "center",
          gap: 14,
          padding: "10px 20px",
          boxSizing: "border-box",
          background: p.surface,
          borderTop: `1px solid ${p.border}`,
          borderBottom: `1px solid ${p.border}`,
        }}
      >
        <span
          aria-hidden
          data-live-dot=""
          style={{ width: 8, height: 8, flexShrink: 0, borderRadius: "50%", background: state.paused ? p.textDim : p.brand }}
        />
        <TitleField value={props.title} onChange={props.onTitle} p={p} />
        <FolderPill folders={props.folders.folders} value={props.folders.value} onChange={props.folders.onChange} />
        {state.download && (
          <span style={{ fontSize: 12, color: p.textMuted }}>Downloading… {Math.round(state.download.percent)}%</span>
        )}
        {state.paused ? (
          <span data-paused-label="" style={{ fontSize: 12, fontWeight: 600, color: p.textMuted }}>
            {t("recordingBanner.paused")}
          </span>
        ) : (
          <LevelBars
            p={p}
            levels={props.levels}
            modelReady={state.modelReady}
            labels={{ system: t("recordingBanner.levelSystem"), mic: t("recordingBanner.levelMic") }}
          />
        )}
        {/* The clock's text sits out of the row's flow in a box of its own size: a text
            change inside the row would lay the row out again, and the engine repaints the
            window from the row down after that, every second. liveMotion.ts sizes the box
            to the text's length. */}
        <span
          data-elapsed-box=""
          style={{
            position: "relative",
            display: "inline-block",
            flexShrink: 0,
            width: "5ch",
            height: 16,
            lineHeight: "16px",
            fontFamily: "ui-monospace, SFMono-Regular, Menlo, monospace",
            fontVariantNumeric: "tabular-nums",
            fontSize: 13,
            color: p.textMuted,
          }}
        >
          <span data-elapsed="" style={{ position: "absolute", left: 0, top: 0, whiteSpace: "nowrap" }} />
        </span>
        <button
          type="button"
          data-action="pause"
          aria-label={pauseLabel}
          title={pauseLabel}
          onClick={props.onPauseResume}
          style={{ ...quietButton(p), borderRadius: 8 }}
        >
          {state.paused ? <Play size={13} aria-hidden /> : <Pause size={13} aria-hidden />}
          {pauseLabel}
        </button>
        <button type="button" className="orv-rec-button" data-action="stop" onClick={props.onStop} style={brandButton(p)}>
          Stop
        </button>
      </div>
      {state.systemAudioDenied && (
        <Band p={p} name="system-audio-denied">
          {t("permissions.deniedDuringRecording")}{" "}
          <button type="button" onClick={props.onOpenSettings} style={{ ...bandButton(p), marginLeft: 8 }}>
            {t("permissions.openSettings")}
          </button>
        </Band>
      )}
      {state.inactivityMs !== null && (
        <Band p={p} name="inactivity">
          No audio detected for {Math.floor(state.inactivityMs / 60000)} min — recording will auto-stop at 10 min of silence.{" "}
          <button type="button" aria-label="Dismiss" onClick={props.onDismissInactivity} style={{ ...bandButton(p), marginLeft: 8 }}>
            Dismiss
          </button>
        </Band>
      )}
      <div style={{ flex: 1, overflowY: "auto", padding: "32px 48px", boxSizing: "border-box" }}>
        <div data-notes-field="">
          <NotesEditor
            value={props.notes}
            onChange={props.onNotes}
            minHeight={400}
            autoFocus
            placeholder={state.modelReady ? "Take notes here while recording..." : "Preparing transcription model..."}
          />
        </div>
        {state.error && <ErrorBox text={state.error} p={p} />}
      </div>
    </div>
  );
}

type ProcessingProps = { p: Palette; t: T; state: RecordingScreenState; heading: string; title: string; onBack: () => void };

export function ProcessingScreen({ p, t, state, heading, title, onBack }: ProcessingProps) {
  const text = state.localProgress
    ? t("activeMeeting.transcribingLocallyProgress", { done: state.localProgress.done, total: state.localProgress.total })
    : state.progress
      ? t("activeMeeting.transcribingAudioProgress", { done: state.progress.done, total: state.progress.total })
      : t("activeMeeting.transcribingAudio");
  const fraction = processingFraction(state);
  return (
    <div data-recording-screen="processing" style={{ ...column, animation: "orv-fade 180ms ease-out" }}>
      <div style={{ fontSize: 13, color: p.textDim }}>{heading}</div>
      <div data-processing-title="" style={{ fontSize: 26, fontWeight: 700, margin: "4px 0 20px", minHeight: 34 }}>
        {title}
      </div>
      {!state.transcriptFailed && (
      <div style={{ display: "flex", alignItems: "center", gap: 10, fontSize: 14, color: p.textMuted }}>
        <span
          aria-hidden
          style={{
            width: 16,
            height: 16,
            boxSizing: "border-box",
            borderRadius: "50%",
            border: `2px solid ${p.brand}`,
            borderTopColor: "transparent",
            animation: "orv-spin 0.9s linear infinite",
          }}
        />
        <span data-processing-text="">{text}</span>
      </div>
      )}
      {!state.transcriptFailed && fraction !== null && <Bar fraction={fraction} width={320} p={p} seconds={0.3} />}
      {state.transcriptFailed && (
        <>
          {state.error && <ErrorBox text={state.error} p={p} />}
          <button type="button" data-action="back-home" onClick={onBack} style={{ ...quietButton(p), marginTop: 16 }}>
            <ArrowLeft size={14} aria-hidden />
            {t("nav.home")}
          </button>
        </>
      )}
    </div>
  );
}
