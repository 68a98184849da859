// Text forms of the recording's clocks and of the set-up screen's heading.

const two = (n: number) => String(n).padStart(2, "0");

// The live screen's clock: minutes and seconds, minutes not folded into hours (75:00).
export function formatElapsed(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

// The pill's clock from a span in milliseconds: "1:02:05" past an hour, else "59:59";
// a negative span (a start in the future of this page's clock) shows 00:00.
export function formatPillTime(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  const tail = `${two(minutes % 60)}:${two(seconds % 60)}`;
  return hours > 0 ? `${hours}:${tail}` : tail;
}

// "Tue, Dec 15 · 09:05": the date in US English, the time in the page's own locale.
export function headingText(at: Date, locale?: string): string {
  const date = at.toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric" });
  const time = at.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
  return `${date} · ${time}`;
}
