// The profile page of the settings: account, About card with its update row, sign-out.
import type { SessionUser } from "../shell/Sidebar";
import type { Updater } from "../update/updater";

export function ProfilePage(_props: { user: SessionUser | null; updater: Updater; isRecording: boolean }) {
  return <section data-view-frame="settings-profile" />;
}
