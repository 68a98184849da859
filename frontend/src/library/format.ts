// How the meeting lists write times, durations and day headings.

// The locale of dates for the interface language.
export function dateLocale(language: string): string {
  return language === "pt" ? "pt-BR" : "en-US";
}

// Local midnight `daysBack` calendar days before the day of `now`. Built from the
// calendar date, not by subtracting 24-hour steps, so a day that is 23 or 25 hours long
// (a daylight-saving change) still starts at its own midnight.
export function midnightBefore(now: Date, daysBack: number): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysBack).getTime();
}

export type DayLabel = { kind: "today" } | { kind: "yesterday" } | { kind: "text"; text: string };

export function dayLabel(startedAt: number, now: Date, language: string): DayLabel {
  if (startedAt >= midnightBefore(now, 0)) return { kind: "today" };
  if (startedAt >= midnightBefore(now, 1)) return { kind: "yesterday" };
  const locale = dateLocale(language);
  const date = new Date(startedAt);
  if (startedAt >= midnightBefore(now, 7)) {
    const name = date.toLocaleDateString(locale, { weekday: "long" });
    return { kind: "text", text: name.charAt(0).toLocaleUpperCase(locale) + name.slice(1) };
  }
  return { kind: "text", text: date.toLocaleDateString(locale, { year: "numeric", month: "short", day: "numeric" }) };
}

export type DayGroup<T> = { label: string; items: T[] };

// Groups in the order of their first items; each label once. The label is worked out once
// per calendar day (writing a date in a locale costs far more than finding its day), into
// `labels`, which a caller may keep between calls for the same `now` and language.
export function groupByDay<T extends { startedAt: number }>(
  items: readonly T[],
  now: Date,
  language: string,
  text: (label: DayLabel) => string,
  labels = new Map<number, string>(),
): DayGroup<T>[] {
  const groups = new Map<string, T[]>();
  for (const item of items) {
    const d = new Date(item.startedAt);
    const day = d.getFullYear() * 400 + d.getMonth() * 32 + d.getDate();
    let label = labels.get(day);
    if (label === undefined) {
      label = text(dayLabel(item.startedAt, now, language));
      labels.set(day, label);
    }
    const list = groups.get(label);
    if (list) list.push(item);
    else groups.set(label, [item]);
  }
  return [...groups].map(([label, list]) => ({ label, items: list }));
}

const two = (n: number) => String(n).padStart(2, "0");

// "09:05": the local start time on the 24-hour clock.
export function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

// "1h 1m", "12m" or "59s"; empty when there is no duration.
export function duration(ms: number | null | undefined): string {
  if (!ms) return "";
  const minutes = Math.floor(ms / 60_000);
  if (minutes >= 60) return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
  if (minutes >= 1) return `${minutes}m`;
  return `${Math.floor(ms / 1000)}s`;
}
