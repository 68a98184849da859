// The content area's scroll box: every view shown in it starts at its top, or at `start`
// (a meeting list shown again where it was left). After a real wheel turn the web engine
// can still hand the box its old offset a moment after the next view appeared, even where
// that view is shorter (it is drawn above the window, out of the wheel's reach). Until the
// user scrolls the new view, such a position is taken back. The box itself stays: wheel
// turns go on reaching the element they went to before.
import { useLayoutEffect, useRef, type ReactNode } from "react";
import "./shell.css";

const USER_INPUT = ["wheel", "keydown", "pointerdown", "touchstart"] as const;

export function ViewScrollBox({ view, start = 0, children }: { view: string; start?: number; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    box.scrollTop = start;
    let userScrolls = false;
    const onInput = () => (userScrolls = true);
    const onScroll = () => {
      if (!userScrolls && box.scrollTop !== start) box.scrollTop = start;
    };
    // Not passive: the engine then hands a wheel turn to the page before it scrolls.
    for (const type of USER_INPUT) box.addEventListener(type, onInput, { passive: false });
    box.addEventListener("scroll", onScroll);
    return () => {
      for (const type of USER_INPUT) box.removeEventListener(type, onInput);
      box.removeEventListener("scroll", onScroll);
    };
    // The offset counts only when the view changes.
  }, [view]);
  return (
    <div ref={ref} className="orv-scroll-box" data-scroll-box="">
      {children}
    </div>
  );
}
