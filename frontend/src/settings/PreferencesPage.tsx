// The preferences page: summary provider with the user's own keys, appearance, interface
// language, transcription language, and two information texts.
import { useEffect, useState } from "react";
import { useI18n, type Locale } from "../i18n/locale";
import { invoke } from "../ipc";
import { useThemeChoice, type ThemeChoice } from "../styles/theme";
import { KeyPanel } from "./KeyPanel";
import { isKeyProvider, storedLast4, useProviderSettings, type Provider } from "./providerSettings";
import { OptionList, PageFrame, Section, Select } from "./SettingsFrame";
import "../styles/settings.css";
import { ErrorDetail } from "../common/ErrorDetail";

export const TRANSCRIPTION_LANGUAGES = ["auto", "pt", "en", "es", "fr", "de", "it", "ja", "zh"] as const;
type TranscriptionLanguage = (typeof TRANSCRIPTION_LANGUAGES)[number];

const asLanguage = (v: unknown): TranscriptionLanguage =>
  (TRANSCRIPTION_LANGUAGES as readonly unknown[]).includes(v) ? (v as TranscriptionLanguage) : "auto";

// These two labels are the same in both interface languages.
const INTERFACE_LANGUAGES: { value: Locale; label: string }[] = [
  { value: "en", label: "English" },
  { value: "pt", label: "Português (Brasil)" },
];

function useTranscriptionLanguage() {
  const [language, setLanguage] = useState<TranscriptionLanguage>("auto");
  const [loading, setLoading] = useState(true);
  useEffect(() => {
    let live = true;
    invoke<string | null>("get_active_language")
      .then(
        (l) => live && setLanguage(asLanguage(l ?? "auto")),
        (e) => console.error("useSettings refresh error:", e),
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);
  // The drop-down moves only once the native side has taken the new value.
  const choose = (next: TranscriptionLanguage) => {
    invoke("set_active_language", { language: next }).then(
      () => setLanguage(next),
      (e) => console.error("set_active_language failed:", e),
    );
  };
  return { language, loading, choose };
}

export function PreferencesPage() {
  const { t, locale, setLocale } = useI18n();
  const [theme, setTheme] = useThemeChoice();
  const transcription = useTranscriptionLanguage();
  const provider = useProviderSettings();
  const { flags, settings, choice, settled, loadError, retrying } = provider.state;

  if (transcription.loading || flags === null || !settled) {
    return (
      <section className="orv-settings-page" data-view-frame="settings-preferences">
        <div className="orv-settings-loading">{t("app.loading")}</div>
      </section>
    );
  }

  const P = "settings.preferences.";
  const providers: { value: Provider; label: string; line: string }[] = [
    { value: "orvane", label: t(P + "providerOrvane"), line: t(P + "providerOrvaneBody") },
    { value: "openai", label: t(P + "providerOpenAI"), line: t(P + "providerOpenAIBody") },
    { value: "gemini", label: t(P + "providerGemini"), line: t(P + "providerGeminiBody") },
  ];
  const themes: { value: ThemeChoice; label: string; line: string }[] = [
    { value: "system", label: t(P + "themeSystem"), line: t(P + "themeSystemBody") },
    { value: "light", label: t(P + "themeLight"), line: t(P + "themeLightBody") },
    { value: "dark", label: t(P + "themeDark"), line: t(P + "themeDarkBody") },
  ];

  return (
    <PageFrame view="settings-preferences" title={t("settings.preferences.title")} subtitle={t("settings.preferences.subtitle")}>
      {flags.byokEnabled && (
        <Section id="provider" title={t("settings.preferences.providerSection")}>
          {loadError !== null ? (
            <div className="orv-card orv-key-panel" data-provider-failed>
              <p className="orv-error-line orv-provider-error" role="alert">
                {t("settings.preferences.providerLoadFailed")}
                <ErrorDetail text={loadError} />
              </p>
              <button
                type="button"
                className="orv-button orv-provider-retry"
                disabled={retrying}
                onClick={provider.retry}
              >
                {retrying ? t("app.loading") : t("settings.preferences.providerRetry")}
              </button>
            </div>
          ) : (
            <>
              <OptionList name="provider" options={providers} selected={choice} onChoose={provider.choose} />
              {isKeyProvider(choice) && (
                <KeyPanel
                  key={`${choice}:${storedLast4(settings, choice) ?? ""}`}
                  provider={choice}
                  last4={storedLast4(settings, choice)}
                  onSettings={provider.applySettings}
                />
              )}
            </>
          )}
        </Section>
      )}
      <Section id="theme" title={t("settings.preferences.themeSection")}>
        <OptionList name="theme" options={themes} selected={theme} onChoose={setTheme} />
      </Section>
      <Section id="app-language" title={t("settings.preferences.appLanguageSection")}>
        <Select name="app-language" value={locale} options={INTERFACE_LANGUAGES} onChange={setLocale} />
        <p className="orv-settings-hint">{t("settings.preferences.appLanguageHint")}</p>
      </Section>
      <Section id="transcription" title={t("settings.preferences.transcriptionSection")}>
        <label className="orv-field-label" htmlFor="orv-transcription-language">
          {t("settings.preferences.transcriptionLanguageLabel")}
        </label>
        <Select
          name="transcription-language"
          id="orv-transcription-language"
          value={transcription.language}
          options={TRANSCRIPTION_LANGUAGES.map((l) => ({ value: l, label: t(`settings.languages.${l}`) }))}
          onChange={transcription.choose}
        />
        <p className="orv-settings-hint">{t("settings.preferences.transcriptionHint")}</p>
      </Section>
      <Section id="summaries" title={t("settings.preferences.summariesSection")}>
        <div className="orv-card orv-summaries-card">
          <p className="orv-summaries-title">{t("settings.preferences.summariesTitle")}</p>
          <p className="orv-summaries-body">{t("settings.preferences.summariesBody")}</p>
        </div>
      </Section>
      <p className="orv-privacy">{t("settings.preferences.privacy")}</p>
    </PageFrame>
  );
}
