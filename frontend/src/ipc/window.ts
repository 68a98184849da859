// The page's own window and the other shell operations a page uses.

import { post } from "./bridge";

export type WindowAction = "hide" | "show" | "start_dragging";

async function windowOp(action: WindowAction, label?: string): Promise<void> {
  await post(label === undefined ? { op: "window", action } : { op: "window", action, label });
}

// Hides a window (this page's own when no label is given); its page stays loaded.
export const hideWindow = (label?: string) => windowOp("hide", label);
export const showWindow = (label?: string) => windowOp("show", label);
export const startDragging = () => windowOp("start_dragging");

export type OwnWindow = { label: string; hide(): Promise<void> };

// This page's window: its label ("main", "recording-pill", "meeting-detect"), as the
// native side told the page before it started.
export function currentWindow(): OwnWindow {
  const label = window.__ORVANE__?.label ?? "";
  return { label, hide: () => hideWindow() };
}

// The version of the application.
export async function appVersion(): Promise<string> {
  return (await post({ op: "app_version" })) as string;
}

// Opens a URL with the system's default handler (the native side opens only the schemes
// it allows).
export async function openUrl(url: string): Promise<void> {
  await post({ op: "open_url", url });
}

// Restarts the program; on success the page goes away with it.
export async function restart(): Promise<void> {
  await post({ op: "restart" });
}

// Elements carrying this attribute are drag handles: a primary-button press on one moves
// the window.
export const DRAG_REGION_ATTRIBUTE = "data-orvane-drag-region";

// Listens for presses on drag handles in `doc`; returns the function that stops it.
export function installDragRegions(doc: Document = document): () => void {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute(DRAG_REGION_ATTRIBUTE)) return;
    e.preventDefault();
    startDragging().catch(() => {});
  };
  doc.addEventListener("mousedown", onMouseDown);
  return () => doc.removeEventListener("mousedown", onMouseDown);
}
