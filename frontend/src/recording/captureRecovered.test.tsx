import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { CaptureEvent } from "../ipc";
import { FakeNative } from "../test/fakeBridge";
import { RecordingView } from "./RecordingView";
import { applyMessage, initialScreenState, stopAnswered, type RecordingScreenState } from "./recordingState";

const MIC_LOST = "Microphone disconnected: Entity killed. Please reconnect.";
const SYS_LOST = "System audio is not being recorded: the sound server does not answer: Bad state. Please check your sound output device.";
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

describe("the live screen", () => {
  let native: FakeNative;
  afterEach(() => {
    cleanup();
    native.uninstall();
    vi.useRealTimers();
  });

  it("shows the loss as an alert and the return as a quiet status line in its place", async () => {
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
    const send = async (event: CaptureEvent) => {
      native.channel(channel, seq++, event);
      await flush();
    };

    await send(lost(-1, MIC_LOST));
    expect(screen.getByRole("alert").textContent).toBe(MIC_LOST);
    await send(back(-1, MIC_BACK));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.querySelector("[data-recording-notice]")?.textContent).toBe(MIC_BACK);
  });
});
