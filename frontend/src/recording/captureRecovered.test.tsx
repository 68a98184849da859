import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { CaptureEvent } from "../ipc";
import { createLocaleStore, localeStore, type Locale } from "../i18n/locale";
import { FakeNative } from "../test/fakeBridge";
import { RecordingView } from "./RecordingView";
import { applyMessage, initialScreenState, shownError, stopAnswered, type RecordingScreenState } from "./recordingState";

const MIC_LOST = "Microphone disconnected: Entity killed. Please reconnect.";
const SYS_LOST = "System audio is not being recorded: the sound server does not answer: Bad state. Please check your sound output device.";
// The native side's text for 20 s without sound from the computer's output, and how the
// page says it in Portuguese.
const SILENT_20 =
  "No sound has come from the computer's output for 20 s. The recording goes on; check the output device or the sound server (PulseAudio or PipeWire).";
const SILENT_20_PT =
  "Nenhum som saiu do computador nos últimos 20 s. A gravação continua; confira o dispositivo de saída ou o servidor de som (PulseAudio ou PipeWire).";
const MIC_BACK = "Recording the microphone again.";
const SYS_BACK = "Recording the system audio again.";
const lost = (code: number, message: string): CaptureEvent => ({ type: "CaptureError", data: { code, message, recoverable: true } });
const back = (code: number, message: string): CaptureEvent => ({ type: "CaptureRecovered", data: { code, message } });
const refused = (s: RecordingScreenState) => stopAnswered(s, "Meeting already stopping");

describe("a lost track that is recorded again", () => {
  const recording = { ...initialScreenState, appState: "recording" as const };
  it.each<[string, (CaptureEvent | ((s: RecordingScreenState) => RecordingScreenState))[], string | null, string | null]>([
    ["the microphone's return replaces its loss", [lost(-1, MIC_LOST), back(-1, MIC_BACK)], null, MIC_BACK],
    ["the system track's return replaces its loss", [lost(-2, SYS_LOST), back(-2, SYS_BACK)], null, SYS_BACK],
    ["one track back, the other's loss still shown", [lost(-1, MIC_LOST), lost(-2, SYS_LOST), back(-2, SYS_BACK)], MIC_LOST, null],
    ["the hidden loss taken back first", [lost(-1, MIC_LOST), lost(-2, SYS_LOST), back(-1, MIC_BACK)], SYS_LOST, null],
    ["both back, in either order", [lost(-1, MIC_LOST), lost(-2, SYS_LOST), back(-1, MIC_BACK), back(-2, SYS_BACK)], null, SYS_BACK],
    ["another text in the box stays", [lost(-1, MIC_LOST), refused, back(-1, MIC_BACK)], "Meeting already stopping", null],
    ["a return with no loss told changes nothing", [back(-1, MIC_BACK)], null, null],
    ["a later loss ends the notice", [lost(-1, MIC_LOST), back(-1, MIC_BACK), lost(-2, SYS_LOST)], SYS_LOST, null],
    ["a loss told again after the return shows again", [lost(-1, MIC_LOST), back(-1, MIC_BACK), lost(-1, MIC_LOST)], MIC_LOST, null],
  ])("%s", (_name, steps, error, notice) => {
    const s = steps.reduce<RecordingScreenState>((st, step) => (typeof step === "function" ? step(st) : applyMessage(st, step)), recording);
    expect({ error: s.error, notice: s.notice }).toEqual({ error, notice });
  });
});

describe("the error box's text", () => {
  const recording = { ...initialScreenState, appState: "recording" as const };
  it.each<[string, Locale, (CaptureEvent | ((s: RecordingScreenState) => RecordingScreenState))[], string | null]>([
    ["the silent output in English", "en", [lost(-3805, SILENT_20)], SILENT_20],
    ["the silent output in Portuguese, with the native side's seconds", "pt", [lost(-3805, SILENT_20)], SILENT_20_PT],
    ["any length of silence", "pt", [lost(-3805, SILENT_20.replace("20 s", "125 s"))], SILENT_20_PT.replace("20 s", "125 s")],
    ["a text without its seconds is shown as it came", "pt", [lost(-3805, "No sound.")], "No sound."],
    ["another loss is shown as it came", "pt", [lost(-3805, SILENT_20), lost(-1, MIC_LOST)], MIC_LOST],
    ["a refused stop is shown as it came", "pt", [lost(-3805, SILENT_20), refused], "Meeting already stopping"],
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

  // A recording started in the view; sends a progress message on its channel.
  async function startRecording(): Promise<(event: CaptureEvent) => Promise<void>> {
    vi.useFakeTimers();
    const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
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
    let seq = 0;
    return async (event: CaptureEvent) => {
      native.channel(channel, seq++, event);
      await flush();
    };
  }

  it("shows the loss as an alert and the return as a quiet status line in its place", async () => {
    const send = await startRecording();
    await send(lost(-1, MIC_LOST));
    expect(screen.getByRole("alert").textContent).toBe(MIC_LOST);
    await send(back(-1, MIC_BACK));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.querySelector("[data-recording-notice]")?.textContent).toBe(MIC_BACK);
  });

  it("tells the silent output in the page's language and follows a change of it", async () => {
    act(() => localeStore.set("pt"));
    const send = await startRecording();
    await send(lost(-3805, SILENT_20));
    expect(screen.getByRole("alert").textContent).toBe(SILENT_20_PT);
    expect(document.querySelector('[data-recording-screen="live"]')).not.toBeNull();
    act(() => localeStore.set("en"));
    expect(screen.getByRole("alert").textContent).toBe(SILENT_20);
  });
});
