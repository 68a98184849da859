import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeNative, settle } from "../test/fakeBridge";
import {
  DRAG_REGION_ATTRIBUTE,
  appVersion,
  currentWindow,
  hideWindow,
  installDragRegions,
  openUrl,
  restart,
  showWindow,
} from "./window";

let native: FakeNative;
beforeEach(() => {
  native = new FakeNative("meeting-detect");
  native.responder = (r) => (r.op === "app_version" ? { ok: "0.1.28" } : { ok: null });
});
afterEach(() => native.uninstall());

describe("window operations", () => {
  it("knows its own label and hides its own window", async () => {
    const own = currentWindow();
    expect(own.label).toBe("meeting-detect");
    await own.hide();
    expect(native.requests).toEqual([{ op: "window", action: "hide" }]);
  });

  it("sends the requests of the bridge", async () => {
    await hideWindow("recording-pill");
    await showWindow();
    await openUrl("https://example.com/meet");
    await restart();
    await expect(appVersion()).resolves.toBe("0.1.28");
    expect(native.requests).toEqual([
      { op: "window", action: "hide", label: "recording-pill" },
      { op: "window", action: "show" },
      { op: "open_url", url: "https://example.com/meet" },
      { op: "restart" },
      { op: "app_version" },
    ]);
  });

  it("passes a refusal on", async () => {
    native.responder = () => ({ err: "window missing" });
    await expect(hideWindow("nope")).rejects.toBe("window missing");
  });
});

describe("drag regions", () => {
  it("starts dragging on a primary press on a drag handle only", async () => {
    const handle = document.createElement("div");
    handle.setAttribute(DRAG_REGION_ATTRIBUTE, "");
    const inner = document.createElement("span");
    handle.append(inner);
    const other = document.createElement("div");
    document.body.append(handle, other);
    const stop = installDragRegions(document);

    const press = (el: Element, button: number) =>
      el.dispatchEvent(new MouseEvent("mousedown", { button, bubbles: true, cancelable: true }));
    expect(press(handle, 0)).toBe(false); // default prevented: no text selection
    press(handle, 2);
    press(other, 0);
    press(inner, 0);
    await settle();
    expect(native.requests).toEqual([{ op: "window", action: "start_dragging" }]);

    stop();
    press(handle, 0);
    await settle();
    expect(native.requests).toHaveLength(1);
    handle.remove();
    other.remove();
  });
});
