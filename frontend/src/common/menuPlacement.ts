// Where a menu opens next to the element it belongs to: below it, or above it when it would
// run past the bottom of the area it shows in and there is more room above.
import { useLayoutEffect, useState, type RefObject } from "react";

export type Placement = "down" | "up";
type Span = { top: number; bottom: number };

export function placementFor(anchor: Span, menuHeight: number, area: Span): Placement {
  const below = area.bottom - anchor.bottom;
  const above = anchor.top - area.top;
  return menuHeight > below && above > below ? "up" : "down";
}

// The area is the view's scroll box where the anchor lies in one, cut to the window.
function areaOf(anchor: HTMLElement): Span {
  const box = anchor.closest("[data-scroll-box]")?.getBoundingClientRect();
  return { top: Math.max(box?.top ?? 0, 0), bottom: Math.min(box?.bottom ?? window.innerHeight, window.innerHeight) };
}

// Measured before the menu is painted, again whenever `content` (what the menu shows)
// changes. Without an anchor the menu belongs to its parent element.
export function useMenuPlacement(
  content: unknown,
  anchor: RefObject<HTMLElement | null> | null,
  menu: RefObject<HTMLElement | null>,
): Placement {
  const [placement, setPlacement] = useState<Placement>("down");
  useLayoutEffect(() => {
    const a = anchor ? anchor.current : (menu.current?.parentElement ?? null);
    const m = menu.current;
    if (!a || !m) return setPlacement("down");
    setPlacement(placementFor(a.getBoundingClientRect(), m.offsetHeight, areaOf(a)));
  }, [content]);
  return placement;
}
