import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BridgeReply, BridgeRequest } from "../ipc/bridge";
import { FakeNative } from "../test/fakeBridge";
import { ContextsSection, FolderPicker, MEETING_DRAG_TYPE } from "../folders";
import { HomeView } from "./HomeView";
import { MeetingListView } from "./MeetingListView";
import { keptList, useMeetingList, type KeptList, type MeetingListItem } from "./meetingList";
import { setRecordingMeeting } from "../api/recordingMeeting";
import { localeStore } from "../i18n/locale";

type Invoke = Extract<BridgeRequest, { op: "invoke" }>;
let native: FakeNative;
// Answers by command name; a handler that gives undefined leaves the call pending.
let handlers: Record<string, (args: Record<string, unknown>) => BridgeReply | undefined>;
const calls = (cmd: string) =>
  native.requests.filter((r): r is Invoke => r.op === "invoke" && r.cmd === cmd).map((r) => r.args);
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const HOUR = 3_600_000;
const meeting = (i: number, more: Partial<MeetingListItem> = {}): MeetingListItem => ({
  id: `m${i}`,
  title: `Meeting ${i}`,
  startedAt: Date.now() - i * HOUR,
  endedAt: null,
  durationMs: 60_000,
  status: "done",
  hasSummary: false,
  notes: null,
  folderId: null,
  ...more,
});
const many = (n: number, from = 0) => Array.from({ length: n }, (_, i) => meeting(from + i));
const folder = (id: string, name: string, meetingCount = 0) => ({ id, name, position: 0, clientUpdatedAt: "0", meetingCount });
const rowIds = () => [...document.querySelectorAll("[data-meeting-row]")].map((r) => r.getAttribute("data-meeting-row"));
const row = (id: string) => document.querySelector(`[data-meeting-row="${id}"]`) as HTMLElement;
const openMenu = (id: string) =>
  fireEvent.click(row(id).querySelector('[data-action="meeting-options"]') as HTMLElement);
const menuItem = (text: string) => screen.getByRole("menuitem", { name: text });

beforeEach(() => {
  vi.useFakeTimers();
  native = new FakeNative("main");
  handlers = { list_folders: () => ({ ok: [] }), calendar_status: () => ({ ok: "unavailable" }) };
  native.responder = (r) => {
    if (r.op !== "invoke") return { ok: null };
    const handler = handlers[r.cmd];
    return handler ? handler(r.args) : { err: `unexpected ${r.cmd}` };
  };
});
afterEach(() => {
  cleanup();
  native.uninstall();
  vi.useRealTimers();
});

describe("home view", () => {
  it.each([
    [25, 20, true],
    [20, 20, false],
  ])("with %i meetings shows %i, closing line %s", async (stored, shown, closing) => {
    handlers.list_meetings = () => ({ ok: many(stored) });
    render(<HomeView onNewMeeting={() => {}} onSelect={() => {}} />);
    await flush();
    expect(calls("list_meetings")).toEqual([{ limit: 200, offset: 0, folderId: null }]);
    expect(rowIds()).toHaveLength(shown);
    expect(screen.queryByText("View all meetings →") !== null).toBe(closing);
    expect(calls("calendar_status")).toHaveLength(1);
  });

  it("a failed first load offers Retry", async () => {
    handlers.list_meetings = () => ({ err: "database is locked" });
    render(<HomeView onNewMeeting={() => {}} onSelect={() => {}} />);
    await flush();
    handlers.list_meetings = () => ({ ok: many(1) });
    fireEvent.click(screen.getByText("Retry"));
    await flush();
    expect(rowIds()).toEqual(["m0"]);
  });
});

describe("meeting list view", () => {
  // The loader alone: drawing every row would only slow the test down. It counts its
  // drawings, shows the first meeting's title and hands out its refresh.
  let drawn = 0;
  let refreshNow: () => Promise<void> = async () => {};
  function Count(props: { kept?: KeptList }) {
    const list = useMeetingList("f1", props.kept);
    drawn++;
    refreshNow = list.refresh;
    useEffect(() => void list.refresh(), [list.refresh]);
    return (
      <button type="button" data-more={String(list.more)} data-first={list.meetings[0]?.title ?? ""} onClick={list.showMore}>
        {list.meetings.length}
      </button>
    );
  }
  // A store that answers each page of `all`, in new objects each time as the bridge does.
  const stored = (all: MeetingListItem[]) => (a: Record<string, unknown>) => ({
    ok: all.slice(a.offset as number, (a.offset as number) + (a.limit as number)).map((m) => ({ ...m })),
  });
  const press = async (times: number) => {
    for (let i = 0; i < times; i++) {
      fireEvent.click(screen.getByRole("button"));
      await flush();
    }
  };

  it("the loader reaches every meeting page by page, reading each page once", async () => {
    handlers.list_meetings = stored(many(850));
    render(<Count />);
    await flush();
    expect(screen.getByRole("button").textContent).toBe("200");
    expect(screen.getByRole("button").dataset.more).toBe("true");
    for (const count of ["400", "600", "800", "850"]) {
      await press(1);
      expect(screen.getByRole("button").textContent).toBe(count);
    }
    expect(screen.getByRole("button").dataset.more).toBe("false");
    expect(calls("list_meetings")).toEqual(
      [0, 200, 400, 600, 800].map((offset) => ({ limit: 200, offset, folderId: "f1" })),
    );
  });

  it.each([
    ["nothing", (all: MeetingListItem[]) => all, "Meeting 0", "600", false],
    ["a new meeting at the top", (all: MeetingListItem[]) => [meeting(-1, { title: "New one" }), ...all], "New one", "601", true],
    ["a renamed newest meeting", (all: MeetingListItem[]) => [{ ...all[0], title: "Renamed" }, ...all.slice(1)], "Renamed", "600", true],
    ["the newest meeting deleted", (all: MeetingListItem[]) => all.slice(1), "Meeting 1", "599", true],
  ])("the refresh reads the newest page only and keeps the older pages read: %s changed", async (_what, change, first, count, redrawn) => {
    const all = many(600);
    handlers.list_meetings = stored(all);
    render(<Count />);
    await flush();
    await press(2);
    expect(calls("list_meetings")).toHaveLength(3);
    handlers.list_meetings = stored(change(all));
    drawn = 0;
    await act(() => refreshNow());
    expect(calls("list_meetings").slice(3)).toEqual([{ limit: 200, offset: 0, folderId: "f1" }]);
    expect(screen.getByRole("button").dataset.first).toBe(first);
    expect(screen.getByRole("button").textContent).toBe(count);
    expect(drawn > 0).toBe(redrawn);
  });

  it("a kept list comes back with its rows and reads only the newest page again", async () => {
    handlers.list_meetings = stored(many(450));
    const kept = keptList();
    const first = render(<Count kept={kept} />);
    await flush();
    await press(2);
    first.unmount();
    render(<Count kept={kept} />);
    expect(screen.getByRole("button").textContent).toBe("450");
    await flush();
    expect(calls("list_meetings").slice(3)).toEqual([{ limit: 200, offset: 0, folderId: "f1" }]);
    expect(screen.getByRole("button").textContent).toBe("450");
  });

  it("only the rows in view are drawn", async () => {
    handlers.list_meetings = stored(many(1000));
    render(<MeetingListView onSelect={() => {}} onNewMeeting={() => {}} refreshToken={0} />);
    await flush();
    const ids = rowIds();
    expect(ids[0]).toBe("m0");
    expect(ids.length).toBeGreaterThan(5);
    expect(ids.length).toBeLessThan(40);
    expect(screen.getByText("Show more meetings")).toBeTruthy();
  });

  it("the day headings move on at midnight with nothing read again", async () => {
    const evening = new Date(2026, 2, 10, 23, 59, 0).getTime();
    vi.setSystemTime(evening);
    handlers.list_meetings = () => ({ ok: [meeting(0, { startedAt: evening - 60_000 })] });
    render(<MeetingListView onSelect={() => {}} onNewMeeting={() => {}} refreshToken={0} />);
    await flush();
    const headings = () => [...document.querySelectorAll("[data-day-group]")].map((h) => h.textContent);
    expect(headings()).toEqual(["Today"]);
    await wait(2 * 60_000);
    expect(headings()).toEqual(["Yesterday"]);
  });

  it("the list offers more only when the last page was full", async () => {
    handlers.list_meetings = () => ({ ok: many(3) });
    render(<MeetingListView onSelect={() => {}} onNewMeeting={() => {}} refreshToken={0} />);
    await flush();
    expect(rowIds()).toHaveLength(3);
    expect(screen.queryByText("Show more meetings")).toBeNull();
  });

  it("an older list answer arriving last is dropped", async () => {
    const pending: Array<(r: BridgeReply) => void> = [];
    handlers.list_meetings = () => undefined;
    const view = render(<MeetingListView onSelect={() => {}} onNewMeeting={() => {}} refreshToken={0} />);
    view.rerender(<MeetingListView onSelect={() => {}} onNewMeeting={() => {}} refreshToken={1} />);
    await flush();
    for (const p of native.pending.splice(0)) pending.push(p.resolve);
    expect(pending).toHaveLength(2);
    pending[1]({ ok: [meeting(2)] });
    await flush();
    pending[0]({ ok: [meeting(1)] });
    await flush();
    expect(rowIds()).toEqual(["m2"]);
  });

  it("a rename field keeps its text through the periodic reload", async () => {
    let list = [meeting(1), meeting(2)];
    handlers.list_meetings = () => ({ ok: list });
    handlers.update_meeting_title = () => ({ ok: null });
    render(<MeetingListView onSelect={() => {}} onNewMeeting={() => {}} refreshToken={0} />);
    await flush();
    openMenu("m1");
    fireEvent.click(menuItem("Rename"));
    const field = row("m1").querySelector("[data-meeting-rename]") as HTMLInputElement;
    expect(field.value).toBe("Meeting 1");
    fireEvent.change(field, { target: { value: "Budget call" } });
    list = [meeting(1, { title: "Renamed elsewhere" }), meeting(2)];
    await wait(8000);
    expect(calls("list_meetings")).toHaveLength(2);
    const still = row("m1").querySelector("[data-meeting-rename]") as HTMLInputElement;
    expect(still).toBe(field);
    expect(still.value).toBe("Budget call");
    fireEvent.blur(still);
    expect(calls("update_meeting_title")).toEqual([{ meetingId: "m1", title: "Budget call" }]);
  });

  it.each([
    ["the same title", "Meeting 1"],
    ["blanks", "   "],
  ])("renaming to %s calls nothing", async (_name, text) => {
    handlers.list_meetings = () => ({ ok: [meeting(1)] });
    render(<MeetingListView onSelect={() => {}} onNewMeeting={() => {}} refreshToken={0} />);
    await flush();
    openMenu("m1");
    fireEvent.click(menuItem("Rename"));
    const field = row("m1").querySelector("[data-meeting-rename]") as HTMLInputElement;
    fireEvent.change(field, { target: { value: text } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.blur(field);
    expect(calls("update_meeting_title")).toEqual([]);
  });

  // The stored status does not decide: a row left at "recording" by a recording that ended
  // abnormally can go; only the meeting whose recording runs on this page cannot.
  it.each([
    ["no recording runs", null, { m1: true, m2: true }],
    ["m1 is being recorded", "m1", { m1: false, m2: true }],
    ["m2 is being recorded", "m2", { m1: true, m2: false }],
  ])("the trash is offered by the running recording: %s", async (_what, running, offered) => {
    setRecordingMeeting(running);
    handlers.list_meetings = () => ({ ok: [meeting(1, { status: "recording" }), meeting(2)] });
    render(<MeetingListView onSelect={() => {}} onNewMeeting={() => {}} refreshToken={0} />);
    await flush();
    const seen: Record<string, boolean> = {};
    for (const id of ["m1", "m2"]) {
      openMenu(id);
      seen[id] = screen.queryByRole("menuitem", { name: "Move to trash" }) !== null;
      fireEvent.keyDown(document, { key: "Escape" });
    }
    setRecordingMeeting(null);
    expect(seen).toEqual(offered);
  });

  it("Undo within 8 seconds keeps the meeting; a failed delete brings the row back", async () => {
    handlers.list_meetings = () => ({ ok: [meeting(1), meeting(2)] });
    handlers.delete_meeting = () => ({ err: "Cannot delete a meeting while it is recording" });
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<MeetingListView onSelect={() => {}} onNewMeeting={() => {}} refreshToken={0} />);
    await flush();
    openMenu("m1");
    fireEvent.click(menuItem("Move to trash"));
    expect(rowIds()).toEqual(["m2"]);
    expect(screen.getByRole("status").textContent).toContain("Meeting deleted");
    await wait(7000);
    fireEvent.click(screen.getByText("Undo"));
    await wait(2000);
    expect(calls("delete_meeting")).toEqual([]);
    expect(rowIds()).toEqual(["m1", "m2"]);

    openMenu("m2");
    fireEvent.click(menuItem("Move to trash"));
    await wait(8000);
    expect(calls("delete_meeting")).toEqual([{ meetingId: "m2" }]);
    expect(rowIds()).toEqual(["m1", "m2"]);
    expect(screen.getByRole("status").textContent).toBe("That did not work. Try again.");
  });

  it("leaving the view within 8 seconds deletes nothing", async () => {
    handlers.list_meetings = () => ({ ok: [meeting(1)] });
    render(<MeetingListView onSelect={() => {}} onNewMeeting={() => {}} refreshToken={0} />);
    await flush();
    openMenu("m1");
    fireEvent.click(menuItem("Move to trash"));
    cleanup();
    await wait(10_000);
    expect(calls("delete_meeting")).toEqual([]);
  });
});

describe("copy link", () => {
  let written: Array<Promise<string>>;
  let writeResult: Promise<void>;
  beforeEach(() => {
    written = [];
    writeResult = Promise.resolve();
    class Item {
      constructor(public items: Record<string, Promise<Blob>>) {}
    }
    vi.stubGlobal("ClipboardItem", Item);
    // Keeps the text readable without the file reader.
    vi.stubGlobal(
      "Blob",
      class {
        constructor(public parts: string[]) {}
      },
    );
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        write: (items: Item[]) => {
          const text = items[0].items["text/plain"].then((b) => (b as unknown as { parts: string[] }).parts.join(""));
          text.catch(() => {});
          written.push(text);
          return writeResult;
        },
      },
    });
    handlers.list_meetings = () => ({ ok: [meeting(1)] });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    delete (navigator as { clipboard?: unknown }).clipboard;
  });

  it("writes the clipboard inside the click and says so only once the link is in it", async () => {
    handlers.get_share = () => undefined; // still on its way
    render(<MeetingListView onSelect={() => {}} onNewMeeting={() => {}} refreshToken={0} />);
    await flush();
    openMenu("m1");
    fireEvent.click(menuItem("Copy link"));
    expect(written).toHaveLength(1);
    expect(screen.queryByRole("status")).toBeNull();
    native.pending.shift()!.resolve({ ok: null });
    handlers.create_share = () => ({ ok: { url: "https://orvane.example/s/abc" } });
    await flush();
    await expect(written[0]).resolves.toBe("https://orvane.example/s/abc");
    expect(screen.getByRole("status").textContent).toBe("Link copied");
    expect(calls("create_share")).toEqual([{ meetingId: "m1" }]);
  });

  it.each([
    ["a refused clipboard", { ok: { url: "u" } }, true, "Couldn't copy the link."],
    ["a meeting not yet synced", { err: "not_found" }, false, "This meeting is still syncing. Try again in a moment."],
    ["another failure", { err: "network: refused" }, false, "That did not work. Try again."],
  ] as const)("%s is reported honestly", async (_name, share, refuse, text) => {
    handlers.get_share = () => share;
    if (refuse) writeResult = Promise.reject(new DOMException("denied", "NotAllowedError"));
    writeResult.catch(() => {});
    render(<MeetingListView onSelect={() => {}} onNewMeeting={() => {}} refreshToken={0} />);
    await flush();
    openMenu("m1");
    fireEvent.click(menuItem("Copy link"));
    await flush();
    expect(screen.getByRole("status").textContent).toBe(text);
  });
});

describe("contexts section", () => {
  const props = {
    collapsed: false,
    allActive: true,
    selectedFolderId: null,
    onSelectAll: vi.fn(),
    onSelectFolder: vi.fn(),
    onMeetingDropped: vi.fn(),
    onFoldersChanged: vi.fn(),
  };
  const newField = () => document.querySelector("[data-context-name]") as HTMLInputElement | null;
  const openNew = () => fireEvent.click(screen.getByRole("button", { name: "New context" }));

  beforeEach(() => {
    localStorage.clear();
    vi.clearAllMocks();
  });

  it("Enter creates exactly one folder and opens it; blanks create nothing", async () => {
    handlers.create_folder = (a) => ({ ok: folder("f1", String(a.name)) });
    render(<ContextsSection {...props} />);
    await flush();
    openNew();
    expect(newField()!.maxLength).toBe(100);
    fireEvent.change(newField()!, { target: { value: "  Clients  " } });
    fireEvent.keyDown(newField()!, { key: "Enter" });
    fireEvent.blur(newField()!);
    await flush();
    expect(calls("create_folder")).toEqual([{ name: "Clients" }]);
    expect(props.onSelectFolder).toHaveBeenCalledWith("f1");
    expect(newField()).toBeNull();

    openNew();
    fireEvent.change(newField()!, { target: { value: "   " } });
    fireEvent.keyDown(newField()!, { key: "Enter" });
    await flush();
    expect(newField()).toBeNull();
    expect(calls("create_folder")).toHaveLength(1);
  });

  it("a failed create or rename keeps the field open with the text and shows the error", async () => {
    handlers.list_folders = () => ({ ok: [folder("f1", "Work")] });
    handlers.create_folder = () => ({ err: "name_invalid" });
    handlers.rename_folder = () => ({ err: "folder_not_found" });
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<ContextsSection {...props} />);
    await flush();
    openNew();
    fireEvent.change(newField()!, { target: { value: "Clients" } });
    fireEvent.keyDown(newField()!, { key: "Enter" });
    await flush();
    expect(newField()!.value).toBe("Clients");
    expect(screen.getByRole("alert").textContent).toBe("Couldn't save the context. Try again.");
    fireEvent.keyDown(newField()!, { key: "Escape" });
    expect(newField()).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    fireEvent.click(screen.getByText("Rename"));
    expect(newField()!.value).toBe("Work");
    fireEvent.change(newField()!, { target: { value: "Work 2" } });
    fireEvent.blur(newField()!);
    await flush();
    expect(calls("rename_folder")).toEqual([{ folderId: "f1", name: "Work 2" }]);
    expect(newField()!.value).toBe("Work 2");
    expect(screen.getByRole("alert")).not.toBeNull();
    expect(props.onFoldersChanged).not.toHaveBeenCalled();
  });

  // The native side refuses a control character inside a name ("name_invalid"): the
  // field names it, in the interface language, wherever a folder is named.
  const CONTROL_EN = "A context name can't hold a tab, a line break or another control character.";
  const CONTROL_PT = "O nome do contexto não pode ter tabulação, quebra de linha nem outro caractere de controle.";
  it.each([
    ["en", "new", "Weekly\tsync", "name_invalid", CONTROL_EN],
    ["pt", "new", "Weekly\tsync", "name_invalid", CONTROL_PT],
    ["en", "rename", "Work\u0007s", "name_invalid", CONTROL_EN],
    ["pt", "rename", "Work\u009bs", "name_invalid", CONTROL_PT],
    ["en", "picker", "Weekly\tsync", "name_invalid", CONTROL_EN],
    ["pt", "picker", "Weekly\tsync", "name_invalid", CONTROL_PT],
    ["en", "new", "Weekly sync", "name_invalid", "Couldn't save the context. Try again."],
    ["pt", "rename", "Weekly\tsync", "database is locked", "Não deu pra salvar o contexto. Tenta de novo."],
  ])("in %s a %s name %j refused with %s says %j", async (locale, where, name, refusal, text) => {
    localeStore.set(locale as "en" | "pt");
    try {
      handlers.list_folders = () => ({ ok: [folder("f1", "Work")] });
      handlers.create_folder = () => ({ err: refusal });
      handlers.rename_folder = () => ({ err: refusal });
      vi.spyOn(console, "error").mockImplementation(() => {});
      let field: HTMLInputElement;
      if (where === "picker") {
        render(<FolderPicker folders={[folder("f1", "Work")]} value={null} onPick={() => {}} />);
        fireEvent.click(screen.getByText(locale === "pt" ? "Novo contexto" : "New context"));
        field = document.querySelector("[data-folder-new-name]") as HTMLInputElement;
      } else {
        render(<ContextsSection {...props} />);
        await flush();
        if (where === "new") {
          fireEvent.click(screen.getByRole("button", { name: locale === "pt" ? "Novo contexto" : "New context" }));
        } else {
          fireEvent.click(screen.getByRole("button", { name: locale === "pt" ? "Opções" : "Options" }));
          fireEvent.click(screen.getByText(locale === "pt" ? "Renomear" : "Rename"));
        }
        field = newField()!;
      }
      fireEvent.change(field, { target: { value: name } });
      fireEvent.keyDown(field, { key: "Enter" });
      await flush();
      expect(calls(where === "rename" ? "rename_folder" : "create_folder")).toHaveLength(1);
      expect(screen.getByRole("alert").textContent).toBe(text);
    } finally {
      localeStore.set("en");
    }
  });

  it("deleting the shown folder goes back to All notes after the confirmation", async () => {
    handlers.list_folders = () => ({ ok: [folder("f1", "Work")] });
    handlers.delete_folder = () => ({ ok: null });
    render(<ContextsSection {...props} allActive={false} selectedFolderId="f1" />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    fireEvent.click(screen.getByText("Delete"));
    expect(screen.getByText('Delete "Work"? Notes inside it are kept and go back to All notes.')).not.toBeNull();
    fireEvent.click(screen.getByText("Yes, delete"));
    await flush();
    expect(calls("delete_folder")).toEqual([{ folderId: "f1" }]);
    expect(props.onSelectAll).toHaveBeenCalled();
  });

  it("folder entries take dragged meetings only", async () => {
    handlers.list_folders = () => ({ ok: [folder("f1", "Work")] });
    render(<ContextsSection {...props} />);
    await flush();
    const entry = (screen.getByRole("button", { name: "Work" }).parentElement) as HTMLElement;
    const transfer = (types: string[], data: Record<string, string>) => ({
      types,
      getData: (t: string) => data[t] ?? "",
      dropEffect: "none",
    });
    fireEvent.dragOver(entry, { dataTransfer: transfer(["text/plain"], { "text/plain": "hello" }) });
    expect(entry.dataset.dropTarget).toBeUndefined();
    fireEvent.dragOver(entry, { dataTransfer: transfer([MEETING_DRAG_TYPE], {}) });
    expect(entry.dataset.dropTarget).toBe("true");
    fireEvent.drop(entry, { dataTransfer: transfer([MEETING_DRAG_TYPE], { [MEETING_DRAG_TYPE]: "m7" }) });
    expect(entry.dataset.dropTarget).toBeUndefined();
    expect(props.onMeetingDropped).toHaveBeenCalledWith("m7", "f1");
  });

  it("a stored collapsed state starts the section collapsed; New context expands it for now", async () => {
    localStorage.setItem("orvane.contexts.collapsed", "1");
    handlers.list_folders = () => ({ ok: [folder("f1", "Work")] });
    render(<ContextsSection {...props} />);
    await flush();
    expect(screen.queryByRole("button", { name: "Work" })).toBeNull();
    openNew();
    expect(screen.getByRole("button", { name: "Work" })).not.toBeNull();
    expect(localStorage.getItem("orvane.contexts.collapsed")).toBe("1");
  });
});

describe("folder picker", () => {
  it("filters by name, hides No context while searching and starts New context with the search", () => {
    const folders = [folder("a", "Project A", 3), folder("b", "Prospects"), folder("c", "Roadmap")];
    render(<FolderPicker folders={folders} value="a" onPick={() => {}} />);
    const names = () => screen.getAllByRole("menuitemradio").map((e) => e.textContent);
    expect(names()).toEqual(["No context", "Project A3", "Prospects", "Roadmap"]);
    fireEvent.change(screen.getByPlaceholderText("Search contexts"), { target: { value: " pro" } });
    expect(names()).toEqual(["Project A3", "Prospects"]);
    fireEvent.click(screen.getByText("New context"));
    expect((document.querySelector("[data-folder-new-name]") as HTMLInputElement).value).toBe("pro");
  });

  it("a failed creation leaves the field open with its text", async () => {
    handlers.create_folder = () => ({ err: "name_invalid" });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const onPick = vi.fn();
    render(<FolderPicker folders={[]} value={null} onPick={onPick} />);
    fireEvent.click(screen.getByText("New context"));
    const field = document.querySelector("[data-folder-new-name]") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "Sales" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect((document.querySelector("[data-folder-new-name]") as HTMLInputElement).value).toBe("Sales");
    expect(screen.getByRole("alert")).not.toBeNull();
    expect(onPick).not.toHaveBeenCalled();
  });
});
