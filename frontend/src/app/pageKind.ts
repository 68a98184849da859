// Which of the three pages this window shows, from the `window` query parameter of the
// page address: "pill" the recording pill, "detect" the meeting-detected popup, anything
// else the main page.
export type PageKind = "main" | "pill" | "detect";

export function pageKind(search: string): PageKind {
  const value = new URLSearchParams(search).get("window");
  if (value === "pill") return "pill";
  if (value === "detect") return "detect";
  return "main";
}
