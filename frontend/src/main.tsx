import "./styles/fonts";
import "./styles/base.css";
import "./styles/views.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { analytics } from "./analytics";
import { installDragRegions } from "./ipc";
import { Page } from "./Page";
import { pageKind } from "./pageKind";
import { REDUCED_MOTION_QUERY, followReducedMotion } from "./styles/motion";

// Read once: the page kind does not change while the page lives.
const kind = pageKind(window.location.search);
installDragRegions();
followReducedMotion(window.matchMedia?.(REDUCED_MOTION_QUERY) ?? null, document.documentElement);
// The pill page sends no usage events at all.
if (kind !== "pill") analytics.start(kind === "detect" ? "detect" : "main");

createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <Page kind={kind} />
  </StrictMode>,
);
