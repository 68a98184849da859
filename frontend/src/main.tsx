import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installDragRegions } from "./ipc";
import { Page } from "./Page";
import { pageKind } from "./pageKind";

// Read once: the page kind does not change while the page lives.
const kind = pageKind(window.location.search);
installDragRegions();

createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <Page kind={kind} />
  </StrictMode>,
);
