// What every page does before it draws: drag handles, the reduced-motion attribute,
// usage events (none on the pill page), then its view rendered into #root. Each page's
// entry file imports its style sheets first (before any view's own) and its view, so
// that a small window loads only those.
import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { analytics } from "../analytics";
import { installDragRegions } from "../ipc";
import type { PageKind } from "./pageKind";
import { REDUCED_MOTION_QUERY, followReducedMotion } from "../styles/motion";

export function startPage(kind: PageKind, view: ReactNode): void {
  installDragRegions();
  followReducedMotion(window.matchMedia?.(REDUCED_MOTION_QUERY) ?? null, document.documentElement);
  // The pill page sends no usage events at all.
  if (kind !== "pill") analytics.start(kind === "detect" ? "detect" : "main");
  createRoot(document.getElementById("root") as HTMLElement).render(<StrictMode>{view}</StrictMode>);
}
