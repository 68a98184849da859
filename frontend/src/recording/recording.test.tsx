import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BridgeReply, BridgeRequest } from "../ipc/bridge";
import { FakeNative } from "../test/fakeBridge";
import { DetectPage } from "./DetectPage";
import { formatElapsed, formatPillTime, headingText } from "./format";
import { PillPage } from "./PillPage";
import { RecordingView } from "./RecordingView";

// A native side that hands out listener ids by event name, answers commands from a table
// and leaves the commands in `held` pending until the test answers them.
class Native extends FakeNative {
  listeners = new Map<string, number[]>();
  table: Record<string, BridgeReply> = {};
  held = new Set<string>();
  private nextId = 0;
  constructor(label: string) {
    super(label);
    this.responder = (r) => {
      if (r.op === "listen") {
        const id = ++this.nextId;
        this.listeners.set(r.event, [...(this.listeners.get(r.event) ?? []), id]);
        return { ok: id };
      }
      if (r.op === "invoke" && this.held.has(r.cmd)) return undefined;
      if (r.op === "invoke") return this.table[r.cmd] ?? { ok: null };
      return { ok: null };
    };
  }
  send(name: string, payload: unknown) {
    for (const id of this.listeners.get(name) ?? []) this.event(name, id, payload);
  }
  invoked(cmd?: string) {
    return this.requests.filter(
      (r): r is Extract<BridgeRequest, { op: "invoke" }> => r.op === "invoke" && (cmd === undefined || r.cmd === cmd),
    );
  }
  emitted(event: string) {
    return this.requests.filter((r) => r.op === "emit_to" && r.event === event) as Extract<BridgeRequest, { op: "emit_to" }>[];
  }
  answerInvoke(cmd: string, reply: BridgeReply) {
    const i = this.pending.findIndex((p) => p.request.op === "invoke" && p.request.cmd === cmd);
    const [p] = this.pending.splice(i, 1);
    p.resolve(reply);
  }
}

let native: Native;
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2026, 11, 15, 9, 5, 0) });
});
afterEach(() => {
  cleanup();
  native.uninstall();
  vi.useRealTimers();
});

describe("clock texts", () => {
  it.each([
    [0, "00:00"],
    [59, "00:59"],
    [61, "01:01"],
    [75 * 60, "75:00"],
    [3725, "62:05"],
    [-3, "00:00"],
  ])("the live clock shows %i s as %s", (s, text) => {
    native = new Native("main");
    expect(formatElapsed(s)).toBe(text);
  });

  it.each([
    [3725_000, "1:02:05"],
    [3599_000, "59:59"],
    [3660_000, "1:01:00"],
    [999, "00:00"],
    [-5000, "00:00"],
  ])("the pill shows %i ms as %s", (ms, text) => {
    native = new Native("recording-pill");
    expect(formatPillTime(ms)).toBe(text);
  });

  it("writes the heading with a US date and the page's time", () => {
    native = new Native("main");
    const at = new Date(2026, 11, 15, 9, 5);
    expect(headingText(at, "pt-BR")).toBe("Tue, Dec 15 · 09:05");
    expect(headingText(at, "en-US")).toBe("Tue, Dec 15 · 09:05 AM");
  });
});

describe("recording pill", () => {
  const time = () => document.querySelector("[data-pill-time]")?.textContent;
  const ringOpacity = () => Number((document.querySelector("[data-pill-ring]") as HTMLElement).style.opacity);

  it("asks for the timing, counts by its 500 ms tick and stands still while paused", async () => {
    native = new Native("recording-pill");
    render(<PillPage />);
    await flush();
    expect(native.emitted("pill-ready").map((r) => r.target)).toEqual(["main"]);
    const now = Date.now();
    // Sent without pausedMs and pausedAt: nothing paused.
    native.send("pill-state", { startedAt: now - 61 * 60_000 });
    await flush();
    expect(time()).toBe("1:01:00");
    await advance(1000);
    expect(time()).toBe("1:01:01");
    native.send("pill-state", { startedAt: now - 10_000, pausedMs: 4000, pausedAt: now });
    await advance(5000);
    expect(time()).toBe("00:06");
    expect(document.querySelector("[data-page=pill]")?.getAttribute("data-paused")).toBe("true");
    // A start in the future of this page's clock.
    native.send("pill-state", { startedAt: Date.now() + 60_000, pausedMs: 0, pausedAt: null });
    await advance(500);
    expect(time()).toBe("00:00");
  });

  it("fills the ring at a level of 0.2, lets it decay per render and counts a null level as 0", async () => {
    native = new Native("recording-pill");
    render(<PillPage />);
    await flush();
    native.send("pill-level", { sys: 0.2, mic: 0.01 });
    await flush();
    expect(ringOpacity()).toBe(1);
    native.send("pill-level", { sys: null, mic: null });
    await flush();
    expect(ringOpacity()).toBeCloseTo(0.25 + 0.75 * 0.85);
    await advance(500);
    expect(ringOpacity()).toBeCloseTo(0.25 + 0.75 * 0.85 * 0.85);
  });

  it("sends stop to the main window and pauses through the command", async () => {
    native = new Native("recording-pill");
    render(<PillPage />);
    await flush();
    fireEvent.click(screen.getByLabelText("Stop recording"));
    fireEvent.click(screen.getByLabelText("Pause"));
    await flush();
    expect(native.emitted("pill-stop").map((r) => r.target)).toEqual(["main"]);
    expect(native.invoked().map((r) => r.cmd)).toEqual(["pause_meeting"]);
  });
});

describe("meeting-detected popup", () => {
  const card = () => document.querySelector("[data-detect-card]");
  const hides = () => native.requests.filter((r) => r.op === "window" && r.action === "hide").length;

  it("hides itself 30 s after the last offer, without snoozing", async () => {
    native = new Native("meeting-detect");
    render(<DetectPage />);
    await flush();
    expect(card()).toBeNull();
    native.send("detect-payload", { kind: "mic", label: "Zoom" });
    await flush();
    expect(card()?.textContent).toContain("Call detected");
    expect(card()?.textContent).toContain("Zoom");
    await advance(20_000);
    // A second offer replaces the first and restarts the wait.
    native.send("detect-payload", { kind: "mic", label: "" });
    await advance(29_999);
    expect(card()?.textContent).toContain("Microphone in use");
    expect(hides()).toBe(0);
    await advance(1);
    expect(card()).toBeNull();
    expect(hides()).toBe(1);
    expect(native.invoked("detection_dismiss")).toHaveLength(0);
  });

  it.each([
    [{ kind: "mic", label: "Teams", title: "ignored" }, null],
    [{ kind: "calendar", label: "Standup" }, "Standup"],
    [{ kind: "calendar", label: "Standup", title: "Weekly sync" }, "Weekly sync"],
  ])("Record on %j asks the main window for a meeting titled %j", async (payload, title) => {
    native = new Native("meeting-detect");
    render(<DetectPage />);
    await flush();
    native.send("detect-payload", payload);
    await flush();
    fireEvent.click(screen.getByText("Record"));
    await flush();
    expect(native.emitted("detect-accept").map((r) => [r.target, r.payload])).toEqual([["main", { title }]]);
    expect(card()).toBeNull();
    expect(hides()).toBe(1);
  });

  it("Not now snoozes the detector and hides", async () => {
    native = new Native("meeting-detect");
    render(<DetectPage />);
    await flush();
    native.send("detect-payload", { kind: "mic", label: "Zoom" });
    await flush();
    fireEvent.click(screen.getByLabelText("Not now"));
    await flush();
    expect(native.invoked("detection_dismiss")).toHaveLength(1);
    expect(card()).toBeNull();
    // The snoozed popup's old timer does not fire a second hide.
    await advance(30_000);
    expect(hides()).toBe(1);
  });
});

describe("recording view", () => {
  const props = () => ({
    embedded: true,
    onRecordingChange: vi.fn(),
    onReturnToDashboard: vi.fn(),
    onMeetingComplete: vi.fn(),
    autoStartToken: 0,
    autoStartTitle: null,
    folderId: null,
  });
  const screenName = () => document.querySelector("[data-recording-screen]")?.getAttribute("data-recording-screen");
  const channelId = () => Number(String(native.invoked("start_meeting")[0].args.onCapture).split(":")[1]);
  let seq = 0;
  const message = async (type: string, data?: Record<string, unknown>) => {
    native.channel(channelId(), seq++, data ? { type, data } : { type });
    await flush();
  };

  async function startRecording(p = props()) {
    seq = 0;
    native = new Native("main");
    native.held = new Set(["start_meeting", "stop_meeting"]);
    render(<RecordingView {...p} />);
    await flush();
    // A second click while the start is out sends nothing more.
    fireEvent.click(screen.getByText("Start transcribing"));
    fireEvent.click(screen.getByText("Start transcribing"));
    await flush();
    expect(native.invoked("start_meeting")).toHaveLength(1);
    await message("ModelReady", { modelName: "ggml-small.en-q5_1.bin" });
    native.answerInvoke("start_meeting", { ok: "m1" });
    await flush();
    expect(screenName()).toBe("live");
    return p;
  }

  it("shows each track's level, feeds the pill and hands the meeting over", async () => {
    const p = await startRecording();
    expect(p.onRecordingChange).toHaveBeenLastCalledWith(true);
    expect(native.invoked("pill_show")).toHaveLength(1);
    const track = (k: string) => document.querySelector(`[data-level-track=${k}]`)?.getAttribute("data-active");
    // The pill hears levels only while this window is out of focus (when it can show).
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    await message("AudioLevel", { rmsSystem: null, rmsMic: 0.3 });
    expect([track("system"), track("mic")]).toEqual(["false", "true"]);
    focused.mockReturnValue(false);
    await message("AudioLevel", { rmsSystem: 0.05, rmsMic: 0.005 });
    expect([track("system"), track("mic")]).toEqual(["true", "false"]);
    focused.mockRestore();
    expect(native.emitted("pill-level").map((r) => r.payload)).toEqual([{ sys: 0.05, mic: 0.005 }]);
    await advance(3000);
    expect(document.querySelector("[data-elapsed]")?.textContent).toBe("00:03");
    await message("Paused");
    await advance(5000);
    expect(document.querySelector("[data-elapsed]")?.textContent).toBe("00:03");
    expect(native.emitted("pill-state").at(-1)?.payload).toMatchObject({ pausedMs: 0, pausedAt: Date.now() - 5000 });

    native.send("pill-stop", {});
    await flush();
    expect(native.invoked("stop_meeting")).toHaveLength(1);
    await message("Stopped", { meetingId: "m1", durationMs: 3000 });
    await message("TranscriptProcessing", { meetingId: "m1" });
    expect(screenName()).toBe("processing");
    expect(p.onRecordingChange).toHaveBeenLastCalledWith(false);
    await message("TranscriptProgress", { meetingId: "m1", done: 1, total: 4 });
    expect(document.querySelector("[data-processing-text]")?.textContent).toBe("Transcribing audio… 1 / 4 chunks");
    native.answerInvoke("stop_meeting", { ok: null });
    await message("TranscriptReady", { meetingId: "m1" });
    expect(p.onMeetingComplete).toHaveBeenCalledWith("m1");
  });

  // A refused stop does not end the transcription: the screen goes on waiting for it, with
  // no error and no way out that would drop the hand-over.
  it.each([
    ["after processing began", true],
    ["before processing began", false],
  ])("a stop refused %s leaves the processing screen waiting for the transcript", async (_when, processingFirst) => {
    const p = await startRecording();
    fireEvent.click(screen.getByText("Stop"));
    await flush();
    if (processingFirst) await message("TranscriptProcessing", { meetingId: "m1" });
    native.answerInvoke("stop_meeting", { err: "Model download failed: http_404" });
    await flush();
    if (!processingFirst) await message("TranscriptProcessing", { meetingId: "m1" });
    expect(screenName()).toBe("processing");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.querySelector("[data-action=back-home]")).toBeNull();
    expect(document.querySelector("[data-processing-text]")?.textContent).toBe("Transcribing audio…");
    await message("TranscriptReady", { meetingId: "m1" });
    expect(p.onMeetingComplete).toHaveBeenCalledWith("m1");
    expect(p.onReturnToDashboard).not.toHaveBeenCalled();
  });

  // Whether the recording is kept for the next start is the message's `kept`, whatever
  // its wording.
  const failed = "Couldn't transcribe the meeting.";
  const kept = "Couldn't transcribe the meeting now. The recording is kept and will be transcribed the next time Orvane starts.";
  it.each([
    ["Transcription failed: No speech found", false, failed],
    ["Transcription failed: offline; the recording is kept and its transcription resumes at the next start", true, kept],
    [
      "The recording could not be finished: error returned from database: (code: 13) database or disk is full; it is " +
        "kept, and finished and transcribed at the next start",
      true,
      kept,
    ],
    ["Transcription failed: error returned from database: (code: 13) database or disk is full", true, kept],
  ])("keeps a transcription error (%s, kept %s) in view, readable above its text, until the user goes back", async (text, keptFlag, line) => {
    const p = await startRecording();
    fireEvent.click(screen.getByText("Stop"));
    await message("TranscriptProcessing", { meetingId: "m1" });
    native.answerInvoke("stop_meeting", { ok: null });
    await message("TranscriptError", { meetingId: "m1", message: text, kept: keptFlag });
    await advance(60_000);
    const alert = screen.getByRole("alert");
    expect([alert.firstChild?.textContent, alert.querySelector("[data-error-detail]")?.textContent]).toEqual([line, text]);
    expect(document.querySelector("[data-processing-text]")).toBeNull();
    expect(p.onReturnToDashboard).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector("[data-action=back-home]")!);
    expect(p.onReturnToDashboard).toHaveBeenCalledTimes(1);
  });

  it("saves a title typed during the recording 600 ms after the last key, as typed", async () => {
    await startRecording();
    const field = document.querySelector("[data-title-field]")!;
    fireEvent.change(field, { target: { value: "Plan" } });
    await advance(300);
    fireEvent.change(field, { target: { value: "Plan " } });
    await advance(599);
    expect(native.invoked("update_meeting_title")).toHaveLength(0);
    await advance(1);
    expect(native.invoked("update_meeting_title").map((r) => r.args)).toEqual([{ meetingId: "m1", title: "Plan " }]);
  });
});
