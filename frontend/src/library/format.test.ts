import { afterAll, describe, expect, it } from "vitest";
import { clockTime, dayLabel, duration, groupByDay, type DayLabel } from "./format";
import { createLatest } from "../common/latest";

// New York: a 25-hour day on 1 Nov 2026 and a 23-hour day on 8 Mar 2026. Set before the
// tables below are built, which happens when the file loads.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
const savedTz = env.TZ;
env.TZ = "America/New_York";
afterAll(() => {
  env.TZ = savedTz;
});

const local = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0, ms = 0) =>
  new Date(y, mo - 1, d, h, mi, s, ms).getTime();
const text = (l: DayLabel) => (l.kind === "text" ? l.text : l.kind);

describe("day labels", () => {
  const now = new Date(local(2026, 6, 17, 15, 30)); // a Wednesday
  const midnight = local(2026, 6, 17);
  it.each([
    ["today's midnight", midnight, "en", "today"],
    ["one second before it", midnight - 1000, "en", "yesterday"],
    ["yesterday's midnight", midnight - 86_400_000, "en", "yesterday"],
    ["two days back", midnight - 86_400_000 - 1, "en", "Monday"],
    ["seven days back at midnight", midnight - 7 * 86_400_000, "en", "Wednesday"],
    ["a millisecond earlier", midnight - 7 * 86_400_000 - 1, "en", "Jun 9, 2026"],
    ["weekday in Portuguese, capitalised", midnight - 3 * 86_400_000, "pt", "Domingo"],
    ["date in Portuguese", local(2025, 12, 25, 9), "pt", "25 de dez. de 2025"],
  ])("%s", (_name, at, language, want) => expect(text(dayLabel(at, now, language))).toBe(want));

  // Counting back in 24-hour steps goes wrong on days of 23 or 25 hours.
  it.each([
    ["after the 25-hour day, its first hour is still yesterday", local(2026, 11, 2, 10), local(2026, 11, 1, 0, 30), "yesterday"],
    ["after the 23-hour day, the evening before it is not yesterday", local(2026, 3, 9, 10), local(2026, 3, 7, 23, 30), "Saturday"],
    ["seven calendar days across the change", local(2026, 3, 10, 10), local(2026, 3, 3, 0, 0), "Tuesday"],
  ])("%s", (_name, nowAt, at, want) => expect(text(dayLabel(at, new Date(nowAt), "en"))).toBe(want));

  it("groups keep the order of their first meetings and each label once", () => {
    const at = (startedAt: number, id: string) => ({ id, startedAt });
    const groups = groupByDay(
      [at(midnight + 5, "a"), at(midnight - 5, "b"), at(midnight + 1, "c"), at(midnight - 9, "d")],
      now,
      "en",
      text,
    );
    expect(groups.map((g) => [g.label, g.items.map((i) => i.id)])).toEqual([
      ["today", ["a", "c"]],
      ["yesterday", ["b", "d"]],
    ]);
  });
});

describe("times and durations", () => {
  it.each([
    [local(2026, 6, 17, 9, 5), "09:05"],
    [local(2026, 6, 17, 0, 0), "00:00"],
    [local(2026, 6, 17, 23, 59, 59), "23:59"],
  ])("clock time %#", (at, want) => expect(clockTime(at)).toBe(want));

  it.each([
    [null, ""],
    [0, ""],
    [999, "0s"],
    [59_999, "59s"],
    [60_000, "1m"],
    [3_599_999, "59m"],
    [3_600_000, "1h 0m"],
    [3_660_000, "1h 1m"],
    [90_000_000, "25h 0m"],
  ])("duration of %s ms", (ms, want) => expect(duration(ms)).toBe(want));
});

describe("latest answer", () => {
  it("applies only answers newer than the last applied, and none after invalidate", () => {
    const latest = createLatest();
    const first = latest.begin();
    const second = latest.begin();
    expect(latest.accept(second)).toBe(true);
    expect(latest.accept(first)).toBe(false); // late and older
    const third = latest.begin();
    latest.invalidate();
    expect(latest.accept(third)).toBe(false);
    expect(latest.accept(latest.begin())).toBe(true);
  });
});
