// The search palette over the main shell (Ctrl+K): meetings found by the words of their
// titles and summaries, opened with the keyboard or the pointer.
import { FileText, Search } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { createLatest } from "../common/latest";
import type { MeetingListItem } from "./meetingList";
import { meetingTitle } from "./MeetingRow";
import "./library.css";

export const SEARCH_DELAY_MS = 120;
export const SEARCH_LIMIT = 12;

export type SearchPaletteProps = { onClose: () => void; onSelect: (meetingId: string) => void };

export function SearchPalette({ onClose, onSelect }: SearchPaletteProps) {
  const { t } = useI18n();
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<MeetingListItem[]>([]);
  const [selection, setSelection] = useState(0);
  const [searching, setSearching] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef(createLatest());
  const body = useRef<HTMLDivElement>(null);
  // Counts the keyboard's moves of the selection: after each, the selected row is scrolled
  // into the list's view once drawn. A pointer's selection is under the pointer already.
  const [keyMoves, setKeyMoves] = useState(0);

  const cancelTimer = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };

  // Closing drops the pending search and every answer still on its way.
  useEffect(
    () => () => {
      cancelTimer();
      latest.current.invalidate();
    },
    [],
  );

  const change = (text: string) => {
    setQuery(text);
    cancelTimer();
    const trimmed = text.trim();
    if (trimmed.length < 2) {
      // The results are hidden now; no earlier answer may bring them back.
      latest.current.invalidate();
      setResults([]);
      setSelection(0);
      setSearching(false);
      return;
    }
    setSearching(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      const ticket = latest.current.begin();
      invoke<MeetingListItem[]>("search_meetings", { query: trimmed, limit: SEARCH_LIMIT }).then(
        (found) => {
          if (!latest.current.accept(ticket)) return;
          setResults(found.slice(0, SEARCH_LIMIT));
          setSelection(0);
          setSearching(false);
        },
        (e) => {
          if (!latest.current.accept(ticket)) return;
          console.error("search_meetings failed", e);
          setResults([]);
          setSelection(0);
          setSearching(false);
        },
      );
    }, SEARCH_DELAY_MS);
  };

  const pick = (id: string) => {
    onSelect(id);
    onClose();
  };

  const short = query.length < 2;
  // What the body shows; Enter and the arrows act on exactly this.
  const shown = query.trim().length < 2 ? [] : results;

  useLayoutEffect(() => {
    if (keyMoves > 0) body.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: "nearest" });
  }, [keyMoves]);

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setKeyMoves((n) => n + 1);
      setSelection((s) => Math.min(s + 1, Math.max(shown.length - 1, 0)));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setKeyMoves((n) => n + 1);
      setSelection((s) => Math.max(s - 1, 0));
    } else if (e.key === "Enter") {
      e.preventDefault();
      const hit = shown[selection];
      if (hit) pick(hit.id);
    } else if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    }
  };

  return (
    <div
      role="dialog"
      aria-modal="true"
      data-search-palette=""
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      className="orv-palette"
    >
      <div className="orv-palette-box">
        <div className="orv-palette-search">
          <Search size={18} className="orv-icon-muted" />
          <input
            autoFocus
            data-palette-input=""
            value={query}
            placeholder={t("palette.placeholder")}
            onChange={(e) => change(e.target.value)}
            onKeyDown={onKey}
            className="orv-palette-input"
          />
          <kbd className="orv-palette-key">
            esc
          </kbd>
        </div>
        <div ref={body} data-palette-body="" className="orv-palette-body">
          {short ? (
            <p className="orv-palette-note">{t("palette.hint")}</p>
          ) : shown.length === 0 ? (
            !searching && <p className="orv-palette-note">{t("palette.noResults")}</p>
          ) : (
            shown.map((m, i) => (
              <div
                key={m.id}
                role="option"
                aria-selected={i === selection}
                data-palette-result={m.id}
                className="orv-palette-result"
                onMouseMove={() => setSelection(i)}
                onClick={() => pick(m.id)}
              >
                <FileText size={15} className="orv-icon-muted" />
                <span className="orv-item-name orv-clip">
                  {meetingTitle(m, t("meetings.untitled"))}
                </span>
                <span className="orv-item-aside">{new Date(m.startedAt).toLocaleDateString()}</span>
              </div>
            ))
          )}
        </div>
      </div>
    </div>
  );
}
