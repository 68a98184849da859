// The meeting's title: a click opens it for editing; Enter or leaving the field stores it,
// Escape drops the edit. Leaving the meeting while editing stores the edit too.
import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "../../i18n/locale";
import { invoke } from "../../ipc";
import { errorText } from "../detailFormat";
import type { MeetingListItem } from "../meetingList";

export type TitleEditorProps = {
  meetingId: string;
  // The stored title.
  title: string | null | undefined;
  mine: (id: string) => boolean;
  patchMeeting: (fields: Partial<MeetingListItem>) => void;
};

export function TitleEditor({ meetingId, title, mine, patchMeeting }: TitleEditorProps) {
  const { t } = useI18n();
  const [buffer, setBuffer] = useState("");
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const openRef = useRef(false);
  const latest = useRef({ buffer: "", stored: "" });
  latest.current = { buffer, stored: title ?? "" };

  useEffect(() => {
    setOpen(false);
    openRef.current = false;
    setError(null);
    return () => {
      const { buffer, stored } = latest.current;
      if (openRef.current && buffer.trim() !== "" && buffer.trim() !== stored) {
        invoke("update_meeting_title", { meetingId, title: buffer.trim() }).catch((e) => console.error("save title", e));
      }
    };
  }, [meetingId]);

  const save = useCallback(
    (id: string, next: string, old: string) => {
      patchMeeting({ title: next });
      invoke("update_meeting_title", { meetingId: id, title: next }).catch((e) => {
        console.error("save title", e);
        if (!mine(id)) return;
        // The stored title is still the old one: show it, and say why.
        patchMeeting({ title: old || null });
        setBuffer(old);
        setError(errorText(e));
      });
    },
    [patchMeeting],
  );

  const close = (store: boolean) => {
    if (!openRef.current) return;
    openRef.current = false;
    setOpen(false);
    const old = title ?? "";
    const next = buffer.trim();
    if (!store || next === "") {
      setBuffer(old);
      return;
    }
    setBuffer(next);
    setError(null);
    if (next !== old) save(meetingId, next, old);
  };

  return (
    <>
      {open ? (
        <input
          data-detail-title-input
          autoFocus
          value={buffer}
          onChange={(e) => setBuffer(e.target.value)}
          onBlur={() => close(true)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              close(true);
            } else if (e.key === "Escape") {
              e.preventDefault();
              close(false);
            }
          }}
          className="orv-detail-title orv-detail-title-input"
        />
      ) : (
        <h1
          data-detail-title
          title={t("meetingDetail.renameTooltip")}
          onClick={() => {
            openRef.current = true;
            setBuffer(title ?? "");
            setOpen(true);
          }}
          className="orv-detail-title"
        >
          {(title ?? "").trim() || t("meetings.untitled")}
        </h1>
      )}
      {error && (
        <p data-detail-title-error className="orv-detail-error orv-detail-title-error">
          {t("meetingDetail.titleSaveFailed", { error })}
        </p>
      )}
    </>
  );
}
