// Clipboard writes whose text is still being fetched. The write starts inside the user's
// click, which the web view requires, with a clipboard item that waits for the text.
export function copyWhenReady(text: Promise<string>): Promise<void> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (clipboard && typeof ClipboardItem !== "undefined" && typeof clipboard.write === "function") {
    const item = new ClipboardItem({ "text/plain": text.then((t) => new Blob([t], { type: "text/plain" })) });
    return clipboard.write([item]);
  }
  if (clipboard && typeof clipboard.writeText === "function") return text.then((t) => clipboard.writeText(t));
  return text.then(() => Promise.reject(new Error("no clipboard")));
}
