// Writes text to the clipboard inside the click that asked for it. A text still being
// fetched goes in as a promise the clipboard waits for, so the write keeps the click's
// permission even when the answer comes later.
//
// A text that fails to come must leave the clipboard as it was. This engine writes the
// value a promise handed to ClipboardItem rejects with when that value is a text (the
// commands reject with their error text), and reports the write as done; a rejection
// with an Error, neither a text nor a Blob, makes the write itself fail and the clipboard
// keeps what it held.
export function copyText(text: string | Promise<string>): Promise<void> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard) return Promise.reject(new Error("no clipboard"));
  if (typeof ClipboardItem !== "undefined" && typeof clipboard.write === "function") {
    const blob = Promise.resolve(text).then(
      (t) => new Blob([t], { type: "text/plain" }),
      (e: unknown) => {
        throw e instanceof Error ? e : new Error(String(e));
      },
    );
    return clipboard.write([new ClipboardItem({ "text/plain": blob })]);
  }
  return Promise.resolve(text).then((t) => clipboard.writeText(t));
}
