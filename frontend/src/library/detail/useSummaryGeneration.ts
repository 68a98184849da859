// The summary of the meeting being made: by the user (regenerate, apply a template), by
// the native side after a recording (the hand-over), or announced to every window.
import { useCallback, useEffect, useRef, useState } from "react";
import { analytics } from "../../analytics";
import { Channel, invoke, subscribe, type CaptureEvent } from "../../ipc";
import type { Locale } from "../../i18n/locale";
import { errorText } from "../detailFormat";

export const HANDOVER_POLL_MS = 2000;
export const HANDOVER_MISSES = 3;

export type SummaryGenerationInput = {
  meetingId: string;
  locale: Locale;
  mine: (id: string) => boolean;
  reload: () => Promise<void>;
  takeSummary: (text: unknown) => void;
  autoGenerateSummary: boolean;
  onAutoSummaryConsumed: () => void;
};

export type SummaryGeneration = {
  generating: boolean;
  generateError: string | null;
  applying: boolean;
  regenerate: () => void;
  applyTemplate: (templateId: string) => void;
};

export function useSummaryGeneration({
  meetingId,
  locale,
  mine,
  reload,
  takeSummary,
  autoGenerateSummary,
  onAutoSummaryConsumed,
}: SummaryGenerationInput): SummaryGeneration {
  const [generating, setGenerating] = useState(false);
  const [generateError, setGenerateError] = useState<string | null>(null);
  const [applying, setApplying] = useState(false);
  const [handover, setHandover] = useState(false);
  const handoverRef = useRef(false);

  useEffect(() => {
    setGenerating(false);
    setGenerateError(null);
    setHandover(false);
    handoverRef.current = false;
  }, [meetingId]);

  // Why the last automatic summary of this meeting failed, when it did: the failure may
  // have been announced before this view listened.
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

  return { generating, generateError, applying, regenerate, applyTemplate };
}
