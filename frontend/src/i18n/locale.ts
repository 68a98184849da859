// The page's locale store: "en" or "pt", kept in local storage under "orvane.locale".
// Each window's page has its own store; a change reaches the other windows only when
// they next load.
import { useSyncExternalStore } from "react";
import { fill, lookup, type Tree, type Values } from "./dictionary";
import { en } from "./en";
import { pt } from "./pt";
import { readPreference, writePreference } from "../common/prefs";

export type Locale = "en" | "pt";
export const LOCALE_KEY = "orvane.locale";

const dictionaries: Record<Locale, Tree> = { en, pt };

// The stored choice when it is valid; else Portuguese for any "pt" browser language.
// The browser-derived choice is not written back.
export function initialLocale(stored: string | null, browserLanguage: string | undefined): Locale {
  if (stored === "en" || stored === "pt") return stored;
  return (browserLanguage ?? "").toLowerCase().startsWith("pt") ? "pt" : "en";
}

export type LocaleStore = {
  current(): Locale;
  set(locale: Locale): void;
  subscribe(listener: () => void): () => void;
  t(key: string, values?: Values): string;
  plural(baseKey: string, n: number): string;
};

export function createLocaleStore(
  start: Locale,
  persist: (locale: Locale) => void = (l) => writePreference(LOCALE_KEY, l),
): LocaleStore {
  let locale = start;
  const listeners = new Set<() => void>();
  const t = (key: string, values?: Values) => fill(lookup(dictionaries[locale], key), values);
  return {
    current: () => locale,
    set(next) {
      if (next === locale) return;
      locale = next;
      persist(next);
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    t,
    plural: (baseKey, n) => t(baseKey + (n === 1 ? "One" : "Many"), { n }),
  };
}

export const localeStore = createLocaleStore(
  initialLocale(readPreference(LOCALE_KEY), typeof navigator === "undefined" ? undefined : navigator.language),
);

// The lookups of the current locale; the component redraws when the locale changes.
export function useI18n(store: LocaleStore = localeStore) {
  const locale = useSyncExternalStore(store.subscribe, store.current);
  return { locale, t: store.t, plural: store.plural, setLocale: store.set };
}
