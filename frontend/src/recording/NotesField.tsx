// The meeting's notes while it is set up and recorded: Markdown typed as plain text.
import { useEffect, useRef, type CSSProperties, type RefObject } from "react";
import type { Palette } from "../styles/palette";

// A text area that grows with its text, so the surrounding area, not the field, scrolls.
export function useGrowingField(value: string, minHeight = 0): RefObject<HTMLTextAreaElement | null> {
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.max(minHeight, el.scrollHeight)}px`;
  }, [value, minHeight]);
  return ref;
}

// A text area without a box of its own, in the page's text colour.
export const bareField = (p: Palette): CSSProperties => ({
  resize: "none",
  border: "none",
  outline: "none",
  background: "transparent",
  color: p.text,
  font: "inherit",
  fontSize: 15,
  padding: 0,
});

type Props = {
  value: string;
  onChange: (markdown: string) => void;
  placeholder: string;
  minHeight: number;
  autoFocus?: boolean;
  p: Palette;
};

export function NotesField({ value, onChange, placeholder, minHeight, autoFocus, p }: Props) {
  const ref = useGrowingField(value, minHeight);
  return (
    <textarea
      ref={ref}
      data-notes-field=""
      className="orv-notes-field"
      value={value}
      placeholder={placeholder}
      autoFocus={autoFocus}
      onChange={(e) => onChange(e.target.value)}
      style={{
        display: "block",
        width: "100%",
        minHeight,
        boxSizing: "border-box",
        ...bareField(p),
        lineHeight: 1.6,
      }}
    />
  );
}
