import { describe, expect, it } from "vitest";
import { foldPage, type Held } from "./meetingPages";
import { MAX_PAGE, PAGE_SIZE, refreshWindows, type MeetingListItem } from "./meetingList";

// Meeting `i` starts `at` (by default i hours before a fixed time): newer first.
const plain = { endedAt: null, durationMs: 60_000, status: "done", hasSummary: false, notes: null, folderId: null };
const m = (i: number, at = 1_000_000_000_000 - i * 3_600_000, title = `Meeting ${i}`): MeetingListItem => ({
  ...plain,
  id: `m${i}`,
  title,
  startedAt: at,
});
const range = (from: number, to: number) => Array.from({ length: to - from }, (_, k) => m(from + k));
const ids = (h: Held) => h.meetings.map((x) => x.id);
const copy = (rows: MeetingListItem[]) => rows.map((x) => ({ ...x }));

describe("folding a page into the rows read", () => {
  it.each([
    // what, held, page offset and limit, page rows, ids after, more after
    ["a first page", [], 0, 3, range(0, 3), ["m0", "m1", "m2"], true],
    ["a short first page ends the list", [], 0, 3, range(0, 2), ["m0", "m1"], false],
    ["the next page is appended", range(0, 3), 3, 3, range(3, 6), ["m0", "m1", "m2", "m3", "m4", "m5"], true],
    ["an empty page past the end ends the list", range(0, 3), 3, 3, [], ["m0", "m1", "m2"], false],
    ["an empty first page empties the list", range(0, 3), 0, 3, [], [], false],
    ["a new meeting on top of a fresh first page", range(0, 6), 0, 3, [m(-1), ...range(0, 2)], ["m-1", "m0", "m1", "m2", "m3", "m4", "m5"], true],
    ["a meeting deleted inside a page goes", range(0, 6), 0, 3, [m(0), m(2), m(3)], ["m0", "m2", "m3", "m4", "m5"], true],
    ["a page in the middle replaces only its span", range(0, 6), 2, 2, [m(2), m(4)], ["m0", "m1", "m2", "m4", "m5"], true],
    // m2 and m3 share a start time; the page's last row is m2, so m3 may follow it.
    ["a row tied with the page's border stays", [m(0), m(1), m(2, 5), m(3, 5), m(4, 1)], 0, 3, [m(0), m(1), m(2, 5)], ["m0", "m1", "m2", "m3", "m4"], true],
  ] as const)("%s", (_what, rows, offset, limit, page, after, more) => {
    const held = { meetings: [...rows], more: true };
    const next = foldPage(held, { offset, limit, rows: copy([...page]) });
    expect(ids(next)).toEqual(after);
    expect(next.more).toBe(more);
  });

  it("keeps the objects of unchanged rows and gives back the same list when nothing changed", () => {
    const held = { meetings: range(0, 6), more: true };
    expect(foldPage(held, { offset: 0, limit: 3, rows: copy(range(0, 3)) })).toBe(held);
    const renamed = foldPage(held, { offset: 0, limit: 3, rows: [m(0), m(1, undefined, "Renamed"), m(2)] });
    expect(renamed).not.toBe(held);
    expect(renamed.meetings[0]).toBe(held.meetings[0]);
    expect(renamed.meetings[1].title).toBe("Renamed");
    expect(renamed.meetings.slice(2)).toEqual(held.meetings.slice(2));
    expect(renamed.meetings[5]).toBe(held.meetings[5]);
  });
});

describe("what a refresh reads", () => {
  it.each([
    ["an empty list", 0, 0, 0, [{ offset: 0, limit: PAGE_SIZE }]],
    ["the top in view", 1000, 0, 15, [{ offset: 0, limit: PAGE_SIZE }]],
    ["rows just past the first page", 1000, 190, 205, [{ offset: 0, limit: 256 }]],
    ["rows deep in the list", 10_000, 5000, 5015, [{ offset: 0, limit: PAGE_SIZE }, { offset: 4950, limit: 116 }]],
    ["the end of the list", 10_000, 9985, 9999, [{ offset: 0, limit: PAGE_SIZE }, { offset: 9935, limit: 65 }]],
  ])("%s", (_what, count, first, last, windows) => {
    const got = refreshWindows(count, first, last);
    expect(got).toEqual(windows);
    for (const w of got) expect(w.limit).toBeLessThanOrEqual(MAX_PAGE);
  });
});
