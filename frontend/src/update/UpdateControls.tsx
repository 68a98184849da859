// The two places that show the update state: the pill at the foot of the sidebar and
// the update row of the About card on the profile page.
import type { Updater } from "./updater";

export function UpdatePill(_props: { updater: Updater; collapsed: boolean; isRecording: boolean; onOpenAbout: () => void }) {
  return null;
}

export function AboutUpdateRow(_props: { updater: Updater; isRecording: boolean }) {
  return null;
}
