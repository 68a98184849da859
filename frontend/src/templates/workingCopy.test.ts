import { describe, expect, it } from "vitest";
import {
  SECTION_TITLE_ERROR,
  TITLE_LENGTH_ERROR,
  checkCopy,
  copyOf,
  emptyCopy,
  isEdited,
  moveSection,
  toInput,
  type WorkingCopy,
} from "./workingCopy";

const copy = (over: Partial<WorkingCopy> = {}): WorkingCopy => ({ ...emptyCopy(), title: "Standup", ...over });

describe("checking a working copy before a save", () => {
  it.each([
    ["a plain title", copy(), null],
    ["blanks only", copy({ title: "   " }), TITLE_LENGTH_ERROR],
    ["200 characters after trimming", copy({ title: `  ${"a".repeat(200)}  ` }), null],
    ["201 characters", copy({ title: "a".repeat(201) }), TITLE_LENGTH_ERROR],
    // Characters outside the basic plane count twice, as the field's limit counts them.
    ["100 astral characters", copy({ title: "😀".repeat(100) }), null],
    ["101 astral characters", copy({ title: "😀".repeat(101) }), TITLE_LENGTH_ERROR],
    ["a section of blanks", copy({ sections: [{ title: "Notes", instructions: "" }, { title: " ", instructions: "x" }] }), SECTION_TITLE_ERROR],
    ["no sections and empty instructions", copy({ sections: [{ title: "Notes", instructions: "" }] }), null],
  ])("%s", (_, c, expected) => {
    expect(checkCopy(c)).toBe(expected);
  });
});

describe("what a save sends", () => {
  it("trims, sends a blank context as null and only title and instructions of a section", () => {
    const stored = {
      id: "t1",
      title: " Retro ",
      context: null,
      sections: [{ title: " Wins ", instructions: " what went well ", title_pt: "Vitórias", extra: 1 }],
    };
    const c = copyOf(stored);
    expect(c.context).toBe("");
    expect(toInput({ ...c, context: "  \n " })).toEqual({
      id: "t1",
      title: "Retro",
      context: null,
      sections: [{ title: "Wins", instructions: "what went well" }],
      visibility: "private",
    });
    // The copy is its own: editing it leaves the stored template alone.
    c.sections[0].title = "changed";
    expect(stored.sections[0].title).toBe(" Wins ");
  });

  it("keeps a new template's null id and the order of sections", () => {
    const sections = [
      { title: "A", instructions: "" },
      { title: "B", instructions: "" },
      { title: "C", instructions: "" },
    ];
    const moved = moveSection(sections, 2, 1);
    expect(toInput(copy({ sections: moved })).sections.map((s) => s.title)).toEqual(["A", "C", "B"]);
    expect(moveSection(sections, 0, -1)).toBe(sections);
    expect(toInput(copy()).id).toBeNull();
  });
});

describe("whether leaving a working copy loses typing", () => {
  const base = copy({ context: "ctx", sections: [{ title: "A", instructions: "a", title_pt: "Á" }] });
  it.each([
    ["nothing changed", base, false],
    ["the title", { ...base, title: "Standup!" }, true],
    ["the context", { ...base, context: "ctx2" }, true],
    ["a section's title", { ...base, sections: [{ ...base.sections[0], title: "B" }] }, true],
    ["a section's instructions", { ...base, sections: [{ ...base.sections[0], instructions: "b" }] }, true],
    ["a section added", { ...base, sections: [...base.sections, { title: "", instructions: "" }] }, true],
    ["a section removed", { ...base, sections: [] }, true],
    ["the id alone (a save gave it one)", { ...base, id: "new-id" }, false],
  ])("%s", (_, c, expected) => {
    expect(isEdited(c, base)).toBe(expected);
  });

  it("an empty new template is not edited; no copy is never edited", () => {
    expect(isEdited(emptyCopy(), emptyCopy())).toBe(false);
    expect(isEdited(null, base)).toBe(false);
  });
});
