import { Editor } from "@tiptap/core";
import { afterEach, describe, expect, it } from "vitest";
import { markdownOf, notesExtensions, openableLink } from "./extensions";

let editors: Editor[] = [];
afterEach(() => {
  for (const e of editors) e.destroy();
  editors = [];
});

function load(markdown: string): Editor {
  const editor = new Editor({ extensions: notesExtensions(), content: markdown, injectCSS: false });
  editors.push(editor);
  return editor;
}
const roundTrip = (markdown: string) => markdownOf(load(markdown));

describe("markdown round trip", () => {
  // Documents that must come back exactly as written.
  const unchanged: [string, string][] = [
    ["paragraphs", "First line.\n\nSecond paragraph."],
    ["headings 1 to 6", "# One\n\n## Two\n\n### Three\n\n#### Four\n\n##### Five\n\n###### Six"],
    ["fenced code block keeps its lines and language", "```ts\nconst a = 1;\n\nif (a) run();\n```"],
    ["table", "| Name | Owner |\n| --- | --- |\n| Budget | Ana |\n| Launch | Rui |"],
    ["image", "See ![the chart](https://example.com/chart.png)"],
    ["tight bullet list", "- one\n- two\n  - nested"],
    ["ordered list", "1. first\n2. second"],
    ["task list", "- [ ] open\n\n- [x] done"],
    ["blockquote", "> quoted"],
    ["marks", "**bold** *italic* ~~gone~~ `code`"],
    ["link", "[site](https://example.com)"],
    ["horizontal rule", "above\n\n---\n\nbelow"],
  ];
  it.each(unchanged)("%s", (_name, markdown) => {
    expect(roundTrip(markdown)).toBe(markdown);
  });

  // Documents the writer normalises; what it writes reads back into the same text.
  const normalised: [string, string, string][] = [
    ["star bullets become dashes", "* a\n* b", "- a\n- b"],
    ["raw html is text", "<b>hi</b>", "&lt;b&gt;hi&lt;/b&gt;"],
    ["a soft line break is a space", "one\ntwo", "one two"],
    ["a bare address becomes a link", "see https://example.com now", "see <https://example.com> now"],
  ];
  it.each(normalised)("%s", (_name, markdown, written) => {
    expect(roundTrip(markdown)).toBe(written);
    expect(roundTrip(written)).toBe(written);
  });

  it("underline is kept in the editor and written as plain text", () => {
    const editor = load("plain word");
    editor.commands.selectAll();
    editor.commands.setUnderline();
    expect(editor.getHTML()).toContain("<u>");
    expect(markdownOf(editor)).toBe("plain word");
  });

  it("a document ending in a heading gets an empty paragraph after it", () => {
    const editor = load("# Title");
    editor.commands.insertContentAt(2, "x");
    expect(editor.state.doc.lastChild?.type.name).toBe("paragraph");
  });
});

describe("openable links", () => {
  it.each([
    ["https://example.com/a", "https://example.com/a"],
    ["http://example.com", "http://example.com/"],
    ["mailto:ana@example.com", "mailto:ana@example.com"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["orvane://app/index.html", null],
    ["not a url", null],
    [null, null],
  ])("%s", (href, expected) => {
    expect(openableLink(href)).toBe(expected);
  });
});
