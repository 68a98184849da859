// The transcript tab: the segments with their times and speakers, copying them, and
// transcribing the recording again.
import { Check, Copy, RefreshCw } from "lucide-react";
import { useI18n } from "../../i18n/locale";
import { segmentTime, speakerLabel, transcriptText, type SpeakerNames } from "../detailFormat";
import type { MeetingDetail } from "../useMeetingDetail";
import { NotLoaded, Spinner } from "./status";
import type { Retranscription } from "./useRetranscription";

export type TranscriptTabProps = {
  detail: MeetingDetail;
  names: SpeakerNames;
  retranscription: Retranscription;
  copied: boolean;
  onCopy: (text: string) => void;
  // Set while the account's part of the meeting could not be had.
  notLoaded?: { asking: boolean; onRetry: () => void } | null;
};

export function TranscriptTab({ detail, names, retranscription, copied, onCopy, notLoaded }: TranscriptTabProps) {
  const { t } = useI18n();
  const { transcript } = detail;
  const { retranscribing, retranscribeError, retranscribe } = retranscription;
  return (
    <div data-detail-pane="transcript">
      {retranscribing && <Spinner text={t("meetingDetail.retranscribing")} />}
      {retranscribeError && <p className="orv-detail-error">{retranscribeError}</p>}
      {transcript.length === 0 && notLoaded ? (
        <NotLoaded {...notLoaded} />
      ) : transcript.length === 0 ? (
        <div className="orv-transcript-none">
          <p>{t("meetingDetail.noTranscript")}</p>
          {!retranscribing && (
            <button type="button" className="orv-round-button" onClick={retranscribe}>
              <RefreshCw size={14} />
              {t("meetingDetail.retranscribe")}
            </button>
          )}
        </div>
      ) : (
        <>
          <div className="orv-transcript-actions">
            <button type="button" disabled={retranscribing} onClick={retranscribe} className="orv-round-button">
              <RefreshCw size={14} />
              {t("meetingDetail.retranscribe")}
            </button>
            <button
              type="button"
              data-detail-copy
              onClick={() => onCopy(transcriptText(transcript, names))}
              className={copied ? "orv-round-button orv-round-button-done" : "orv-round-button"}
            >
              {copied ? <Check size={14} /> : <Copy size={14} />}
              {copied ? t("common.saved") : t("meetingDetail.copyTranscript")}
            </button>
          </div>
          {detail.others.length > 0 && (
            <p className="orv-transcript-others">
              {t("meetingDetail.onTheCall")}: {detail.others.join(", ")}
            </p>
          )}
          <div className="orv-transcript">
            {transcript.map((chunk, i) => (
              <div key={i} className="orv-transcript-row">
                <span className="orv-transcript-time">{segmentTime(chunk.startMs)}</span>
                <span className={chunk.speaker === "you" ? "orv-transcript-speaker orv-transcript-you" : "orv-transcript-speaker"}>
                  {speakerLabel(chunk.speaker, names) ?? ""}
                </span>
                <span className="orv-transcript-text">{chunk.text}</span>
              </div>
            ))}
          </div>
        </>
      )}
    </div>
  );
}
