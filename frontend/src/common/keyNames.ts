// How shortcut hints show the modifier: "⌘" on Apple platforms, else "Ctrl+".
export function modifierText(platform: string = typeof navigator === "undefined" ? "" : navigator.platform): string {
  return /Mac|iPhone|iPad/.test(platform) ? "⌘" : "Ctrl+";
}
