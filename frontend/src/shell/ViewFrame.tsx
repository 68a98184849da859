// The content area's view. The library and settings screens take their places here as
// they are built; until then each view shows its heading.
import { useI18n } from "../i18n/locale";
import type { View } from "./MainShell";

const HEADINGS: Record<View, string> = {
  home: "home.heroTitle",
  meetings: "meetings.title",
  folder: "meetings.title",
  "settings-profile": "settings.profile.title",
  "settings-preferences": "settings.preferences.title",
};

export function ViewFrame({ view }: { view: View }) {
  const { t } = useI18n();
  const settings = view.startsWith("settings-");
  return (
    <section data-view-frame={view} style={{ padding: settings ? "64px 48px 32px" : "48px 48px 32px" }}>
      <h2 style={{ margin: 0, fontSize: 24, fontWeight: 600 }}>{t(HEADINGS[view])}</h2>
    </section>
  );
}
