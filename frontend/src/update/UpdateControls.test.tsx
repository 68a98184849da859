import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../test/fakeBridge";
import { AboutUpdateRow, UpdatePill } from "./UpdateControls";
import type { Updater, UpdateState } from "./updater";

let native: FakeNative;
beforeEach(() => {
  localStorage.clear();
  native = new FakeNative("main");
  window.__ORVANE__!.settings = { downloadPage: "https://orvane.app/download", updateEndpoint: "https://u/l.json" };
});
afterEach(() => {
  cleanup();
  native.uninstall();
});

function updater(state: UpdateState, currentVersion: string | null = "0.1.28", available = true): Updater {
  return { state, currentVersion, checkNow: vi.fn(), installAndRestart: vi.fn(), available };
}

function pill(u: Updater, opts: { recording?: boolean; collapsed?: boolean } = {}) {
  const onOpenAbout = vi.fn();
  const view = render(
    <UpdatePill updater={u} isRecording={opts.recording ?? false} collapsed={opts.collapsed ?? false} onOpenAbout={onOpenAbout} />,
  );
  return { button: view.container.querySelector("button"), onOpenAbout };
}

const v = "0.1.29";

describe("update pill", () => {
  it("labels, tooltips and what a click does, by state", () => {
    const cases: Array<{ state: UpdateState; recording?: boolean; noUpdates?: boolean; label: string; title: string; click: "install" | "about" | "none" }> = [
      { state: { status: "idle" }, label: "v0.1.28", title: "Orvane 0.1.28. Click to check for updates", click: "about" },
      // A build without an update endpoint promises no check.
      { state: { status: "idle" }, noUpdates: true, label: "v0.1.28", title: "Orvane 0.1.28", click: "about" },
      { state: { status: "checkError" }, label: "v0.1.28", title: "Orvane 0.1.28. Click to check for updates", click: "about" },
      { state: { status: "ready", version: v }, label: "Update available", title: "Orvane 0.1.29 is ready. Click to restart and update", click: "install" },
      { state: { status: "ready", version: v }, recording: true, label: "Update available", title: "Orvane 0.1.29 is ready. Finish the recording to update", click: "none" },
      { state: { status: "installing", version: v }, label: "Updating…", title: "Orvane 0.1.29 is ready. Click to restart and update", click: "none" },
      { state: { status: "installError", version: v }, label: "Update failed", title: "Couldn't install the update. Download it from https://orvane.app/download", click: "about" },
      { state: { status: "manual", version: v }, label: "Update available", title: "Orvane 0.1.29 is available. This copy can't update itself: download it from the download page", click: "about" },
    ];
    for (const c of cases) {
      const u = updater(c.state, "0.1.28", !c.noUpdates);
      const { button, onOpenAbout } = pill(u, { recording: c.recording });
      const name = `${c.state.status}${c.recording ? " while recording" : ""}${c.noUpdates ? " without updates" : ""}`;
      expect(button?.textContent, name).toBe(c.label);
      expect(button?.title, name).toBe(c.title);
      fireEvent.click(button!);
      expect(u.installAndRestart, name).toHaveBeenCalledTimes(c.click === "install" ? 1 : 0);
      expect(onOpenAbout, name).toHaveBeenCalledTimes(c.click === "about" ? 1 : 0);
      cleanup();
    }
  });

  it("shows '…' until the version is known, pulses only when ready, and is disabled while installing", () => {
    expect(pill(updater({ status: "idle" }, null)).button?.textContent).toBe("v…");
    cleanup();
    const ready = pill(updater({ status: "ready", version: v })).button!;
    expect((ready.querySelector("[data-update-dot]") as HTMLElement).style.animation).toContain("orvane-rec-pulse");
    expect(ready.style.fontWeight).toBe("600");
    cleanup();
    const installing = pill(updater({ status: "installing", version: v })).button!;
    expect(installing.disabled).toBe(true);
    expect((installing.querySelector("[data-update-dot]") as HTMLElement).style.animation).toBe("");
  });

  it("collapsed: nothing unless an update is ready, failed or manual; then a dot named by its tooltip", () => {
    expect(pill(updater({ status: "idle" }), { collapsed: true }).button).toBeNull();
    cleanup();
    const dot = pill(updater({ status: "installError", version: v }), { collapsed: true }).button!;
    expect(dot.getAttribute("aria-label")).toBe("Couldn't install the update. Download it from https://orvane.app/download");
    expect(dot.textContent).toBe("");
  });
});

describe("About card update row", () => {
  it("second line and button, by state", () => {
    const cases: Array<{ state: UpdateState; line: string | null; button: string | null; disabled?: boolean; detail?: string }> = [
      { state: { status: "idle" }, line: null, button: "Check for updates" },
      { state: { status: "checking" }, line: "Checking for updates…", button: "Check for updates", disabled: true },
      { state: { status: "upToDate" }, line: "You're on the latest version.", button: "Check for updates" },
      { state: { status: "checkError" }, line: "Couldn't check for updates. Check your connection and try again.", button: "Check for updates" },
      {
        state: { status: "refused", reason: "the package's signature does not verify" },
        line: "The update was refused: it did not pass Orvane's checks.",
        button: "Check for updates",
        detail: "the package's signature does not verify",
      },
      { state: { status: "downloading", version: v }, line: "Downloading version 0.1.29…", button: "Check for updates", disabled: true },
      { state: { status: "ready", version: v }, line: "Version 0.1.29 is ready to install.", button: "Restart to update" },
      { state: { status: "installing", version: v }, line: "Updating…", button: "Check for updates", disabled: true },
      { state: { status: "installError", version: v }, line: "Couldn't install the update. Download it from https://orvane.app/download", button: "Restart to update" },
      { state: { status: "manual", version: v }, line: "Version 0.1.29 is available. This copy was installed by a package manager or into a folder it can't change, so it can't update itself.", button: "Open the download page" },
    ];
    for (const c of cases) {
      const view = render(<AboutUpdateRow updater={updater(c.state)} />);
      const name = c.state.status;
      expect(view.container.textContent, name).toContain("Orvane 0.1.28");
      expect(view.container.querySelector("[data-about-update-line]")?.textContent ?? null, name).toBe(c.line);
      const button = view.container.querySelector("button");
      expect(button?.textContent ?? null, name).toBe(c.button);
      expect(button?.disabled, name).toBe(c.disabled ?? false);
      expect(view.container.querySelector("[data-error-detail]")?.textContent ?? null, name).toBe(c.detail ?? null);
      cleanup();
    }
  });

  it("the buttons check, install again after a failure, and open the download page", () => {
    const u = updater({ status: "upToDate" });
    let view = render(<AboutUpdateRow updater={u} />);
    fireEvent.click(view.container.querySelector("button")!);
    expect(u.checkNow).toHaveBeenCalledTimes(1);
    cleanup();
    const failed = updater({ status: "installError", version: v });
    view = render(<AboutUpdateRow updater={failed} />);
    fireEvent.click(view.container.querySelector("button")!);
    expect(failed.installAndRestart).toHaveBeenCalledTimes(1);
    cleanup();
    view = render(<AboutUpdateRow updater={updater({ status: "manual", version: v })} />);
    fireEvent.click(view.container.querySelector("button")!);
    expect(native.requests).toContainEqual({ op: "open_url", url: "https://orvane.app/download" });
  });

  it("hides the check in a build without an updater", () => {
    const u = { ...updater({ status: "idle" }), available: false };
    const view = render(<AboutUpdateRow updater={u} />);
    expect(view.container.querySelector("button")).toBeNull();
  });
});
