// The meeting's notes while it is set up and recorded: Markdown typed as plain text.
import { useEffect, useRef } from "react";
import type { Palette } from "../styles/palette";

type Props = {
  value: string;
  onChange: (markdown: string) => void;
  placeholder: string;
  minHeight: number;
  autoFocus?: boolean;
  p: Palette;
};

export function NotesField({ value, onChange, placeholder, minHeight, autoFocus, p }: Props) {
  const ref = useRef<HTMLTextAreaElement>(null);
  // Grows with its text so the surrounding area, not the field, scrolls.
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.max(minHeight, el.scrollHeight)}px`;
  }, [value, minHeight]);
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
        resize: "none",
        border: "none",
        outline: "none",
        background: "transparent",
        color: p.text,
        font: "inherit",
        fontSize: 15,
        lineHeight: 1.6,
        padding: 0,
      }}
    />
  );
}
