// The small windows show only their capsule or card: the document, its body and the root
// element draw no background of their own (recording.css, under data-transparent).
export function makePageTransparent(doc: Document = document): void {
  doc.documentElement.setAttribute("data-transparent", "");
}
