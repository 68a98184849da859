// One meeting: title, folder, summary, notes and transcript. The frame loads the meeting
// and lays out the header and the tabs; the tabs and the work behind them live in detail/.
import { ArrowLeft, FileText, ScrollText, StickyNote } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useI18n } from "../i18n/locale";
import { TemplateManager } from "../templates/TemplateManager";
import { TemplatePicker } from "../templates/TemplatePicker";
import { NotesTab } from "./detail/NotesTab";
import { SummaryTab } from "./detail/SummaryTab";
import { TitleEditor } from "./detail/TitleEditor";
import { TranscriptTab } from "./detail/TranscriptTab";
import { useCopyFlash } from "./detail/useCopyFlash";
import { useCurrentMeeting } from "./detail/useCurrentMeeting";
import { useDraftSaves } from "./detail/useDraftSaves";
import { useRetranscription } from "./detail/useRetranscription";
import { useSummaryGeneration } from "./detail/useSummaryGeneration";
import { durationText, meetingDate } from "./detailFormat";
import { FolderPill, useFolderStore } from "../folders";
import { ShareControl } from "./ShareControl";
import { useMeetingDetail } from "./useMeetingDetail";
import "./detail.css";

export type MeetingDetailViewProps = {
  meetingId: string;
  onBack: () => void;
  autoGenerateSummary: boolean;
  onAutoSummaryConsumed: () => void;
};

type Tab = "summary" | "notes" | "transcript";

export function MeetingDetailView({ meetingId, onBack, autoGenerateSummary, onAutoSummaryConsumed }: MeetingDetailViewProps) {
  const { t, locale } = useI18n();
  const { detail, unreached, asking, retry, loading, error, loadCount, reload, patchMeeting } = useMeetingDetail(meetingId);
  const folderStore = useFolderStore();
  const mine = useCurrentMeeting(meetingId);
  const drafts = useDraftSaves(meetingId, detail, loadCount, mine);
  const summary = useSummaryGeneration({
    meetingId,
    locale,
    mine,
    reload,
    takeSummary: drafts.takeSummary,
    autoGenerateSummary,
    onAutoSummaryConsumed,
  });
  const retranscription = useRetranscription(meetingId, mine, reload);
  const copyFlash = useCopyFlash(meetingId);

  const [tab, setTab] = useState<Tab>("summary");
  const [folder, setFolder] = useState<string | null>(null);
  const [pickerKey, setPickerKey] = useState(0);
  const [managing, setManaging] = useState(false);

  useEffect(() => setFolder(detail?.meeting.folderId ?? null), [detail?.meeting.folderId]);

  if (!detail) {
    if (loading) {
      return (
        <div data-view-frame="meeting" data-meeting-id={meetingId} data-detail="loading" className="orv-detail-loading">
          {t("meetingDetail.loading")}
        </div>
      );
    }
    return (
      <div data-view-frame="meeting" data-meeting-id={meetingId} data-detail="error" className="orv-detail-missing">
        <p>{error ?? t("meetingDetail.notFound")}</p>
        <button type="button" className="orv-round-button" onClick={onBack}>
          {t("meetingDetail.back")}
        </button>
      </div>
    );
  }

  const { meeting, transcript } = detail;
  const notLoaded = unreached ? { asking, onRetry: retry } : null;
  const names = { you: t("meetingDetail.speakerYou"), them: t("meetingDetail.speakerThem"), themName: detail.themName };
  const duration = durationText(meeting.durationMs);
  const info =
    meetingDate(meeting.startedAt) +
    (duration ? `  ·  ${duration}` : "") +
    (transcript.length > 0 ? "  ·  " + t(transcript.length === 1 ? "meetings.segment" : "meetings.segments", { n: transcript.length }) : "");

  const tabs: [Tab, string, ReactNode][] = [
    ["summary", t("meetingDetail.tab.summary"), <FileText size={15} key="s" />],
    ["notes", t("meetingDetail.tab.notes"), <StickyNote size={15} key="n" />],
    ["transcript", t("meetingDetail.tab.transcript"), <ScrollText size={15} key="t" />],
  ];

  return (
    <div data-view-frame="meeting" data-meeting-id={meetingId} data-detail="loaded" className="orv-detail">
      <div className="orv-detail-top">
        <button type="button" data-detail-back className="orv-round-button" onClick={onBack}>
          <ArrowLeft size={15} />
          {t("nav.meetings")}
        </button>
        <ShareControl meetingId={meetingId} />
      </div>
      {error && (
        <p data-detail-reload-error className="orv-detail-error">
          {error}
        </p>
      )}

      <div className="orv-detail-card">
        <div className="orv-detail-head">
          <div className="orv-detail-heading">
            <TitleEditor meetingId={meetingId} title={meeting.title} mine={mine} patchMeeting={patchMeeting} />
            <div className="orv-detail-meta">
              <FolderPill
                folders={folderStore.folders}
                value={folder}
                onChange={(f) => {
                  setFolder(f);
                  folderStore.moveMeeting(meetingId, f).catch((e) => console.error("move meeting", e));
                }}
              />
              <span data-detail-info className="orv-detail-info">
                {info}
              </span>
            </div>
          </div>
          {transcript.length > 0 && (
            <div className="orv-detail-template">
              {summary.applying ? (
                <span className="orv-detail-applying">{t("templates.applyingTemplate")}</span>
              ) : (
                <TemplatePicker
                  key={pickerKey}
                  disabled={summary.applying}
                  onApply={summary.applyTemplate}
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

        <div className="orv-detail-body">
          {tab === "summary" && (
            <SummaryTab
              text={drafts.summaryBuffer}
              onEdit={(md) => drafts.edit("summary", md)}
              save={drafts.summarySave}
              generating={summary.generating}
              applying={summary.applying}
              generateError={summary.generateError}
              onRegenerate={summary.regenerate}
              notLoaded={notLoaded}
            />
          )}
          {tab === "notes" && (
            <NotesTab text={drafts.notesBuffer} onEdit={(md) => drafts.edit("notes", md)} save={drafts.notesSave} />
          )}
          {tab === "transcript" && (
            <TranscriptTab
              detail={detail}
              names={names}
              retranscription={retranscription}
              copied={copyFlash.copied}
              onCopy={copyFlash.copy}
              notLoaded={notLoaded}
            />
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
