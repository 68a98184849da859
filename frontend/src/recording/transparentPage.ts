// The small windows show only their capsule or card: the document, its body and the root
// element draw no background of their own.
export function makePageTransparent(doc: Document = document): void {
  for (const el of [doc.documentElement, doc.body, doc.getElementById("root")]) {
    if (el) el.style.background = "transparent";
  }
}
