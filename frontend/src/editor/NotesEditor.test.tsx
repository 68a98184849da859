import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { NotesEditor, WRITE_QUIET_MS } from "./NotesEditor";

type Commands = { insertContentAt(pos: number, text: string): void };
const editor = () =>
  (document.querySelector(".ProseMirror") as HTMLElement & { editor: { commands: Commands; getText(): string } }).editor;
const wait = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));

afterEach(cleanup);

describe("notes editor", () => {
  it("reports the whole text once typing pauses, and a value passed back is not read again", async () => {
    const onChange = vi.fn();
    const { rerender } = render(<NotesEditor value="* one" onChange={onChange} />);
    // Inside the item's paragraph, after "one".
    await act(async () => editor().commands.insertContentAt(6, "x"));
    await act(async () => editor().commands.insertContentAt(7, "y"));
    expect(onChange).not.toHaveBeenCalled();
    await wait(WRITE_QUIET_MS + 50);
    expect(onChange.mock.calls).toEqual([["- onexy"]]);
    rerender(<NotesEditor value="- onexy" onChange={onChange} />);
    expect(editor().getText().trim()).toBe("onexy");
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("reports a change made just before it goes away", async () => {
    const onChange = vi.fn();
    const { unmount } = render(<NotesEditor value="notes" onChange={onChange} />);
    await act(async () => editor().commands.insertContentAt(1, "new "));
    unmount();
    expect(onChange.mock.calls).toEqual([["new notes"]]);
  });

  it("a value from outside replaces the document without a report; an unreported edit goes to the host first", async () => {
    const onChange = vi.fn();
    const { rerender } = render(<NotesEditor value="first" onChange={onChange} />);
    rerender(<NotesEditor value="## second" onChange={onChange} />);
    expect(editor().getText().trim()).toBe("second");
    expect(onChange).not.toHaveBeenCalled();
    await act(async () => editor().commands.insertContentAt(1, "my "));
    rerender(<NotesEditor value="third" onChange={onChange} />);
    expect(onChange.mock.calls).toEqual([["## my second"]]);
    expect(editor().getText().trim()).toBe("my second");
  });
});
