// The top 32 px of the main window move the window.
import { DRAG_REGION_ATTRIBUTE } from "../ipc";

export function DragStrip() {
  return (
    <div
      {...{ [DRAG_REGION_ATTRIBUTE]: "" }}
      style={{ position: "fixed", top: 0, left: 0, right: 0, height: 32, zIndex: 1000 }}
    />
  );
}
