// One meeting: title, folder, summary, notes and transcript.
import { ArrowLeft, Check, Copy, FileText, RefreshCw, ScrollText, StickyNote } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { analytics } from "../analytics";
import { NotesEditor } from "../editor/NotesEditor";
import { useI18n } from "../i18n/locale";
import { Channel, invoke, subscribe, type CaptureEvent } from "../ipc";
import { usePalette } from "../styles/theme";
import { copyText } from "../common/clipboard";
import { durationText, meetingDate, segmentTime, speakerLabel, transcriptText } from "./detailFormat";
import { FolderPill, useFolderStore } from "../folders";
import { notesKey, onNotesTyped, saveNotes, unsavedNotes } from "../api/meetingNotes";
import { saveScheduler, type SaveState } from "../common/saveScheduler";
import { ShareControl } from "./ShareControl";
import { ErrorDetail } from "../common/ErrorDetail";
import { TemplateManager } from "../templates/TemplateManager";
import { TemplatePicker } from "../templates/TemplatePicker";
import { useMeetingDetail } from "./useMeetingDetail";
import "./detail.css";

export type MeetingDetailViewProps = {
  meetingId: string;
  onBack: () => void;
  autoGenerateSummary: boolean;
  onAutoSummaryConsumed: () => void;
};

type Tab = "summary" | "notes" | "transcript";

export const SUMMARY_SAVE_MS = 800;
export const NOTES_SAVE_MS = 600;
export const SAVED_SHOWN_MS = 1500;
export const HANDOVER_POLL_MS = 2000;
export const HANDOVER_MISSES = 3;

export const summaryKey = (meetingId: string) => `summary:${meetingId}`;

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function MeetingDetailView({ meetingId, onBack, autoGenerateSummary, onAutoSummaryConsumed }: MeetingDetailViewProps) {
  const { t, locale } = useI18n();
  const palette = usePalette();
  const { detail, loading, error, loadCount, reload, patchMeeting } = useMeetingDetail(meetingId);
  const folderStore = useFolderStore();

  const [tab, setTab] = useState<Tab>("summary");
  const [titleBuffer, setTitleBuffer] = useState("");
  const [summaryBuffer, setSummaryBuffer] = useState("");
  const [notesBuffer, setNotesBuffer] = useState("");
  const [titleOpen, setTitleOpen] = useState(false);
  const [titleError, setTitleError] = useState<string | null>(null);
  const [folder, setFolder] = useState<string | null>(null);
  const [generating, setGenerating] = useState(false);
  const [generateError, setGenerateError] = useState<string | null>(null);
  const [applying, setApplying] = useState(false);
  const [retranscribing, setRetranscribing] = useState(false);
  const [retranscribeError, setRetranscribeError] = useState<string | null>(null);
  const [summarySave, setSummarySave] = useState<SaveState>("idle");
  const [notesSave, setNotesSave] = useState<SaveState>("idle");
  const [copied, setCopied] = useState(false);
  const [pickerKey, setPickerKey] = useState(0);
  const [managing, setManaging] = useState(false);
  const [handover, setHandover] = useState(false);

  // The meeting this view shows now; answers for another one, or after closing, are dropped.
  const current = useRef<string | null>(meetingId);
  const mine = (id: string) => current.current === id;
  const titleOpenRef = useRef(false);
  const titleRef = useRef({ buffer: "", stored: "" });
  titleRef.current = { buffer: titleBuffer, stored: detail?.meeting.title ?? "" };
  const savedTimers = useRef<Record<"summary" | "notes", ReturnType<typeof setTimeout> | undefined>>({
    summary: undefined,
    notes: undefined,
  });
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const saveTitle = useCallback(
    (id: string, next: string, old: string) => {
      patchMeeting({ title: next });
      invoke("update_meeting_title", { meetingId: id, title: next }).catch((e) => {
        console.error("save title", e);
        if (!mine(id)) return;
        // The stored title is still the old one: show it, and say why.
        patchMeeting({ title: old || null });
        setTitleBuffer(old);
        setTitleError(errorText(e));
      });
    },
    [patchMeeting],
  );

  // A new meeting: fresh state; leaving one stores what was typed in it.
  useEffect(() => {
    current.current = meetingId;
    setTitleOpen(false);
    titleOpenRef.current = false;
    setTitleError(null);
    setGenerating(false);
    setGenerateError(null);
    setRetranscribeError(null);
    setSummarySave("idle");
    setNotesSave("idle");
    setHandover(false);
    handoverRef.current = false;
    return () => {
      current.current = null;
      clearTimeout(savedTimers.current.summary);
      clearTimeout(savedTimers.current.notes);
      clearTimeout(copiedTimer.current);
      void saveScheduler.flush(summaryKey(meetingId));
      void saveScheduler.flush(notesKey(meetingId));
      const { buffer, stored } = titleRef.current;
      if (titleOpenRef.current && buffer.trim() !== "" && buffer.trim() !== stored) {
        invoke("update_meeting_title", { meetingId, title: buffer.trim() }).catch((e) => console.error("save title", e));
      }
    };
  }, [meetingId]);

  // Every load refills the buffers that hold nothing unsaved, so a summary that arrived or
  // was fetched shows, and what the user typed and not yet stored stays.
  useEffect(() => {
    if (!detail) return;
    if (!titleOpenRef.current) setTitleBuffer(detail.meeting.title ?? "");
    if (!saveScheduler.hasUnsaved(summaryKey(meetingId))) setSummaryBuffer(detail.summaryText ?? "");
    setNotesBuffer(unsavedNotes(meetingId) ?? detail.meeting.notes ?? "");
  }, [loadCount]);

  // Notes typed for this meeting in another view (the live recording screen) show here.
  useEffect(() => onNotesTyped((id, text) => id === meetingId && setNotesBuffer(text)), [meetingId]);

  useEffect(() => setFolder(detail?.meeting.folderId ?? null), [detail?.meeting.folderId]);

  // A summary that arrived replaces the summary buffer unless the user's edit is unsaved.
  const takeSummary = useCallback(
    (text: unknown) => {
      if (typeof text === "string" && !saveScheduler.hasUnsaved(summaryKey(meetingId))) setSummaryBuffer(text);
    },
    [meetingId],
  );

  // Why the last automatic summary of this meeting failed, when it did: the failure may
  // have been announced before this view listened.
  const handoverRef = useRef(false);
  const learnFailure = useCallback(() => {
    invoke<string | null>("summary_failure", { meetingId }).then(
      (message) => mine(meetingId) && typeof message === "string" && message !== "" && setGenerateError(message),
      () => {},
    );
  }, [meetingId]);

  // Is a summary of this meeting running already? If not, did the last one fail?
  useEffect(() => {
    invoke<boolean>("summary_in_flight", { meetingId }).then(
      (running) => {
        if (!mine(meetingId)) return;
        if (running) setGenerating(true);
        else if (!handoverRef.current) learnFailure();
      },
      () => {},
    );
  }, [meetingId, learnFailure]);

  // The automatic summaries, announced to every window.
  useEffect(
    () =>
      subscribe<CaptureEvent>("summary-event", ({ payload }) => {
        const data = payload?.data;
        if (!data || data.meetingId !== meetingId) return;
        if (payload.type === "SummaryProgress") setGenerating(true);
        else if (payload.type === "SummaryReady") {
          takeSummary(data.summaryText);
          setGenerating(false);
          setGenerateError(null);
          void reload();
        } else if (payload.type === "SummaryError") {
          setGenerateError(typeof data.message === "string" ? data.message : null);
          setGenerating(false);
        }
      }),
    [meetingId, reload, takeSummary],
  );

  // The hand-over after a recording: wait while the native side summarises; three answers
  // in a row that it does not end the wait.
  const handoverTaken = useRef(false);
  useEffect(() => {
    if (!autoGenerateSummary || handoverTaken.current) return;
    handoverTaken.current = true;
    handoverRef.current = true;
    setHandover(true);
    setGenerating(true);
    setGenerateError(null);
    onAutoSummaryConsumed();
  }, [autoGenerateSummary, onAutoSummaryConsumed]);
  // The asking outlives the shell's flag, which the hand-over clears.
  useEffect(() => {
    if (!handover) return;
    let misses = 0;
    let stopped = false;
    const timer = setInterval(() => {
      invoke<boolean>("summary_in_flight", { meetingId })
        .then(
          (running) => (misses = running === true ? 0 : misses + 1),
          () => (misses += 1),
        )
        .then(() => {
          if (stopped || misses < HANDOVER_MISSES) return;
          stopped = true;
          clearInterval(timer);
          handoverRef.current = false;
          setHandover(false);
          setGenerating(false);
          learnFailure();
          void reload();
        });
    }, HANDOVER_POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [handover, meetingId, reload, learnFailure]);

  const scheduleSave = (kind: "summary" | "notes", text: string) => {
    const id = meetingId;
    const setState = kind === "summary" ? setSummarySave : setNotesSave;
    clearTimeout(savedTimers.current[kind]);
    const onState = (state: SaveState) => {
      if (!mine(id)) return;
      setState(state);
      if (state === "saved") {
        clearTimeout(savedTimers.current[kind]);
        savedTimers.current[kind] = setTimeout(() => mine(id) && setState("idle"), SAVED_SHOWN_MS);
      }
    };
    if (kind === "notes") {
      saveNotes(id, text, NOTES_SAVE_MS, onState);
      return;
    }
    saveScheduler.schedule(summaryKey(id), {
      delayMs: SUMMARY_SAVE_MS,
      tag: "save summary",
      run: () => invoke("update_summary_text", { meetingId: id, text }),
      onState,
    });
  };

  const summaryChannel = (onEnd: () => void, reloadAfter: boolean) =>
    new Channel<CaptureEvent>((message) => {
      analytics.mapProgress(message);
      if (!mine(meetingId)) return;
      if (message.type === "SummaryReady") {
        takeSummary(message.data?.summaryText);
        onEnd();
        if (reloadAfter) void reload();
      } else if (message.type === "SummaryError") {
        if (reloadAfter) setGenerateError(String(message.data?.message ?? ""));
        onEnd();
      }
    });

  const regenerate = () => {
    if (generating || applying) return;
    setGenerating(true);
    setGenerateError(null);
    const onCapture = summaryChannel(() => setGenerating(false), true);
    invoke("generate_summary", { meetingId, templateId: null, locale, onCapture }).catch((e) => {
      if (!mine(meetingId)) return;
      setGenerateError(errorText(e));
      setGenerating(false);
    });
  };

  const applyTemplate = (templateId: string) => {
    if (applying) return;
    setApplying(true);
    const onCapture = summaryChannel(() => {}, false);
    invoke("generate_summary", { meetingId, templateId, locale, onCapture })
      .catch((e) => console.error("[apply_template]", e))
      .finally(() => mine(meetingId) && setApplying(false));
  };

  const retranscribe = () => {
    if (retranscribing) return;
    setRetranscribing(true);
    setRetranscribeError(null);
    const onCapture = new Channel<CaptureEvent>((message) => {
      analytics.mapProgress(message);
      if (!mine(meetingId)) return;
      if (message.type === "TranscriptReady") {
        setRetranscribing(false);
        void reload();
      } else if (message.type === "TranscriptError") {
        setRetranscribeError(String(message.data?.message ?? ""));
        setRetranscribing(false);
      }
    });
    invoke("retranscribe_meeting", { meetingId, onCapture }).catch((e) => {
      if (!mine(meetingId)) return;
      setRetranscribeError(errorText(e));
      setRetranscribing(false);
    });
  };

  const muted: CSSProperties = { color: palette.textMuted };
  const roundButton: CSSProperties = {
    display: "inline-flex",
    alignItems: "center",
    gap: 6,
    padding: "6px 12px",
    borderRadius: 999,
    border: `1px solid ${palette.buttonBorder}`,
    background: palette.buttonBg,
    color: palette.text,
    fontSize: 13,
    cursor: "pointer",
  };

  if (!detail) {
    if (loading) {
      return (
        <div data-view-frame="meeting" data-meeting-id={meetingId} data-detail="loading" style={{ display: "flex", justifyContent: "center", padding: 64, ...muted }}>
          {t("meetingDetail.loading")}
        </div>
      );
    }
    return (
      <div data-view-frame="meeting" data-meeting-id={meetingId} data-detail="error" style={{ maxWidth: 880, margin: "0 auto", padding: "48px 32px" }}>
        <p style={{ color: palette.errorText, margin: "0 0 16px" }}>{error ?? t("meetingDetail.notFound")}</p>
        <button type="button" style={roundButton} onClick={onBack}>
          {t("meetingDetail.back")}
        </button>
      </div>
    );
  }

  const { meeting, transcript } = detail;
  const names = { you: t("meetingDetail.speakerYou"), them: t("meetingDetail.speakerThem"), themName: detail.themName };
  const heading = (meeting.title ?? "").trim() || t("meetings.untitled");
  const duration = durationText(meeting.durationMs);
  const info =
    meetingDate(meeting.startedAt) +
    (duration ? `  ·  ${duration}` : "") +
    (transcript.length > 0 ? "  ·  " + t(transcript.length === 1 ? "meetings.segment" : "meetings.segments", { n: transcript.length }) : "");
  const busySummary = generating || applying;

  const closeTitle = (save: boolean) => {
    if (!titleOpenRef.current) return;
    titleOpenRef.current = false;
    setTitleOpen(false);
    const old = meeting.title ?? "";
    const next = titleBuffer.trim();
    if (!save || next === "") {
      setTitleBuffer(old);
      return;
    }
    setTitleBuffer(next);
    setTitleError(null);
    if (next !== old) saveTitle(meetingId, next, old);
  };

  const tabs: [Tab, string, ReactNode][] = [
    ["summary", t("meetingDetail.tab.summary"), <FileText size={15} key="s" />],
    ["notes", t("meetingDetail.tab.notes"), <StickyNote size={15} key="n" />],
    ["transcript", t("meetingDetail.tab.transcript"), <ScrollText size={15} key="t" />],
  ];

  return (
    <div data-view-frame="meeting" data-meeting-id={meetingId} data-detail="loaded" className="orv-detail">
      <div style={{ display: "flex", alignItems: "flex-start", justifyContent: "space-between", gap: 16, marginBottom: 16 }}>
        <button type="button" data-detail-back style={roundButton} onClick={onBack}>
          <ArrowLeft size={15} />
          {t("nav.meetings")}
        </button>
        <ShareControl meetingId={meetingId} />
      </div>
      {error && (
        <p data-detail-reload-error style={{ color: palette.errorText, fontSize: 13, margin: "0 0 12px" }}>
          {error}
        </p>
      )}

      <div style={{ border: `1px solid ${palette.border}`, borderRadius: 12, background: palette.surface }}>
        <div style={{ display: "flex", justifyContent: "space-between", gap: 16, padding: "20px 24px 16px" }}>
          <div style={{ minWidth: 0, flex: 1 }}>
            {titleOpen ? (
              <input
                data-detail-title-input
                autoFocus
                value={titleBuffer}
                onChange={(e) => setTitleBuffer(e.target.value)}
                onBlur={() => closeTitle(true)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") {
                    e.preventDefault();
                    closeTitle(true);
                  } else if (e.key === "Escape") {
                    e.preventDefault();
                    closeTitle(false);
                  }
                }}
                className="orv-detail-title orv-detail-title-input"
              />
            ) : (
              <h1
                data-detail-title
                title={t("meetingDetail.renameTooltip")}
                onClick={() => {
                  titleOpenRef.current = true;
                  setTitleBuffer(meeting.title ?? "");
                  setTitleOpen(true);
                }}
                className="orv-detail-title"
              >
                {heading}
              </h1>
            )}
            {titleError && (
              <p data-detail-title-error style={{ color: palette.errorText, fontSize: 12, margin: "4px 0 0" }}>
                {t("meetingDetail.titleSaveFailed", { error: titleError })}
              </p>
            )}
            <div style={{ display: "flex", alignItems: "center", flexWrap: "wrap", gap: 8, marginTop: 8, fontSize: 13 }}>
              <FolderPill
                folders={folderStore.folders}
                value={folder}
                onChange={(f) => {
                  setFolder(f);
                  folderStore.moveMeeting(meetingId, f).catch((e) => console.error("move meeting", e));
                }}
              />
              <span data-detail-info style={{ ...muted, whiteSpace: "pre-wrap" }}>
                {info}
              </span>
            </div>
          </div>
          {transcript.length > 0 && (
            <div style={{ flexShrink: 0 }}>
              {applying ? (
                <span style={{ ...muted, fontSize: 13 }}>{t("templates.applyingTemplate")}</span>
              ) : (
                <TemplatePicker
                  key={pickerKey}
                  disabled={applying}
                  onApply={applyTemplate}
                  onManage={() => setManaging(true)}
                />
              )}
            </div>
          )}
        </div>

        <div role="tablist" className="orv-detail-tabs">
          {tabs.map(([id, label, icon]) => (
            <button
              key={id}
              type="button"
              role="tab"
              data-detail-tab={id}
              aria-selected={tab === id}
              onClick={() => setTab(id)}
              className="orv-detail-tab"
            >
              {icon}
              <span className="orv-detail-tab-label" data-label={label}>
                {label}
              </span>
            </button>
          ))}
        </div>

        <div style={{ padding: "20px 24px 24px" }}>
          {tab === "summary" && (
            <div data-detail-pane="summary">
              {busySummary && summaryBuffer === "" ? (
                <Spinner text={applying ? t("templates.applyingTemplate") : t("meetingDetail.generatingSummary")} />
              ) : (
                <>
                  <NotesEditor
                    value={summaryBuffer}
                    onChange={(md) => {
                      setSummaryBuffer(md);
                      scheduleSave("summary", md);
                    }}
                    placeholder={t("meetingDetail.noSummary")}
                    minHeight={200}
                  />
                  {busySummary && (
                    <p style={{ ...muted, fontStyle: "italic", fontSize: 13, margin: "8px 0 0" }}>
                      {applying ? t("templates.applyingTemplate") : t("meetingDetail.generatingSummary")}
                    </p>
                  )}
                </>
              )}
              <div style={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: 12, marginTop: 16 }}>
                <button
                  type="button"
                  data-detail-regenerate
                  disabled={busySummary}
                  onClick={regenerate}
                  style={{ ...roundButton, opacity: busySummary ? 0.5 : 1, cursor: busySummary ? "default" : "pointer" }}
                >
                  <RefreshCw size={14} />
                  {t("meetingDetail.regenerateSummary")}
                </button>
                <SaveIndicator state={summarySave} />
              </div>
              {generateError && (
                <p data-detail-generate-error style={{ color: palette.errorText, fontSize: 13, margin: "10px 0 0" }}>
                  {t("meetingDetail.summaryFailed")}
                  <ErrorDetail text={generateError} />
                </p>
              )}
            </div>
          )}

          {tab === "notes" && (
            <div data-detail-pane="notes">
              <NotesEditor
                value={notesBuffer}
                onChange={(md) => {
                  setNotesBuffer(md);
                  scheduleSave("notes", md);
                }}
                placeholder={t("meetingDetail.notesPlaceholder")}
                minHeight={300}
                autoFocus
              />
              <SaveIndicator state={notesSave} />
            </div>
          )}

          {tab === "transcript" && (
            <div data-detail-pane="transcript">
              {retranscribing && <Spinner text={t("meetingDetail.retranscribing")} />}
              {retranscribeError && <p style={{ color: palette.errorText, fontSize: 13, margin: "0 0 12px" }}>{retranscribeError}</p>}
              {transcript.length === 0 ? (
                <div style={{ ...muted, fontSize: 14 }}>
                  <p style={{ margin: "0 0 12px" }}>{t("meetingDetail.noTranscript")}</p>
                  {!retranscribing && (
                    <button type="button" style={roundButton} onClick={retranscribe}>
                      <RefreshCw size={14} />
                      {t("meetingDetail.retranscribe")}
                    </button>
                  )}
                </div>
              ) : (
                <>
                  <div style={{ display: "flex", justifyContent: "flex-end", gap: 8, marginBottom: 12 }}>
                    <button
                      type="button"
                      disabled={retranscribing}
                      onClick={retranscribe}
                      style={{ ...roundButton, opacity: retranscribing ? 0.5 : 1 }}
                    >
                      <RefreshCw size={14} />
                      {t("meetingDetail.retranscribe")}
                    </button>
                    <button
                      type="button"
                      data-detail-copy
                      onClick={() =>
                        copyText(transcriptText(transcript, names)).then(
                          () => {
                            setCopied(true);
                            clearTimeout(copiedTimer.current);
                            copiedTimer.current = setTimeout(() => setCopied(false), SAVED_SHOWN_MS);
                          },
                          () => {},
                        )
                      }
                      style={{ ...roundButton, color: copied ? palette.brand : palette.text }}
                    >
                      {copied ? <Check size={14} /> : <Copy size={14} />}
                      {copied ? t("common.saved") : t("meetingDetail.copyTranscript")}
                    </button>
                  </div>
                  {detail.others.length > 0 && (
                    <p style={{ ...muted, fontSize: 13, margin: "0 0 12px" }}>
                      {t("meetingDetail.onTheCall")}: {detail.others.join(", ")}
                    </p>
                  )}
                  <div className="orv-transcript">
                    {transcript.map((chunk, i) => {
                      const label = speakerLabel(chunk.speaker, names);
                      return (
                        <div key={i} className="orv-transcript-row">
                          <span className="orv-transcript-time">{segmentTime(chunk.startMs)}</span>
                          <span className="orv-transcript-speaker" style={{ color: chunk.speaker === "you" ? palette.brand : palette.textDim }}>
                            {label ?? ""}
                          </span>
                          <span className="orv-transcript-text">{chunk.text}</span>
                        </div>
                      );
                    })}
                  </div>
                </>
              )}
            </div>
          )}
        </div>
      </div>
      <TemplateManager
        open={managing}
        onClose={() => {
          setManaging(false);
          // The picker reads the lists again: the user may have added or deleted templates.
          setPickerKey((k) => k + 1);
        }}
      />
    </div>
  );
}

function Spinner({ text }: { text: string }) {
  return (
    <div className="orv-spinner-line">
      <span className="orv-spinner" />
      {text}
    </div>
  );
}

function SaveIndicator({ state }: { state: SaveState }) {
  const { t } = useI18n();
  const palette = usePalette();
  const shown: Record<SaveState, [string, string]> = {
    idle: ["", palette.textDim],
    saving: [t("meetingDetail.saving"), palette.textDim],
    saved: [t("meetingDetail.saved"), palette.brand],
    error: [t("meetingDetail.saveFailed"), palette.errorText],
  };
  const [text, color] = shown[state];
  return (
    <div data-save-state={state} style={{ textAlign: "right", fontSize: 12, minHeight: 18, marginTop: 6, color }}>
      {text}
    </div>
  );
}
