// The three screens of the recording view: setting a meeting up, the live recording and
// the transcription that follows the stop. They draw what the view hands them.
import { ArrowLeft, Pause, Pencil, Play } from "lucide-react";
import { useLayoutEffect, useRef, type ReactNode } from "react";
import { FolderPill, type FolderListItem } from "../folders";
import { LevelBars, type LevelStore } from "./LevelBars";
import { startLiveMotion } from "./liveMotion";
import { NotesEditor } from "../editor/NotesEditor";
import { useGrowingField } from "./growingField";
import { processingFraction, shownError, type RecordingScreenState } from "./recordingState";
import { ErrorDetail } from "../common/ErrorDetail";

type T = (key: string, values?: Record<string, string | number>) => string;

// A failure's text; with `line`, the readable line first and the text below it.
export function ErrorBox({ text, line }: { text: string; line?: string }) {
  return (
    <div role="alert" data-recording-error="" className="orv-rec-error">
      {line === undefined ? text : (
        <>
          {line}
          <ErrorDetail text={text} />
        </>
      )}
    </div>
  );
}

function Band({ children, name }: { children: ReactNode; name: string }) {
  return (
    <div data-band={name} className="orv-band">
      <span>{children}</span>
    </div>
  );
}

// The model download's bar spans its line; the transcription's is 320 px wide.
function Bar({ fraction, kind }: { fraction: number; kind: "download" | "processing" }) {
  return (
    <div className={`orv-rec-bar orv-rec-bar-${kind}`}>
      <div data-progress-bar="" className="orv-rec-bar-fill" style={{ width: `${fraction * 100}%` }} />
    </div>
  );
}

type Folders = { folders: FolderListItem[]; value: string | null; onChange: (id: string | null) => void };

type IdleProps = {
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

export function IdleScreen({ t, state, heading, onHeading, notes, onNotes, folders, onStart, onHome }: IdleProps) {
  const error = shownError(state, t);
  return (
    <div data-recording-screen="idle" className="orv-rec-column orv-rec-idle">
      <button type="button" onClick={onHome} className="orv-quiet-button">
        <ArrowLeft size={14} aria-hidden />
        {t("nav.home")}
      </button>
      <input
        data-heading-field=""
        className="orv-heading-field"
        value={heading}
        onChange={(e) => onHeading(e.target.value)}
      />
      <div className="orv-rec-card">
        <div className="orv-rec-card-head">
          <span className="orv-rec-chip">
            <Pencil size={12} aria-hidden />
            Notes
          </span>
          <FolderPill folders={folders.folders} value={folders.value} onChange={folders.onChange} />
          <span className="orv-rec-spacer" />
          <button type="button" className="orv-rec-button" data-action="start" onClick={onStart}>
            Start transcribing
          </button>
        </div>
        <div className="orv-rec-card-body">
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
        <div className="orv-rec-download">
          Downloading transcription model… {Math.round(state.download.percent).toFixed(0)}%
          <Bar fraction={state.download.percent / 100} kind="download" />
        </div>
      )}
      {error && <ErrorBox text={error} />}
    </div>
  );
}

// A one-row text area that grows with what is typed.
function TitleField({ value, onChange }: { value: string; onChange: (v: string) => void }) {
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
    />
  );
}

type LiveProps = {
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
  const { t, state } = props;
  const error = shownError(state, t);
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
      className="orv-rec-live"
    >
      {/* Two groups: where the bar is too narrow for both, the controls wrap under the
          title and keep their size; the title and the folder give way first. */}
      <div className="orv-rec-live-bar">
        <div className="orv-rec-live-head">
          <span aria-hidden data-live-dot="" className="orv-rec-live-dot" />
          <TitleField value={props.title} onChange={props.onTitle} />
          <FolderPill folders={props.folders.folders} value={props.folders.value} onChange={props.folders.onChange} />
        </div>
        <div className="orv-rec-live-controls">
          {state.download && (
            <span className="orv-rec-live-download">Downloading… {Math.round(state.download.percent)}%</span>
          )}
          {state.paused ? (
            <span data-paused-label="" className="orv-rec-paused">
              {t("recordingBanner.paused")}
            </span>
          ) : (
            <LevelBars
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
            className="orv-rec-elapsed-box"
          >
            <span data-elapsed="" className="orv-rec-elapsed" />
          </span>
          <button
            type="button"
            data-action="pause"
            aria-label={pauseLabel}
            title={pauseLabel}
            onClick={props.onPauseResume}
            className="orv-quiet-button orv-rec-pause"
          >
            {state.paused ? <Play size={13} aria-hidden /> : <Pause size={13} aria-hidden />}
            {pauseLabel}
          </button>
          <button type="button" className="orv-rec-button" data-action="stop" onClick={props.onStop}>
            Stop
          </button>
        </div>
      </div>
      {state.systemAudioDenied && (
        <Band name="system-audio-denied">
          {t("permissions.deniedDuringRecording")}{" "}
          <button type="button" onClick={props.onOpenSettings} className="orv-quiet-button orv-band-button">
            {t("permissions.openSettings")}
          </button>
        </Band>
      )}
      {state.inactivityMs !== null && (
        <Band name="inactivity">
          No audio detected for {Math.floor(state.inactivityMs / 60000)} min — recording will auto-stop at 10 min of silence.{" "}
          <button type="button" aria-label="Dismiss" onClick={props.onDismissInactivity} className="orv-quiet-button orv-band-button">
            Dismiss
          </button>
        </Band>
      )}
      <div className="orv-rec-live-notes">
        <div data-notes-field="">
          <NotesEditor
            value={props.notes}
            onChange={props.onNotes}
            minHeight={400}
            autoFocus
            placeholder={state.modelReady ? "Take notes here while recording..." : "Preparing transcription model..."}
          />
        </div>
        {error && <ErrorBox text={error} />}
        {!state.error && state.notice && (
          <div role="status" data-recording-notice="" className="orv-rec-notice">
            {state.notice}
          </div>
        )}
      </div>
    </div>
  );
}

type ProcessingProps = { t: T; state: RecordingScreenState; heading: string; title: string; onBack: () => void };

export function ProcessingScreen({ t, state, heading, title, onBack }: ProcessingProps) {
  const text = state.localProgress
    ? t("activeMeeting.transcribingLocallyProgress", { done: state.localProgress.done, total: state.localProgress.total })
    : state.progress
      ? t("activeMeeting.transcribingAudioProgress", { done: state.progress.done, total: state.progress.total })
      : t("activeMeeting.transcribingAudio");
  const fraction = processingFraction(state);
  return (
    <div data-recording-screen="processing" className="orv-rec-column orv-rec-processing">
      <div className="orv-rec-processing-heading">{heading}</div>
      <div data-processing-title="" className="orv-rec-processing-title">
        {title}
      </div>
      {!state.transcriptFailed && (
      <div className="orv-rec-processing-line">
        <span aria-hidden className="orv-rec-spinner" />
        <span data-processing-text="">{text}</span>
      </div>
      )}
      {!state.transcriptFailed && fraction !== null && <Bar fraction={fraction} kind="processing" />}
      {state.transcriptFailed && (
        <>
          {state.error && (
            <ErrorBox
              text={state.error}
              line={state.transcriptKept ? t("activeMeeting.transcriptionKept") : t("activeMeeting.transcriptionFailed")}
            />
          )}
          <button type="button" data-action="back-home" onClick={onBack} className="orv-quiet-button orv-rec-back-home">
            <ArrowLeft size={14} aria-hidden />
            {t("nav.home")}
          </button>
        </>
      )}
    </div>
  );
}
