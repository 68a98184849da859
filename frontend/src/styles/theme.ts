// The theme store: the choice ("light", "dark" or "system", under "orvane.theme") and the
// appearance it resolves to, which follows the system's colour scheme for "system".
import { useSyncExternalStore } from "react";
import { readPreference, writePreference } from "../common/prefs";
import { darkPalette, lightPalette, type Palette } from "./palette";

export type ThemeChoice = "light" | "dark" | "system";
export type Appearance = "light" | "dark";
export const THEME_KEY = "orvane.theme";

export function parseThemeChoice(stored: string | null): ThemeChoice {
  return stored === "light" || stored === "dark" || stored === "system" ? stored : "system";
}

export function resolveAppearance(choice: ThemeChoice, systemDark: boolean): Appearance {
  if (choice === "system") return systemDark ? "dark" : "light";
  return choice;
}

export const paletteFor = (appearance: Appearance): Palette =>
  appearance === "dark" ? darkPalette : lightPalette;

type Listener = () => void;

export type ThemeStore = {
  choice(): ThemeChoice;
  setChoice(choice: ThemeChoice): void;
  appearance(): Appearance;
  subscribe(listener: Listener): () => void;
};

// `query` is the "(prefers-color-scheme: dark)" media query list, or null where the page
// has none (then "system" resolves to light).
export function createThemeStore(query: MediaQueryList | null): ThemeStore {
  let choice = parseThemeChoice(readPreference(THEME_KEY));
  let systemDark = query?.matches ?? false;
  const listeners = new Set<Listener>();
  const notify = () => {
    for (const l of [...listeners]) l();
  };
  query?.addEventListener?.("change", (e) => {
    systemDark = e.matches;
    notify();
  });
  return {
    choice: () => choice,
    setChoice(next) {
      choice = next;
      writePreference(THEME_KEY, next);
      notify();
    },
    appearance: () => resolveAppearance(choice, systemDark),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

let pageStore: ThemeStore | undefined;
export function themeStore(): ThemeStore {
  pageStore ??= createThemeStore(
    typeof window !== "undefined" && window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null,
  );
  return pageStore;
}

// The palette of the page's appearance; redraws when the choice or the system changes.
export function usePalette(store: ThemeStore = themeStore()): Palette {
  const appearance = useSyncExternalStore(store.subscribe, store.appearance);
  return paletteFor(appearance);
}

export function useThemeChoice(store: ThemeStore = themeStore()): [ThemeChoice, (c: ThemeChoice) => void] {
  const choice = useSyncExternalStore(store.subscribe, store.choice);
  return [choice, store.setChoice];
}
