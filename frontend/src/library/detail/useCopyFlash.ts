// The copy button's "saved" look, shown for a moment after a copy worked.
import { useEffect, useRef, useState } from "react";
import { copyText } from "../../common/clipboard";
import { SAVED_SHOWN_MS } from "./useDraftSaves";

export function useCopyFlash(meetingId: string): { copied: boolean; copy: (text: string) => void } {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), [meetingId]);
  const copy = (text: string) =>
    copyText(text).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), SAVED_SHOWN_MS);
      },
      () => {},
    );
  return { copied, copy };
}
