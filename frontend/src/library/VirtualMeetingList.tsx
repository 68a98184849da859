// The meetings of a long list under their day headings, with only the rows in and near
// the view in the document: a list of thousands of meetings costs the page what one
// screenful does. The rows scroll with the shell's scroll box that holds the view; every
// heading and every row has a fixed height, so the list's length and the place of each row
// are known before any is drawn, and a list shown again at a kept offset draws the rows of
// that place at once.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useI18n } from "../i18n/locale";
import { groupByDay, midnightBefore } from "./format";
import type { MeetingActions } from "./meetingActions";
import type { MeetingListItem } from "./meetingList";
import { useDayText } from "./MeetingGroups";
import { MeetingRow } from "./MeetingRow";
import "./library.css";

// Heights in pixels, as library.css gives them to .orv-virtual-day and .orv-virtual-row.
export const DAY_HEIGHT = 40;
export const ROW_HEIGHT = 52;
// Rows drawn beyond each edge of the view, so that a scroll shows no empty band first.
const OVERSCAN = 8;

type Item = { kind: "day"; label: string } | { kind: "row"; meeting: MeetingListItem; index: number };

export function dayItems(
  meetings: readonly MeetingListItem[],
  now: Date,
  locale: string,
  dayText: Parameters<typeof groupByDay>[3],
  labels: Map<number, string>,
): Item[] {
  const items: Item[] = [];
  let index = 0;
  for (const g of groupByDay(meetings, now, locale, dayText, labels)) {
    items.push({ kind: "day", label: g.label });
    for (const meeting of g.items) items.push({ kind: "row", meeting, index: index++ });
  }
  return items;
}

export function VirtualMeetingList(props: {
  meetings: MeetingListItem[];
  actions: MeetingActions;
  onSelect: (meetingId: string) => void;
  // The scroll box's offset to start from, and where the view is left at each scroll.
  place: number;
  onPlace: (offset: number) => void;
  // The meetings (by index into `meetings`) that are drawn now.
  onRange: (first: number, last: number) => void;
}) {
  const { locale } = useI18n();
  const dayText = useDayText();
  const list = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  // The day the headings are written for ("Today", "Yesterday"), moved on at midnight.
  const [today, setToday] = useState(() => midnightBefore(new Date(), 0));
  useEffect(() => {
    const next = midnightBefore(new Date(today), -1);
    const timer = setTimeout(() => setToday(midnightBefore(new Date(), 0)), Math.max(1000, next - Date.now() + 1000));
    return () => clearTimeout(timer);
  }, [today]);
  // The headings written so far, by day, for this day and locale: a page more writes only
  // the days it brings.
  const labels = useMemo(() => new Map<number, string>(), [locale, today]);
  const items = useMemo(
    () => dayItems(props.meetings, new Date(Math.max(Date.now(), today)), locale, dayText, labels),
    // dayText is made anew at each render; the labels follow the locale and the day.
    [props.meetings, locale, today, labels],
  );

  // The scroll box around the view, and how far below its top the list begins.
  useLayoutEffect(() => {
    const el = list.current;
    const scroller = el?.closest<HTMLElement>("[data-scroll-box]") ?? null;
    if (scroller !== box) setBox(scroller);
    if (el && scroller) {
      const top = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
      if (Math.abs(top - margin) >= 1) setMargin(top);
    }
  });

  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => box,
    estimateSize: (i) => (items[i].kind === "day" ? DAY_HEIGHT : ROW_HEIGHT),
    getItemKey: (i) => {
      const item = items[i];
      return item.kind === "day" ? `day:${item.label}` : item.meeting.id;
    },
    overscan: OVERSCAN,
    scrollMargin: margin,
    initialOffset: () => props.place,
    // Before the scroll box is known: a window's height, so that the first drawing has rows.
    initialRect: { width: 0, height: typeof window === "undefined" ? 800 : window.innerHeight },
  });

  const onPlace = useRef(props.onPlace);
  onPlace.current = props.onPlace;
  useEffect(() => {
    if (!box) return;
    const save = () => onPlace.current(box.scrollTop);
    box.addEventListener("scroll", save, { passive: true });
    return () => box.removeEventListener("scroll", save);
  }, [box]);

  const shown = virtualizer.getVirtualItems();
  const rows = shown.map((v) => items[v.index]).filter((i) => i.kind === "row");
  const first = rows.length ? rows[0].index : 0;
  const last = rows.length ? rows[rows.length - 1].index : 0;
  const { onRange } = props;
  useEffect(() => onRange(first, last), [onRange, first, last]);

  return (
    <div ref={list} className="orv-virtual-list" data-virtual-list="" style={{ height: virtualizer.getTotalSize() }}>
      {shown.map((v) => {
        const item = items[v.index];
        const style = { transform: `translateY(${v.start - margin}px)` };
        return item.kind === "day" ? (
          <div key={v.key} className="orv-virtual-item orv-virtual-day" data-day-group={item.label} style={style}>
            <h3 className="orv-day-title">{item.label}</h3>
          </div>
        ) : (
          <div key={v.key} className="orv-virtual-item orv-virtual-row" style={style}>
            <MeetingRow meeting={item.meeting} actions={props.actions} onSelect={props.onSelect} />
          </div>
        );
      })}
    </div>
  );
}
