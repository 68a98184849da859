// The title field of the recording screens: a bare text area that grows with its text.
import { useEffect, useRef, type RefObject } from "react";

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
