// The preferences page of the settings.
export function PreferencesPage() {
  return <section data-view-frame="settings-preferences" />;
}
