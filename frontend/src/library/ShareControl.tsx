// The share link row of the meeting detail view: create, copy, view count, turn off.
import { Check, Link2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { analytics } from "../analytics";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { copyText } from "../common/clipboard";
import "./detail.css";

export type SharePayload = { token: string; url: string; viewCount?: number | null };

export type ShareStatus =
  | "idle"
  | "working"
  | "revoking"
  | "copied"
  | "notSynced"
  | "error"
  | "revokeError"
  | "confirmRevoke";

export const COPIED_MS = 2000;
export const FAILURE_MS = 4000;

const LABEL_KEY: Record<Exclude<ShareStatus, "idle" | "confirmRevoke">, string> = {
  working: "share.creating",
  revoking: "share.revoking",
  copied: "share.copied",
  notSynced: "share.notSynced",
  error: "share.error",
  revokeError: "share.revokeError",
};

export function ShareControl({ meetingId }: { meetingId: string }) {
  const { t } = useI18n();
  const [link, setLink] = useState<SharePayload | null>(null);
  const [status, setStatus] = useState<ShareStatus>("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const live = useRef(meetingId);

  const returnAfter = (ms: number) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setStatus("idle"), ms);
  };

  useEffect(() => {
    live.current = meetingId;
    clearTimeout(timer.current);
    setLink(null);
    setStatus("idle");
    invoke<SharePayload | null>("get_share", { meetingId }).then(
      (l) => live.current === meetingId && setLink(l),
      () => {},
    );
    return () => {
      live.current = "";
      clearTimeout(timer.current);
    };
  }, [meetingId]);

  const mine = () => live.current === meetingId;

  const press = () => {
    if (status === "working" || status === "revoking") return;
    if (link) {
      // A failed copy of an existing link shows nothing.
      copyText(link.url).then(
        () => {
          if (!mine()) return;
          setStatus("copied");
          returnAfter(COPIED_MS);
        },
        () => {},
      );
      return;
    }
    setStatus("working");
    const created = invoke<SharePayload>("create_share", { meetingId }).then((l) => {
      if (mine()) setLink(l);
      analytics.capture("meeting_shared");
      return l;
    });
    created.catch(() => {});
    // The clipboard is asked within the click; it takes the address when it comes.
    copyText(created.then((l) => l.url)).then(
      () => {
        if (!mine()) return;
        setStatus("copied");
        returnAfter(COPIED_MS);
      },
      () => {
        // The creation's own failure decides the text; a failed copy of a new link is an error.
        created.then(
          () => "error" as const,
          (err) => (String(err).includes("not_found") ? ("notSynced" as const) : ("error" as const)),
        ).then((next) => {
          if (!mine()) return;
          setStatus(next);
          returnAfter(FAILURE_MS);
        });
      },
    );
  };

  const revoke = () => {
    setStatus("revoking");
    invoke("revoke_share", { meetingId }).then(
      () => {
        if (!mine()) return;
        setLink(null);
        setStatus("idle");
      },
      () => {
        if (!mine()) return;
        setStatus("revokeError");
        returnAfter(FAILURE_MS);
      },
    );
  };


  if (status === "confirmRevoke") {
    return (
      <div data-share="confirm" className="orv-share">
        <span className="orv-share-question">{t("share.revokeConfirm")}</span>
        <button type="button" className="orv-round-button orv-share-button orv-share-failed" onClick={revoke}>
          {t("share.revokeYes")}
        </button>
        <button type="button" className="orv-round-button orv-share-button" onClick={() => setStatus("idle")}>
          {t("share.revokeNo")}
        </button>
      </div>
    );
  }

  const label =
    status === "idle" ? (link ? t("share.copy") : t("share.button")) : t(LABEL_KEY[status]);
  const busy = status === "working" || status === "revoking";
  const failed = status === "error" || status === "notSynced" || status === "revokeError";
  const views = link?.viewCount ?? 0;
  return (
    <div data-share={status} className="orv-share orv-share-end">
      <button
        type="button"
        data-share-main
        disabled={busy}
        onClick={press}
        className={failed ? "orv-round-button orv-share-button orv-share-failed" : status === "copied" ? "orv-round-button orv-share-button orv-share-done" : "orv-round-button orv-share-button"}
      >
        {status === "copied" ? <Check size={14} /> : <Link2 size={14} />}
        {label}
      </button>
      {link && (
        <>
          <button type="button" data-share-revoke className="orv-round-button orv-share-button" onClick={() => setStatus("confirmRevoke")}>
            {t("share.revoke")}
          </button>
          <span className="orv-share-note">{t("share.warning")}</span>
          {views > 0 && <span className="orv-share-note" data-share-views>{t(views === 1 ? "share.viewCountOne" : "share.viewCountMany", { n: views })}</span>}
        </>
      )}
    </div>
  );
}
