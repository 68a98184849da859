// Folding one page of `list_meetings` (newest first by `startedAt`) into the meetings
// already read, so that a list reads each part of itself once and reads again only a part
// it wants fresh. A page covers the span of start times from its first row to its last
// (from the newest when read at offset 0, to the oldest when shorter than asked): inside
// it, the page is the truth; outside it, the rows held stay as they were. A row whose fields
// did not change keeps its object, and a fold that changed nothing gives back the same
// list, so that nothing is drawn again for it.
import type { MeetingListItem } from "./meetingList";

export type Page = { offset: number; limit: number; rows: MeetingListItem[] };

export type Held = { meetings: MeetingListItem[]; more: boolean };

const FIELDS = ["id", "title", "startedAt", "endedAt", "durationMs", "status", "hasSummary", "notes", "folderId"] as const;

export function sameMeeting(a: MeetingListItem, b: MeetingListItem): boolean {
  return FIELDS.every((k) => a[k] === b[k]);
}

export function foldPage(held: Held, page: Page): Held {
  const { rows } = page;
  const reachesEnd = rows.length < page.limit;
  if (rows.length === 0) {
    // Nothing at or after the offset: past the end of the list, or an empty list.
    if (page.offset === 0) return held.meetings.length === 0 && !held.more ? held : { meetings: [], more: false };
    return held.more ? { meetings: held.meetings, more: false } : held;
  }
  const top = page.offset === 0 ? Infinity : rows[0].startedAt;
  const bottom = reachesEnd ? -Infinity : rows[rows.length - 1].startedAt;
  const inPage = new Set(rows.map((m) => m.id));
  const byId = new Map(held.meetings.map((m) => [m.id, m]));
  // Rows that share a start time with a border of the page and are not in it may lie just
  // across that border: they stay.
  const before: MeetingListItem[] = [];
  const after: MeetingListItem[] = [];
  for (const m of held.meetings) {
    if (inPage.has(m.id)) continue;
    if (m.startedAt >= top) before.push(m);
    else if (m.startedAt <= bottom) after.push(m);
  }
  const fresh = rows.map((m) => {
    const old = byId.get(m.id);
    return old && sameMeeting(old, m) ? old : m;
  });
  const meetings = [...before, ...fresh, ...after];
  const more = reachesEnd ? false : after.length === 0 ? true : held.more;
  const unchanged =
    more === held.more && meetings.length === held.meetings.length && meetings.every((m, i) => m === held.meetings[i]);
  return unchanged ? held : { meetings, more };
}
