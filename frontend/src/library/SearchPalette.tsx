// The search palette over the main shell (Ctrl+K): meetings found by the words of their
// titles and summaries, opened with the keyboard or the pointer.
import { FileText, Search } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { usePalette } from "../styles/theme";
import { createLatest } from "../common/latest";
import type { MeetingListItem } from "./meetingList";
import { meetingTitle } from "./MeetingRow";
import "./library.css";

export const SEARCH_DELAY_MS = 120;
export const SEARCH_LIMIT = 12;

export type SearchPaletteProps = { onClose: () => void; onSelect: (meetingId: string) => void };

export function SearchPalette({ onClose, onSelect }: SearchPaletteProps) {
  const p = usePalette();
  const { t } = useI18n();
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<MeetingListItem[]>([]);
  const [selection, setSelection] = useState(0);
  const [searching, setSearching] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef(createLatest());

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

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setSelection((s) => Math.min(s + 1, Math.max(shown.length - 1, 0)));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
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
      style={{ position: "fixed", inset: 0, zIndex: 1000, background: p.overlayScrim }}
    >
      <div
        style={{
          position: "absolute",
          top: "15%",
          left: "50%",
          transform: "translateX(-50%)",
          width: "calc(100% - 48px)",
          maxWidth: 560,
          borderRadius: 12,
          background: p.surfaceRaised,
          color: p.text,
          boxShadow: p.modalShadow,
          border: `1px solid ${p.border}`,
          overflow: "hidden",
        }}
      >
        <div style={{ display: "flex", alignItems: "center", gap: 10, padding: "14px 16px", borderBottom: `1px solid ${p.border}` }}>
          <Search size={18} color={p.textMuted} />
          <input
            autoFocus
            data-palette-input=""
            value={query}
            placeholder={t("palette.placeholder")}
            onChange={(e) => change(e.target.value)}
            onKeyDown={onKey}
            style={{ flex: 1, border: "none", outline: "none", background: "transparent", color: p.text, fontSize: 16 }}
          />
          <kbd style={{ fontFamily: "inherit", fontSize: 11, color: p.textMuted, border: `1px solid ${p.border}`, borderRadius: 4, padding: "1px 6px" }}>
            esc
          </kbd>
        </div>
        <div data-palette-body="" style={{ maxHeight: 380, overflowY: "auto", padding: 6 }}>
          {short ? (
            <p style={{ margin: 0, padding: "14px 10px", color: p.textMuted, fontSize: 13 }}>{t("palette.hint")}</p>
          ) : shown.length === 0 ? (
            !searching && <p style={{ margin: 0, padding: "14px 10px", color: p.textMuted, fontSize: 13 }}>{t("palette.noResults")}</p>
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
                <FileText size={15} color={p.textMuted} />
                <span style={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
                  {meetingTitle(m, t("meetings.untitled"))}
                </span>
                <span style={{ color: p.textDim, fontSize: 12 }}>{new Date(m.startedAt).toLocaleDateString()}</span>
              </div>
            ))
          )}
        </div>
      </div>
    </div>
  );
}
