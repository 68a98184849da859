import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BridgeRequest } from "../ipc/bridge";
import { FakeNative } from "../test/fakeBridge";
import { SearchPalette } from "./SearchPalette";

let native: FakeNative;
type Invoke = Extract<BridgeRequest, { op: "invoke" }>;
const searches = () => native.requests.filter((r): r is Invoke => r.op === "invoke" && r.cmd === "search_meetings");
const meeting = (id: string, title: string) => ({ id, title, startedAt: Date.UTC(2026, 5, 1) });
// Answers the pending search for `query`.
function answer(query: string, found: unknown[]) {
  const i = native.pending.findIndex((p) => p.request.op === "invoke" && p.request.args.query === query);
  if (i < 0) throw new Error(`no pending search for ${query}`);
  const [p] = native.pending.splice(i, 1);
  p.resolve({ ok: found });
}
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

let input: HTMLInputElement;
let onSelect: ReturnType<typeof vi.fn<(id: string) => void>>;
let onClose: ReturnType<typeof vi.fn<() => void>>;
const type = (text: string) => fireEvent.change(input, { target: { value: text } });
const key = (k: string) => fireEvent.keyDown(input, { key: k });
const rows = () => [...document.querySelectorAll("[data-palette-result]")].map((r) => r.getAttribute("data-palette-result"));

// jsdom lays nothing out and has no scrollIntoView; the rows scrolled to are recorded.
const scrolled: { row: string | null; options: unknown }[] = [];
Element.prototype.scrollIntoView = function (this: Element, options?: boolean | ScrollIntoViewOptions) {
  scrolled.push({ row: this.getAttribute("data-palette-result"), options });
};

beforeEach(() => {
  scrolled.length = 0;
  vi.useFakeTimers();
  native = new FakeNative("main");
  onSelect = vi.fn<(id: string) => void>();
  onClose = vi.fn<() => void>();
  render(<SearchPalette onClose={onClose} onSelect={onSelect} />);
  input = document.querySelector("[data-palette-input]") as HTMLInputElement;
});
afterEach(() => {
  cleanup();
  native.uninstall();
  vi.useRealTimers();
});

describe("search palette", () => {
  it("searches once, 120 ms after the last key of a burst, and not below two characters", async () => {
    expect(document.activeElement).toBe(input);
    type("r");
    await wait(500);
    expect(searches()).toHaveLength(0);
    expect(screen.getByText("Type to search across meeting titles and summaries.")).not.toBeNull();
    for (const text of ["ro", "roa", "road"]) {
      type(text);
      await wait(100);
    }
    expect(searches()).toHaveLength(0);
    await wait(20);
    expect(searches().map((r) => r.args)).toEqual([{ query: "road", limit: 12 }]);
  });

  it("two blanks make no call and say nothing matches", async () => {
    type("  ");
    await wait(500);
    expect(searches()).toHaveLength(0);
    expect(screen.getByText("No meetings match.")).not.toBeNull();
  });

  it("an older answer arriving last is dropped", async () => {
    type("bu");
    await wait(120);
    type("budget");
    await wait(120);
    answer("budget", [meeting("new", "Budget review")]);
    await flush();
    answer("bu", [meeting("old", "Bus schedule")]);
    await flush();
    expect(rows()).toEqual(["new"]);
  });

  it("a late answer never refills hidden results, and Enter opens only what is shown", async () => {
    type("ro");
    await wait(120);
    type("r"); // results hidden: the hint shows
    answer("ro", [meeting("m1", "Roadmap")]);
    await flush();
    expect(rows()).toEqual([]);
    key("Enter");
    expect(onSelect).not.toHaveBeenCalled();
    // Typing on: the late answer did not come back either.
    type("ro");
    expect(rows()).toEqual([]);
  });

  it("arrows stay within the results; Enter opens the selected one and closes", async () => {
    type("meet");
    await wait(120);
    answer("meet", [meeting("a", "A"), meeting("b", "B"), meeting("c", " ")]);
    await flush();
    expect(screen.getByText("Untitled meeting")).not.toBeNull();
    key("ArrowUp");
    key("ArrowDown");
    key("ArrowDown");
    key("ArrowDown");
    key("Enter");
    expect(onSelect).toHaveBeenCalledWith("c");
    expect(onClose).toHaveBeenCalled();
  });

  it("a keyboard move brings the selected row into the list's view; the pointer's does not", async () => {
    type("meet");
    await wait(120);
    answer("meet", [meeting("a", "A"), meeting("b", "B"), meeting("c", "C")]);
    await flush();
    key("ArrowDown");
    key("ArrowDown");
    key("ArrowDown"); // already the last: the row is brought into view again
    key("ArrowUp");
    expect(scrolled).toEqual(
      ["b", "c", "c", "b"].map((row) => ({ row, options: { block: "nearest" } })),
    );
    fireEvent.mouseMove(document.querySelector('[data-palette-result="a"]')!);
    expect(document.querySelector('[data-palette-result="a"]')?.getAttribute("aria-selected")).toBe("true");
    expect(scrolled).toHaveLength(4);
  });

  it("a failed search shows no results; closing drops an answer still coming", async () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    type("xx");
    await wait(120);
    native.pending.shift()!.resolve({ err: "database is locked" });
    await flush();
    expect(screen.getByText("No meetings match.")).not.toBeNull();
    expect(spy).toHaveBeenCalledWith("search_meetings failed", "database is locked");
    type("yy");
    await wait(50);
    cleanup();
    await wait(500);
    expect(searches()).toHaveLength(1);
  });
});
