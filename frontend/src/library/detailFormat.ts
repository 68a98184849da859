// Texts of the meeting detail view computed from a meeting's records.

export type TranscriptChunk = { text: string; startMs: number; speaker?: string | null };

// 1:02:05 from an hour on, else 01:02.
export function segmentTime(ms: number): string {
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${two(m)}:${two(s % 60)}`;
}

// "1h 5m", "12m 30s", "12m", "45s"; empty without a duration.
export function durationText(ms: number | null | undefined): string {
  if (!ms) return "";
  const total = Math.floor(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return s > 0 ? `${m}m ${s}s` : `${m}m`;
  return `${total}s`;
}

export type SpeakerNames = { you: string; them: string; themName: string | null };

// The label of a segment's speaker; null when it has none.
export function speakerLabel(speaker: string | null | undefined, names: SpeakerNames): string | null {
  if (!speaker || speaker === "unknown") return null;
  if (speaker === "you") return names.you;
  if (speaker === "them") return names.themName ?? names.them;
  return speaker;
}

// The transcript as the copy button puts it on the clipboard.
export function transcriptText(chunks: TranscriptChunk[], names: SpeakerNames): string {
  return chunks
    .map((c) => {
      const label = speakerLabel(c.speaker, names);
      return `[${segmentTime(c.startMs)}] ` + (label ? `${label}: ${c.text}` : c.text);
    })
    .join("\n");
}

// The system locale's date and time of a meeting's start.
export function meetingDate(startedAt: number | string): string {
  return new Date(startedAt).toLocaleString(undefined, {
    weekday: "short",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

// The text of a failed command's rejection, for an error line.
export const errorText = (e: unknown): string =>
  typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
