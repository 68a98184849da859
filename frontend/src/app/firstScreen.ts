// The main page tells the native side once it has drawn its first screen past the launch
// check (the application or the sign-in screen). The small windows share this page's web
// process and are made only then, so that loading them does not delay this page.
import { post } from "../ipc";

export const FIRST_SCREEN = '[data-page="main"]:not([data-state="loading"])';

const reportDrawn = () => post({ op: "page_drawn" });

// Returns the function that stops waiting for the screen.
export function reportFirstScreen(doc: Document, report: () => Promise<unknown> = reportDrawn): () => void {
  // The second frame callback runs once the frame holding the screen has been drawn. A
  // report that fails changes nothing: the native side makes the windows after a time
  // limit anyway.
  // The moment is marked ("first-screen") for whoever measures the page.
  const drawn = () =>
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        performance.mark("first-screen");
        void report().catch(() => {});
      }),
    );
  if (doc.querySelector(FIRST_SCREEN)) {
    drawn();
    return () => {};
  }
  const observer = new MutationObserver(() => {
    if (!doc.querySelector(FIRST_SCREEN)) return;
    observer.disconnect();
    drawn();
  });
  observer.observe(doc, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-state"] });
  return () => observer.disconnect();
}
