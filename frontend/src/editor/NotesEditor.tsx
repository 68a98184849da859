// The one rich-text editor of the page: shows a Markdown text, hands the whole document
// back as Markdown after the user's changes, and saves nothing itself.
//
// Writing a long document as Markdown takes longer than a keystroke may, so the text is
// written once typing pauses (WRITE_QUIET_MS), and at once when the editor loses the
// focus or goes away: the host never misses the last change.
import { EditorContent, useEditor } from "@tiptap/react";
import { useEffect, useLayoutEffect, useRef, type CSSProperties } from "react";
import type { Editor } from "@tiptap/core";
import { openUrl } from "../ipc";
import { markdownOf, notesExtensions, openableLink } from "./extensions";
import "./editor.css";

export type NotesEditorProps = {
  value: string;
  onChange: (markdown: string) => void;
  placeholder?: string;
  minHeight?: number;
  autoFocus?: boolean;
};

// A value from the host waits while the user is typing: it is taken once the editor has
// been left alone this long, or has lost the focus.
export const TYPING_QUIET_MS = 1500;
export const WRITE_QUIET_MS = 250;

export function NotesEditor({ value, onChange, placeholder = "", minHeight = 120, autoFocus = false }: NotesEditorProps) {
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const placeholderRef = useRef(placeholder);
  placeholderRef.current = placeholder;
  // The last text reported to the host, and when the user last changed the document.
  const reported = useRef(value);
  const lastEdit = useRef(0);
  // Changes not yet written and reported, and the timer that writes them.
  const unreported = useRef(false);
  const writeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const editorRef = useRef<Editor | null>(null);

  const report = () => {
    clearTimeout(writeTimer.current);
    const current = editorRef.current;
    if (!unreported.current || !current || current.isDestroyed) return;
    unreported.current = false;
    const markdown = markdownOf(current);
    if (markdown === reported.current) return;
    reported.current = markdown;
    onChangeRef.current(markdown);
  };

  const editor = useEditor({
    extensions: notesExtensions({ placeholder: () => placeholderRef.current }),
    content: value,
    autofocus: autoFocus ? "start" : false,
    injectCSS: false,
    immediatelyRender: true,
    shouldRerenderOnTransaction: false,
    editorProps: {
      handleDOMEvents: {
        click: (_view, event) => {
          const link = (event.target as Element | null)?.closest?.("a");
          if (!link) return false;
          // The page never follows a link; web and mail addresses open outside it.
          event.preventDefault();
          const href = openableLink(link.getAttribute("href"));
          if (href) openUrl(href).catch((e) => console.error("open link", e));
          return true;
        },
      },
    },
    onUpdate: ({ editor }) => {
      editorRef.current = editor;
      lastEdit.current = Date.now();
      unreported.current = true;
      clearTimeout(writeTimer.current);
      writeTimer.current = setTimeout(report, WRITE_QUIET_MS);
    },
    onBlur: () => report(),
  });
  editorRef.current = editor;

  // Going away reports the last change before the host's own clean-up runs.
  useLayoutEffect(() => () => report(), []);

  // A new value from the host replaces the document unless it is what the editor holds.
  useEffect(() => {
    if (!editor || value === reported.current) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const take = () => {
      if (editor.isDestroyed) return;
      // The user's unreported change goes to the host first; the host then decides.
      if (unreported.current) {
        report();
        return;
      }
      const typing = editor.isFocused && Date.now() - lastEdit.current < TYPING_QUIET_MS;
      if (typing) {
        timer = setTimeout(take, TYPING_QUIET_MS);
        return;
      }
      reported.current = value;
      if (markdownOf(editor) === value) return;
      editor.commands.setContent(value, { emitUpdate: false });
    };
    take();
    const onBlur = () => {
      clearTimeout(timer);
      take();
    };
    editor.on("blur", onBlur);
    return () => {
      clearTimeout(timer);
      editor.off("blur", onBlur);
    };
  }, [editor, value]);

  // The placeholder decoration follows the host's current text.
  useEffect(() => {
    if (editor && !editor.isDestroyed) editor.view.dispatch(editor.state.tr.setMeta("orvanePlaceholder", placeholder));
  }, [editor, placeholder]);

  return (
    <div className="orv-rich" style={{ "--orv-min-height": `${minHeight}px` } as CSSProperties}>
      <EditorContent editor={editor} />
    </div>
  );
}
