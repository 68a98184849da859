import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BridgeReply, BridgeRequest } from "../ipc/bridge";
import { FakeNative, settle } from "../test/fakeBridge";
import { MeetingDetailView } from "./MeetingDetailView";
import { HYDRATE_LIMIT_MS } from "./useMeetingDetail";

type Invoke = Extract<BridgeRequest, { op: "invoke" }>;
let native: FakeNative;
let listeners: Map<string, number>;
const calls = (cmd: string) => native.requests.filter((r): r is Invoke => r.op === "invoke" && r.cmd === cmd);

const meeting = {
  id: "m1",
  title: "Budget review",
  startedAt: Date.UTC(2026, 0, 5, 10, 0),
  endedAt: null,
  durationMs: 754000,
  status: "done",
  hasSummary: true,
  notes: "old notes",
  folderId: null,
};

// Answers the view's reads; `overrides` replaces single commands' answers (undefined: pending).
function answer(overrides: Record<string, BridgeReply | undefined> = {}) {
  let id = 1;
  listeners = new Map();
  const table: Record<string, BridgeReply | undefined> = {
    hydrate_meeting: { ok: null },
    get_meeting: { ok: meeting },
    get_transcript_chunks: { ok: [{ text: "hello", startMs: 5000, speaker: "you" }] },
    get_meeting_summary: { ok: "stored summary" },
    list_action_items: { ok: [] },
    get_meeting_participants: { ok: { participants: [], themName: null } },
    summary_in_flight: { ok: false },
    get_share: { ok: null },
    get_builtin_templates: { ok: [] },
    list_templates: { ok: [] },
    list_folders: { ok: [] },
    ...overrides,
  };
  native.responder = (r) => {
    if (r.op === "listen") {
      listeners.set(r.event, id);
      return { ok: id++ };
    }
    if (r.op === "invoke") return r.cmd in table ? table[r.cmd] : { ok: null };
    return { ok: null };
  };
  return table;
}

const editorOf = (pane: string) =>
  (document.querySelector(`[data-detail-pane=${pane}] .ProseMirror`) as HTMLElement & {
    editor: { commands: { insertContentAt(pos: number, text: string): void } };
  }).editor;

const view = () =>
  render(<MeetingDetailView meetingId="m1" onBack={() => {}} autoGenerateSummary={false} onAutoSummaryConsumed={() => {}} />);

beforeEach(() => {
  localStorage.clear();
  native = new FakeNative("main");
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  native.uninstall();
});

describe("meeting detail view", () => {
  it("shows what the computer holds while the backend has not answered", async () => {
    answer({ hydrate_meeting: undefined });
    view();
    await act(settle);
    expect(screen.getByText("Budget review")).toBeTruthy();
    expect(document.querySelector("[data-detail=loaded]")).toBeTruthy();
  });

  it("a failed rename shows the stored title and the error", async () => {
    answer({ update_meeting_title: { err: "database is locked" } });
    view();
    await act(settle);
    fireEvent.click(screen.getByText("Budget review"));
    const input = document.querySelector("[data-detail-title-input]") as HTMLInputElement;
    fireEvent.change(input, { target: { value: "New name" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await act(settle);
    expect(calls("update_meeting_title").map((c) => c.args)).toEqual([{ meetingId: "m1", title: "New name" }]);
    expect(document.querySelector("[data-detail-title]")?.textContent).toBe("Budget review");
    expect(document.querySelector("[data-detail-title-error]")?.textContent).toContain("database is locked");
  });

  it("closing right after typing stores the notes", async () => {
    answer();
    const { unmount } = view();
    await act(settle);
    fireEvent.click(document.querySelector("[data-detail-tab=notes]") as HTMLElement);
    await act(async () => editorOf("notes").commands.insertContentAt(1, "new "));
    expect(calls("update_meeting_notes")).toHaveLength(0);
    unmount();
    await act(settle);
    expect(calls("update_meeting_notes").map((c) => c.args)).toEqual([{ meetingId: "m1", notes: "new old notes" }]);
  });

  it("an arriving summary and the reload after it keep an unsaved summary edit", async () => {
    answer();
    const { unmount } = view();
    await act(settle);
    await act(async () => editorOf("summary").commands.insertContentAt(1, "mine "));
    await act(async () =>
      native.event("summary-event", listeners.get("summary-event")!, {
        type: "SummaryReady",
        data: { meetingId: "m1", summaryText: "generated", actionItems: [], title: null },
      }),
    );
    await act(settle);
    expect(calls("get_meeting").length).toBeGreaterThanOrEqual(2);
    expect(document.querySelector("[data-detail-pane=summary] .ProseMirror")?.textContent).toBe("mine stored summary");
    unmount();
    await act(settle);
    expect(calls("update_summary_text").map((c) => c.args)).toEqual([{ meetingId: "m1", text: "mine stored summary" }]);
  });

  it("the hand-over waits for three answers in a row that no summary runs, also after the shell cleared its flag", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const answers = [true, true, false, false, true, false, false, false];
    answer();
    native.responder = ((base) => (r: BridgeRequest) =>
      r.op === "invoke" && r.cmd === "summary_in_flight" ? { ok: answers.shift() ?? false } : base(r))(native.responder);
    const props = { meetingId: "m1", onBack: () => {}, onAutoSummaryConsumed: vi.fn() };
    const { rerender } = render(<MeetingDetailView {...props} autoGenerateSummary={true} />);
    await act(settle);
    expect(props.onAutoSummaryConsumed).toHaveBeenCalledTimes(1);
    rerender(<MeetingDetailView {...props} autoGenerateSummary={false} />);
    const generating = () => screen.queryAllByText("Generating summary…").length > 0;
    const loads = () => calls("get_meeting").length;
    const before = loads();
    for (let tick = 0; tick < 6; tick++) {
      await act(async () => vi.advanceTimersByTime(2000));
      await act(settle);
      expect(generating()).toBe(true);
    }
    await act(async () => vi.advanceTimersByTime(2000));
    await act(settle);
    expect(generating()).toBe(false);
    expect(loads()).toBe(before + 1);
    vi.useRealTimers();
  });

  // The failure may have been announced before the view listened; the view asks for it.
  it.each([
    ["on opening", false],
    ["at the end of a hand-over", true],
  ])("a failed automatic summary shows its readable line and its text %s", async (_when, handover) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const failure = 'status=404 body={"error":"not_found"}';
    answer({ summary_failure: { ok: failure } });
    render(<MeetingDetailView meetingId="m1" onBack={() => {}} autoGenerateSummary={handover} onAutoSummaryConsumed={() => {}} />);
    await act(settle);
    const line = () => document.querySelector("[data-detail-generate-error]");
    if (handover) {
      expect(line()).toBeNull();
      for (let tick = 0; tick < 3; tick++) {
        await act(async () => vi.advanceTimersByTime(2000));
        await act(settle);
      }
    }
    expect(line()?.firstChild?.textContent).toBe("Couldn't generate the summary.");
    expect(line()?.querySelector("[data-error-detail]")?.textContent).toBe(failure);
    expect(calls("summary_failure").map((c) => c.args)).toEqual([{ meetingId: "m1" }]);
    vi.useRealTimers();
  });

  it("an arriving summary replaces a summary without unsaved edits", async () => {
    const table = answer();
    view();
    await act(settle);
    // The native side stored it before announcing it.
    table.get_meeting_summary = { ok: "generated" };
    await act(async () =>
      native.event("summary-event", listeners.get("summary-event")!, {
        type: "SummaryReady",
        data: { meetingId: "m1", summaryText: "generated", actionItems: [], title: null },
      }),
    );
    await act(settle);
    expect(document.querySelector("[data-detail-pane=summary] .ProseMirror")?.textContent).toBe("generated");
  });
});

// A meeting taken over by the pull has nothing on this computer until the backend is
// asked. When it cannot be asked (offline, a portal, an error) an empty pane says that the
// meeting could not be loaded, not that it has no summary or transcript; a backend that
// answered with nothing, or does not know the meeting yet, leaves the empty texts.
describe("a meeting the backend could not be asked for", () => {
  const NOT_LOADED = "This meeting could not be loaded from your account. You may be offline; try again.";
  const paneText = async (pane: "summary" | "transcript") => {
    if (pane === "transcript") fireEvent.click(document.querySelector("[data-detail-tab=transcript]") as HTMLElement);
    await act(settle);
    const el = document.querySelector(`[data-detail-pane=${pane}]`);
    return el?.querySelector("[data-detail-not-loaded] p")?.textContent ?? el?.querySelector(".orv-transcript-none p")?.textContent ?? "";
  };
  const nothingLocal = { get_transcript_chunks: { ok: [] }, get_meeting_summary: { ok: null } };

  it.each([
    ["offline", NOT_LOADED, NOT_LOADED, { err: "get_meeting_transcript: network: error sending request" }, nothingLocal],
    ["behind a portal", NOT_LOADED, NOT_LOADED, { err: "get_meeting_transcript: network: parse transcript: expected value" }, nothingLocal],
    ["the backend down", NOT_LOADED, NOT_LOADED, { err: "get_meeting_transcript: http_502: bad gateway" }, nothingLocal],
    ["answered with nothing", "", "No transcript captured.", { ok: null }, nothingLocal],
    ["not on the backend yet", "", "No transcript captured.", { err: "get_meeting_transcript: not_found" }, nothingLocal],
    [
      "only the summary failed",
      NOT_LOADED,
      "",
      { err: "get_remote_summary: network: error sending request" },
      { get_meeting_summary: { ok: null } },
    ],
  ] as const)("%s: the summary pane says %j, the transcript pane %j", async (_name, summaryText, transcriptText, hydrate, local) => {
    answer({ hydrate_meeting: hydrate, ...local });
    view();
    await act(settle);
    await act(settle);
    expect(await paneText("summary")).toBe(summaryText);
    expect(await paneText("transcript")).toBe(transcriptText);
  });

  it("a backend that has not answered within the wait counts as not reached", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      answer({ hydrate_meeting: undefined, ...nothingLocal });
      view();
      await act(() => vi.advanceTimersByTimeAsync(0));
      const notice = () => document.querySelector("[data-detail-pane=summary] [data-detail-not-loaded]");
      expect(document.querySelector("[data-detail=loaded]")).toBeTruthy();
      expect(notice()).toBeNull();
      await act(() => vi.advanceTimersByTimeAsync(HYDRATE_LIMIT_MS));
      expect(notice()?.textContent).toContain(NOT_LOADED);
    } finally {
      vi.useRealTimers();
    }
  });

  it("Try again asks the backend again and shows what it brought", async () => {
    const table = answer({ hydrate_meeting: { err: "get_meeting_transcript: network: error sending request" }, ...nothingLocal });
    view();
    await act(settle);
    await act(settle);
    expect(await paneText("summary")).toBe(NOT_LOADED);
    table.hydrate_meeting = { ok: null };
    table.get_meeting_summary = { ok: "the summary from the account" };
    table.get_transcript_chunks = { ok: [{ text: "from the account", startMs: 0, speaker: "them" }] };
    fireEvent.click(screen.getByText("Try again"));
    await act(settle);
    await act(settle);
    expect(calls("hydrate_meeting")).toHaveLength(2);
    expect(document.querySelector("[data-detail-not-loaded]")).toBeNull();
    expect(document.querySelector("[data-detail-pane=summary] .ProseMirror")?.textContent).toBe("the summary from the account");
    expect(await paneText("transcript")).toBe("");
    expect(screen.getByText("from the account")).toBeTruthy();
  });
});
