// The top 32 px of the main window move the window.
import { DRAG_REGION_ATTRIBUTE } from "../ipc";
import "./shell.css";

export function DragStrip() {
  return (
    <div
      {...{ [DRAG_REGION_ATTRIBUTE]: "" }}
      className="orv-drag-strip"
    />
  );
}
