import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answerCommands, sentCommands } from "../test/commandTable";
import { FakeNative, settle } from "../test/fakeBridge";
import { localeStore } from "../i18n/locale";
import { TemplateManager } from "./TemplateManager";
import type { BuiltinTemplate, NoteTemplate } from "./workingCopy";

const builtins: BuiltinTemplate[] = [
  {
    id: "builtin:general",
    title: "General meeting",
    title_pt: "Reunião geral",
    context: "Any meeting.\nKeep it short.",
    sections: [{ title: "Key points", instructions: "The main points." }],
    is_builtin: true,
  },
];
const own = (id: string, title: string): NoteTemplate => ({
  id,
  title,
  context: null,
  sections: [{ title: "Wins", instructions: "", title_pt: "Vitórias" }],
});

// Each case clicks through a whole page in jsdom; on a loaded machine that takes seconds.
vi.setConfig({ testTimeout: 30_000 });

let native: FakeNative;
let stored: NoteTemplate[];
let confirmAnswer: boolean;
const asked: string[] = [];
const onClose = vi.fn();

beforeEach(() => {
  native = new FakeNative("main");
  stored = [];
  confirmAnswer = true;
  asked.length = 0;
  onClose.mockReset();
  answerCommands(native, {
    get_builtin_templates: () => ({ ok: builtins }),
    list_templates: () => ({ ok: stored }),
    upsert_template: (a) => {
      const input = a.template as NoteTemplate;
      const id = input.id ?? `t${stored.length + 1}`;
      stored = [{ ...input, id }, ...stored.filter((s) => s.id !== id)];
      return { ok: id };
    },
    delete_template: (a) => {
      stored = stored.filter((s) => s.id !== a.templateId);
      return { ok: null };
    },
  });
});
afterEach(() => {
  cleanup();
  native.uninstall();
});

const flush = async () => {
  await act(settle);
  await act(settle);
};
async function mount() {
  render(
    <TemplateManager
      open
      onClose={onClose}
      confirm={(text) => {
        asked.push(text);
        return confirmAnswer;
      }}
    />,
  );
  await flush();
}
const click = async (el: Element) => {
  fireEvent.click(el);
  await flush();
};
const q = (selector: string) => document.querySelector(selector) as HTMLInputElement;
const type = (selector: string, value: string) => fireEvent.change(q(selector), { target: { value } });
const upserts = () => sentCommands(native).filter((c) => c.cmd === "upsert_template").map((c) => c.args.template);
const DISCARD = "Discard your unsaved changes to this template?";

describe("opening", () => {
  it("without own templates shows the first built-in read-only, in English", async () => {
    await mount();
    expect(q('[data-template-readonly="builtin:general"]')).not.toBeNull();
    expect(screen.getByText("General meeting", { selector: "h2" })).not.toBeNull();
    expect(screen.getByText("No custom templates yet.")).not.toBeNull();
    expect(q("[data-action=save-template]")).toBeNull();
  });

  it("with own templates opens the newest for editing", async () => {
    stored = [own("t2", "Newest"), own("t1", "Older")];
    await mount();
    expect(q("[data-field=title]").value).toBe("Newest");
    expect(q('[data-template-row="t2"]').getAttribute("aria-selected")).toBe("true");
  });
});

describe("saving and deleting", () => {
  it("a new template saved twice is created once, then updated", async () => {
    await mount();
    await click(q("[data-action=new-template]"));
    await click(q("[data-action=save-template]"));
    expect(screen.getByRole("alert").textContent).toBe("Title must be 1–200 characters.");
    expect(upserts()).toEqual([]);

    type("[data-field=title]", "  Retro ");
    type("[data-field=context]", "   ");
    await click(q("[data-action=add-section]"));
    await click(q("[data-action=save-template]"));
    expect(screen.getByRole("alert").textContent).toBe("All sections must have a title.");
    type("[data-field=section-title]", "Wins");
    await click(q("[data-action=save-template]"));
    type("[data-field=title]", "Retro v2");
    await click(q("[data-action=save-template]"));

    expect(upserts()).toEqual([
      { id: null, title: "Retro", context: null, sections: [{ title: "Wins", instructions: "" }], visibility: "private" },
      { id: "t1", title: "Retro v2", context: null, sections: [{ title: "Wins", instructions: "" }], visibility: "private" },
    ]);
    expect(stored.map((s) => s.title)).toEqual(["Retro v2"]);
    expect(q('[data-template-row="t1"]').textContent).toBe("Retro v2");
    expect(q("[data-action=delete-template]")).not.toBeNull();
  });

  it("sends no Portuguese section titles; a refused save shows the error as it came", async () => {
    stored = [own("t1", "Mine")];
    await mount();
    native.responder = ((prev) => (r) =>
      r.op === "invoke" && r.cmd === "upsert_template" ? { err: "reserved_id_prefix" } : prev(r))(native.responder);
    await click(q("[data-action=save-template]"));
    expect(upserts()).toEqual([
      { id: "t1", title: "Mine", context: null, sections: [{ title: "Wins", instructions: "" }], visibility: "private" },
    ]);
    expect(screen.getByRole("alert").textContent).toBe("reserved_id_prefix");
    expect(q("[data-field=title]").value).toBe("Mine");
  });

  // The native side refuses a control character inside a title with the length's code:
  // the footer names the control character, in the interface language.
  it.each([
    ["en", "Weekly\tsync", "title_length_invalid", "The title can't hold a tab, a line break or another control character."],
    ["en", "Weekly\u007fsync", "title_length_invalid", "The title can't hold a tab, a line break or another control character."],
    ["pt", "Weekly\tsync", "title_length_invalid", "O título não pode ter tabulação, quebra de linha nem outro caractere de controle."],
    ["pt", "Semana\u0085sync", "title_length_invalid", "O título não pode ter tabulação, quebra de linha nem outro caractere de controle."],
    ["en", "Weekly sync", "title_length_invalid", "Title must be 1–200 characters."],
    ["en", "Weekly\tsync", "database is locked", "database is locked"],
  ])("in %s a title %j refused with %s says %j", async (locale, title, refusal, text) => {
    localeStore.set(locale as "en" | "pt");
    try {
      stored = [own("t1", "Mine")];
      await mount();
      native.responder = ((prev) => (r) =>
        r.op === "invoke" && r.cmd === "upsert_template" ? { err: refusal } : prev(r))(native.responder);
      type("[data-field=title]", title);
      await click(q("[data-action=save-template]"));
      expect(upserts()).toHaveLength(1);
      expect(screen.getByRole("alert").textContent).toBe(text);
    } finally {
      localeStore.set("en");
    }
  });

  it("deleting asks first; cancelling keeps everything", async () => {
    stored = [own("t1", "Mine")];
    await mount();
    confirmAnswer = false;
    await click(q("[data-action=delete-template]"));
    expect(asked).toEqual(["Delete this template? This cannot be undone."]);
    expect(sentCommands(native).some((c) => c.cmd === "delete_template")).toBe(false);

    confirmAnswer = true;
    await click(q("[data-action=delete-template]"));
    expect(stored).toEqual([]);
    expect(screen.getByText("Select a template or click + New template")).not.toBeNull();
    expect(q('[data-template-row="t1"]')).toBeNull();
  });
});

describe("leaving a working copy", () => {
  it("asks before discarding typing, and only then", async () => {
    stored = [own("t2", "Second"), own("t1", "First")];
    await mount();
    // Nothing typed: switching does not ask.
    await click(q('[data-template-row="t1"]'));
    expect(asked).toEqual([]);

    type("[data-field=title]", "First, edited");
    confirmAnswer = false;
    await click(q('[data-template-row="builtin:general"]'));
    await click(q("[data-action=new-template]"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(asked).toEqual([DISCARD, DISCARD, DISCARD]);
    expect(onClose).not.toHaveBeenCalled();
    expect(q("[data-field=title]").value).toBe("First, edited");

    confirmAnswer = true;
    await click(q('[data-template-row="t2"]'));
    expect(q("[data-field=title]").value).toBe("Second");
    // A saved copy has nothing left to lose.
    type("[data-field=title]", "Second, saved");
    await click(q("[data-action=save-template]"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(asked).toHaveLength(4);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
