import { Editor } from "@tiptap/core";
import { DOMParser as SchemaParser } from "@tiptap/pm/model";
import { afterEach, describe, expect, it } from "vitest";
import { markdownOf, notesExtensions, ownImage } from "./extensions";

describe("images the notes show", () => {
  const page = "orvane://localhost/index.html";
  it.each([
    ["/logo.png", true],
    ["logo.png", true],
    ["orvane://localhost/pictures/a.png", true],
    ["https://example.com/a.png", false],
    ["http://127.0.0.1:9/a.png", false],
    ["data:image/png;base64,AAAA", false],
    ["orvane://elsewhere/a.png", false],
    ["", false],
    [null, false],
  ])("%s: %s", (src, shown) => expect(ownImage(src, page)).toBe(shown));
});

describe("a remote image in the editor", () => {
  let editor: Editor | undefined;
  afterEach(() => editor?.destroy());

  it("is drawn as its alt text, never as an image element, and reads back as the image", () => {
    const markdown = 'See ![the chart](https://example.com/chart.png "Q1")';
    editor = new Editor({ extensions: notesExtensions(), content: markdown, injectCSS: false });
    const html = editor.getHTML();
    expect(html).not.toContain("<img");
    expect(editor.view.dom.querySelector("[data-image-missing]")?.textContent).toBe("the chart");
    expect(markdownOf(editor)).toBe(markdown);
    // What a copy of the frame carries comes back as the same image.
    const copy = new window.DOMParser().parseFromString(html, "text/html").body;
    expect(SchemaParser.fromSchema(editor.schema).parse(copy).toJSON()).toEqual(editor.getJSON());
  });
});
