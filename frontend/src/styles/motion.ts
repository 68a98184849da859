// Reduced motion as the root element's `data-reduced-motion` attribute, kept up to date
// while the page runs. The web engine applies a style sheet's reduced-motion rules as the
// page loads and not after a change of the system setting, while the media query list
// reports the change at once; base.css stops the animations under either, and the live
// screen's motion (recording/liveMotion.ts) reads the attribute on every frame.
export const REDUCED_MOTION_QUERY = "(prefers-reduced-motion: reduce)";

export const reducedMotionOn = (root: HTMLElement = document.documentElement): boolean =>
  root.hasAttribute("data-reduced-motion");

export function followReducedMotion(query: MediaQueryList | null, root: HTMLElement): void {
  const apply = (on: boolean) => {
    if (on) root.dataset.reducedMotion = "";
    else delete root.dataset.reducedMotion;
  };
  apply(query?.matches ?? false);
  query?.addEventListener?.("change", (e) => apply(e.matches));
}
