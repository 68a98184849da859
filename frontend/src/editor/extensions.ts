// The notes editor's document model and its Markdown reader and writer, in one list that
// the view, the tests and the benchmark build their editors from.
import { mergeAttributes, type AnyExtension } from "@tiptap/core";
import StarterKit from "@tiptap/starter-kit";
import { Underline } from "@tiptap/extension-underline";
import { Table, TableCell, TableHeader, TableRow } from "@tiptap/extension-table";
import { Image } from "@tiptap/extension-image";
import { TaskItem, TaskList } from "@tiptap/extension-list";
import { Placeholder } from "@tiptap/extensions";
import { Markdown } from "tiptap-markdown";

// Underlined text is shown while editing and written as its plain text.
const PlainUnderline = Underline.extend({
  addStorage() {
    return { markdown: { serialize: { open: "", close: "" }, parse: {} } };
  },
});

// The page shows only its own images. Any other is drawn as its alt text in a small frame,
// with its address as the tooltip, and is never fetched: the editor draws its nodes into
// the page's own document, where an image element starts loading at once.
export function ownImage(src: unknown, page: string = location.href): boolean {
  if (typeof src !== "string" || src === "") return false;
  try {
    const url = new URL(src, page);
    const base = new URL(page);
    return url.protocol === base.protocol && url.host === base.host;
  } catch {
    return false;
  }
}

const PageImage = Image.extend({
  // The frame reads back as the image it stands for (a copy pasted into the notes).
  parseHTML() {
    return [
      ...(this.parent?.() ?? []),
      {
        tag: "span[data-image-src]",
        getAttrs: (el: HTMLElement) => ({
          src: el.getAttribute("data-image-src"),
          alt: el.textContent,
          title: el.getAttribute("data-image-title"),
        }),
      },
    ];
  },
  renderHTML({ node, HTMLAttributes }) {
    if (ownImage(node.attrs.src)) return ["img", mergeAttributes(this.options.HTMLAttributes, HTMLAttributes)];
    const { src, alt, title } = node.attrs as { src: string | null; alt: string | null; title: string | null };
    // The tooltip sits on an inner element: a title on the frame would read back as the
    // image's own title.
    return [
      "span",
      { class: "orv-image-missing", "data-image-missing": "", "data-image-src": src, "data-image-title": title },
      ["span", { title: src }, alt ?? ""],
    ];
  },
});

export type EditorOptions = { placeholder?: () => string };

export function notesExtensions(options: EditorOptions = {}): AnyExtension[] {
  return [
    StarterKit.configure({
      // Headings 4 to 6 and code blocks stay what the user wrote.
      heading: { levels: [1, 2, 3, 4, 5, 6] },
      underline: false,
      undoRedo: { depth: 100, newGroupDelay: 500 },
      // A click on a link never navigates the page; the view opens allowed addresses itself.
      link: { openOnClick: false, autolink: true, linkOnPaste: true },
    }),
    PlainUnderline,
    TaskList,
    TaskItem.configure({ nested: true }),
    Table,
    TableRow,
    TableHeader,
    TableCell,
    PageImage.configure({ inline: true }),
    Placeholder.configure({ placeholder: () => options.placeholder?.() ?? "" }),
    Markdown.configure({
      html: false,
      linkify: true,
      breaks: false,
      tightLists: true,
      bulletListMarker: "-",
      transformPastedText: true,
      transformCopiedText: false,
    }),
  ];
}

// The document as Markdown. The empty paragraph kept after a last table or list adds
// nothing to the text.
export function markdownOf(editor: { storage: unknown }): string {
  return (editor.storage as { markdown: { getMarkdown(): string } }).markdown.getMarkdown().replace(/\n+$/, "");
}

// The addresses a click in the notes may open: web pages and mail only.
export function openableLink(href: string | null): string | null {
  if (!href) return null;
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return null;
  }
  return url.protocol === "http:" || url.protocol === "https:" || url.protocol === "mailto:" ? url.href : null;
}
