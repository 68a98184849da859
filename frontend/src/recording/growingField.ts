// The title field of the recording screens: a bare text area that grows with its text.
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
