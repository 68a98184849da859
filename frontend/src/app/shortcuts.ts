// The main shell's keyboard shortcuts as a pure decision: which action a key press asks
// for in the shell's present state. "Modifier" is Ctrl or Meta.
export type ShortcutKey = {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  typing: boolean; // the target is an input, a text area or editable content
};

export type ShortcutState = {
  paletteOpen: boolean;
  meetingOpen: boolean;
  recording: boolean;
  recordingViewOpen: boolean;
};

export type ShortcutAction = "toggle-palette" | "close-palette" | "toggle-sidebar" | "new-meeting";

export function shortcutAction(k: ShortcutKey, s: ShortcutState): ShortcutAction | null {
  const modifier = k.ctrlKey || k.metaKey;
  if (modifier && k.key === "k") return "toggle-palette";
  if (k.key === "Escape" && s.paletteOpen) return "close-palette";
  if (k.typing) return null;
  if (modifier && k.key === "b") return "toggle-sidebar";
  if (modifier && (k.key === "n" || k.key === "N") && !k.shiftKey && !k.altKey) {
    if (s.meetingOpen || s.recording || s.recordingViewOpen) return null;
    return "new-meeting";
  }
  return null;
}

export function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable;
}
