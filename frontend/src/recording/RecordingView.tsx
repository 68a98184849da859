// The recording view: sets a meeting up, records it with live levels, and follows its
// transcription until the meeting is handed to the detail view. It owns the meeting's
// progress channel on this page and feeds the recording pill.
import { useCallback, useEffect, useRef, useState } from "react";
import { analytics } from "../analytics";
import { useI18n } from "../i18n/locale";
import { pauseRecording, resumeRecording, startRecording, stopRecording } from "../api";
import { emitTo, invoke, subscribe, type CaptureEvent } from "../ipc";
import { useFolderStore } from "../folders";
import { onNotesTyped, saveNotes } from "../api/meetingNotes";
import { recordingMeeting, setRecordingMeeting } from "../api/recordingMeeting";
import { formatElapsed, headingText } from "./format";
import "./recording.css";
import { LEVEL_THRESHOLD, LevelStore } from "./LevelBars";
import { IdleScreen, LiveScreen, ProcessingScreen } from "./RecordingScreens";
import {
  applyMessage,
  beforeStart,
  elapsedSeconds,
  initialScreenState,
  level,
  pauseTiming,
  pillState,
  resumeTiming,
  startTiming,
  stopAnswered,
  type RecordingScreenState,
  type Timing,
} from "./recordingState";

export type RecordingViewProps = {
  embedded: boolean;
  onRecordingChange: (recording: boolean) => void;
  onReturnToDashboard: () => void;
  onMeetingComplete: (meetingId: string) => void;
  autoStartToken: number;
  autoStartTitle: string | null;
  folderId: string | null;
};

export const TITLE_SAVE_MS = 600;
export const NOTES_SAVE_MS = 800;
const PILL = "recording-pill";

// The last auto-start request taken on this page: a request is taken once for the life of
// the page, not once per recording view.
let takenAutoStart = 0;

const quiet = () => {};
const emit = (event: string, payload: unknown) => void emitTo(PILL, event, payload).catch(quiet);

export function RecordingView(props: RecordingViewProps) {
  const { t } = useI18n();
  const folderStore = useFolderStore();
  const [state, setState] = useState<RecordingScreenState>(initialScreenState);
  const [title, setTitle] = useState("");
  const [notes, setNotes] = useState("");
  const [heading, setHeading] = useState(() => headingText(new Date()));
  const [folder, setFolder] = useState<string | null>(props.folderId);

  const meetingId = useRef<string | null>(null);
  const timing = useRef<Timing | null>(null);
  const startInFlight = useRef(false);
  const startSource = useRef<"manual" | "popup">("manual");
  // Each start and each reset opens a new generation; messages of an older one are dropped.
  const generation = useRef(0);
  const titleTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const latest = useRef({ props, title, notes, folder });
  latest.current = { props, title, notes, folder };

  const appState = state.appState;

  // While idle the folder follows the shell's folder view.
  useEffect(() => {
    if (appState === "idle") setFolder(props.folderId);
  }, [props.folderId, appState]);

  // Which tracks are above the threshold on screen. Levels come several times a second;
  // the level bars redraw only when one of them crosses it, and the view never does.
  const shownActive = useRef({ sys: false, mic: false });
  const [levels] = useState(() => new LevelStore());
  const silence = useCallback(() => {
    shownActive.current = { sys: false, mic: false };
    levels.set({ sys: 0, mic: 0 });
  }, [levels]);

  const onMessage = useCallback((event: CaptureEvent) => {
    const now = Date.now();
    const d = event.data ?? {};
    if (event.type === "AudioLevel") {
      // The pill shows only while this window is out of focus; levels sent to it while
      // hidden would only cost the web process a delivery each.
      if (!document.hasFocus()) emit("pill-level", { sys: d.rmsSystem ?? null, mic: d.rmsMic ?? null });
      const next = { sys: level(d.rmsSystem) > LEVEL_THRESHOLD, mic: level(d.rmsMic) > LEVEL_THRESHOLD };
      if (next.sys === shownActive.current.sys && next.mic === shownActive.current.mic) return;
      shownActive.current = next;
      levels.set({ sys: level(d.rmsSystem), mic: level(d.rmsMic) });
      return;
    }
    if (event.type === "Paused" || event.type === "Stopped") silence();
    setState((s) => applyMessage(s, event));
    switch (event.type) {
      case "Paused":
      case "Resumed":
        if (timing.current) {
          timing.current = event.type === "Paused" ? pauseTiming(timing.current, now) : resumeTiming(timing.current, now);
          emit("pill-state", pillState(timing.current));
        }
        break;
      case "TranscriptReady": {
        const id = meetingId.current ?? (typeof d.meetingId === "string" ? d.meetingId : null);
        if (id) latest.current.props.onMeetingComplete(id);
        break;
      }
    }
  }, [levels, silence]);

  const start = useCallback(
    async (givenTitle: string | null) => {
      if (startInFlight.current) return;
      startInFlight.current = true;
      setState(beforeStart);
      const gen = ++generation.current;
      try {
        const handle = await startRecording((m) => {
          if (generation.current === gen) onMessage(m);
        }, latest.current.folder);
        meetingId.current = handle.meetingId;
        analytics.capture("recording_started", { source: startSource.current });
        startSource.current = "manual";
        const startTitle = (givenTitle ?? latest.current.title).trim();
        if (startTitle) invoke("update_meeting_title", { meetingId: handle.meetingId, title: startTitle }).catch(quiet);
        if (latest.current.notes)
          invoke("update_meeting_notes", { meetingId: handle.meetingId, notes: latest.current.notes }).catch(quiet);
        setState((s) => ({ ...s, appState: "recording" }));
      } catch (e) {
        setState((s) => ({ ...s, error: String(e) }));
      } finally {
        startInFlight.current = false;
      }
    },
    [onMessage],
  );

  const stop = useCallback(async () => {
    try {
      await stopRecording();
      silence();
      setState((s) => stopAnswered(s, null));
    } catch (e) {
      setState((s) => stopAnswered(s, String(e)));
    }
  }, [silence]);
  const stopRef = useRef(stop);
  stopRef.current = stop;

  const pauseOrResume = () => {
    (state.paused ? resumeRecording() : pauseRecording()).catch((e) => setState((s) => ({ ...s, error: String(e) })));
  };

  // Back to the start: the way out of a failed transcription.
  const reset = () => {
    generation.current += 1;
    meetingId.current = null;
    setState(initialScreenState);
    setTitle("");
    setNotes("");
    setHeading(headingText(new Date()));
    props.onReturnToDashboard();
  };

  // The shell's recording flag, the pill and the clock follow the screen.
  useEffect(() => {
    latest.current.props.onRecordingChange(appState === "recording");
    setRecordingMeeting(appState === "recording" ? meetingId.current : null);
    if (appState === "recording") {
      timing.current = startTiming(Date.now());
      emit("pill-state", pillState(timing.current));
      invoke("pill_show").catch(quiet);
      return;
    }
    timing.current = null;
    invoke("pill_hide").catch(quiet);
  }, [appState]);

  // The pill's requests, heard for the life of the view.
  useEffect(() => {
    const offStop = subscribe("pill-stop", () => void stopRef.current());
    const offReady = subscribe("pill-ready", () => {
      if (timing.current) emit("pill-state", pillState(timing.current));
    });
    return () => {
      offStop();
      offReady();
      if (recordingMeeting() === meetingId.current) setRecordingMeeting(null);
    };
  }, []);

  // A record request from the call popup, taken at most once.
  useEffect(() => {
    const token = props.autoStartToken;
    if (token <= 0 || token === takenAutoStart || appState !== "idle") return;
    takenAutoStart = token;
    startSource.current = "popup";
    const given = props.autoStartTitle ?? null;
    if (given !== null) setTitle(given);
    void start(given);
  }, [props.autoStartToken, props.autoStartTitle, appState, start]);

  // Saves wait for a quiet moment and keep the meeting of the moment they were scheduled,
  // so the last edit before a stop is still saved.
  const changeTitle = (value: string) => {
    setTitle(value);
    clearTimeout(titleTimer.current);
    const id = meetingId.current;
    if (id) titleTimer.current = setTimeout(() => invoke("update_meeting_title", { meetingId: id, title: value }).catch(quiet), TITLE_SAVE_MS);
  };
  const changeLiveNotes = (value: string) => {
    setNotes(value);
    const id = meetingId.current;
    if (id) saveNotes(id, value, NOTES_SAVE_MS);
  };
  // Notes typed for this meeting in its detail view replace this screen's copy.
  useEffect(() => onNotesTyped((id, text) => id === meetingId.current && setNotes(text)), []);
  const folders = {
    folders: folderStore.folders,
    value: folder,
    onChange: (id: string | null) => {
      setFolder(id);
      if (meetingId.current) folderStore.moveMeeting(meetingId.current, id).catch((e) => console.error("move meeting", e));
    },
  };

  return (
    <section data-view-frame="recording" data-app-state={appState} className="orv-recording-view">
      {appState === "idle" && (
        <IdleScreen
          t={t}
          state={state}
          heading={heading}
          onHeading={setHeading}
          notes={notes}
          onNotes={setNotes}
          folders={folders}
          onStart={() => void start(null)}
          onHome={props.onReturnToDashboard}
        />
      )}
      {appState === "recording" && (
        <LiveScreen
          t={t}
          state={state}
          levels={levels}
          clock={() => formatElapsed(timing.current ? elapsedSeconds(timing.current, Date.now()) : 0)}
          title={title}
          onTitle={changeTitle}
          notes={notes}
          onNotes={changeLiveNotes}
          folders={folders}
          onPauseResume={pauseOrResume}
          onStop={() => void stop()}
          onOpenSettings={() => {
            invoke("open_system_settings_audio_capture").catch(quiet);
            setState((s) => ({ ...s, systemAudioDenied: false }));
          }}
          onDismissInactivity={() => setState((s) => ({ ...s, inactivityMs: null }))}
        />
      )}
      {appState === "processing" && (
        <ProcessingScreen t={t} state={state} heading={heading} title={title} onBack={reset} />
      )}
    </section>
  );
}
