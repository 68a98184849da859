import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createLocaleStore, localeStore, type Locale } from "../i18n/locale";
import type { CaptureEvent } from "../ipc";
import { FakeNative } from "../test/fakeBridge";
import { RecordingView } from "./RecordingView";
import { applyMessage, initialScreenState, stopAnswered, shownError, type RecordingScreenState } from "./recordingState";

// The native side's text for 20 s without sound from the computer's output.
const SILENT_20 =
  "No sound has come from the computer's output for 20 s. The recording goes on; check the output device or the sound server (PulseAudio or PipeWire).";
const SILENT_20_PT =
  "Nenhum som saiu do computador nos últimos 20 s. A gravação continua; confira o dispositivo de saída ou o servidor de som (PulseAudio ou PipeWire).";
const MIC_LOST = "Microphone disconnected: Entity killed. Please reconnect.";
const lost = (code: number, message: string): CaptureEvent => ({ type: "CaptureError", data: { code, message, recoverable: true } });

describe("the error box's text", () => {
  const recording = { ...initialScreenState, appState: "recording" as const };
  it.each<[string, Locale, (CaptureEvent | ((s: RecordingScreenState) => RecordingScreenState))[], string | null]>([
    ["the silent output in English", "en", [lost(-3805, SILENT_20)], SILENT_20],
    ["the silent output in Portuguese, with the native side's seconds", "pt", [lost(-3805, SILENT_20)], SILENT_20_PT],
    [
      "any length of silence",
      "pt",
      [lost(-3805, SILENT_20.replace("20 s", "125 s"))],
      SILENT_20_PT.replace("20 s", "125 s"),
    ],
    ["a text without its seconds is shown as it came", "pt", [lost(-3805, "No sound.")], "No sound."],
    ["another loss is shown as it came", "pt", [lost(-3805, SILENT_20), lost(-1, MIC_LOST)], MIC_LOST],
    ["a refused stop is shown as it came", "pt", [lost(-3805, SILENT_20), (s) => stopAnswered(s, "Meeting already stopping")], "Meeting already stopping"],
    ["no error, no text", "pt", [], null],
  ])("%s", (_name, locale, steps, text) => {
    const s = steps.reduce<RecordingScreenState>((st, step) => (typeof step === "function" ? step(st) : applyMessage(st, step)), recording);
    expect(shownError(s, createLocaleStore(locale, () => {}).t)).toBe(text);
  });

  it("never sends the user to a setting this system does not have", () => {
    for (const locale of ["en", "pt"] as const) {
      const text = createLocaleStore(locale, () => {}).t("activeMeeting.noSystemAudio", { seconds: "20" });
      expect(text).not.toMatch(/Screen Recording|System Settings|Privacy/);
      expect(text).toContain("20 s");
    }
  });
});

describe("the live screen", () => {
  let native: FakeNative;
  afterEach(() => {
    cleanup();
    native.uninstall();
    act(() => localeStore.set("en"));
    vi.useRealTimers();
  });

  it("tells the silent output in the page's language and follows a change of it", async () => {
    vi.useFakeTimers();
    const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
    act(() => localeStore.set("pt"));
    native = new FakeNative("main");
    let ids = 0;
    native.responder = (r) => {
      if (r.op === "listen") return { ok: ++ids };
      if (r.op === "invoke" && r.cmd === "start_meeting") return undefined;
      return { ok: null };
    };
    render(
      <RecordingView
        embedded
        onRecordingChange={vi.fn()}
        onReturnToDashboard={vi.fn()}
        onMeetingComplete={vi.fn()}
        autoStartToken={0}
        autoStartTitle={null}
        folderId={null}
      />,
    );
    await flush();
    fireEvent.click(screen.getByText("Start transcribing"));
    await flush();
    const start = native.pending.find((p) => p.request.op === "invoke" && p.request.cmd === "start_meeting")!;
    const request = start.request as Extract<typeof start.request, { op: "invoke" }>;
    const channel = Number(String(request.args.onCapture).split(":")[1]);
    native.answer("invoke", { ok: "m1" });
    await flush();
    native.channel(channel, 0, lost(-3805, SILENT_20));
    await flush();

    expect(screen.getByRole("alert").textContent).toBe(SILENT_20_PT);
    expect(document.querySelector('[data-recording-screen="live"]')).not.toBeNull();
    act(() => localeStore.set("en"));
    expect(screen.getByRole("alert").textContent).toBe(SILENT_20);
  });
});
