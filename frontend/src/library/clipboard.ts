// Writes text to the clipboard inside the click that asked for it. A text still being
// fetched goes in as a promise the clipboard waits for, so the write keeps the click's
// permission even when the answer comes later.
export function copyText(text: string | Promise<string>): Promise<void> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard) return Promise.reject(new Error("no clipboard"));
  if (typeof ClipboardItem !== "undefined" && typeof clipboard.write === "function") {
    const blob = Promise.resolve(text).then((t) => new Blob([t], { type: "text/plain" }));
    return clipboard.write([new ClipboardItem({ "text/plain": blob })]);
  }
  return Promise.resolve(text).then((t) => clipboard.writeText(t));
}
