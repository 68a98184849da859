// The summary provider as the preferences page holds it: the backend's settings, the
// provider marked in the list, and whether the settings could be read at all. A failed read
// is kept as a failure, never shown as a choice of the default provider.
import { useCallback, useEffect, useRef, useState } from "react";
import { keptFeatureFlags, loadFeatureFlags, type FeatureFlags } from "../api";
import { invoke } from "../ipc";

export type Provider = "orvane" | "openai" | "gemini";
export type KeyProvider = Exclude<Provider, "orvane">;
export type LlmSettings = { provider?: string; keys?: Partial<Record<string, { last4?: string } | null>> };

export const isKeyProvider = (p: Provider): p is KeyProvider => p === "openai" || p === "gemini";

const asProvider = (v: unknown): Provider => (v === "openai" || v === "gemini" ? v : "orvane");

export function storedLast4(settings: LlmSettings | null, p: Provider): string | null {
  const entry = settings?.keys?.[p];
  return entry && typeof entry.last4 === "string" ? entry.last4 : null;
}

export type ProviderState = {
  flags: FeatureFlags | null; // null while loading
  settings: LlmSettings | null;
  choice: Provider;
  settled: boolean;
  loadError: string | null; // the failed read's error, until a read succeeds
  retrying: boolean;
};

export function useProviderSettings() {
  const [state, setState] = useState<ProviderState>(() => ({
    flags: keptFeatureFlags(),
    settings: null,
    choice: "orvane",
    settled: false,
    loadError: null,
    retrying: false,
  }));
  // Answers that arrive after the page has gone away are dropped.
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const readSettings = useCallback(async () => {
    try {
      const settings = await invoke<LlmSettings>("get_llm_settings");
      if (!live.current) return;
      setState((s) => ({
        ...s,
        settings,
        choice: asProvider(settings?.provider),
        settled: true,
        loadError: null,
        retrying: false,
      }));
    } catch (e) {
      console.error("get_llm_settings failed", e);
      if (!live.current) return;
      setState((s) => ({ ...s, settled: true, loadError: String(e), retrying: false }));
    }
  }, []);

  useEffect(() => {
    let active = true;
    void loadFeatureFlags().then((flags) => {
      if (!active) return;
      setState((s) => ({ ...s, flags, settled: flags.byokEnabled ? s.settled : true }));
      if (flags.byokEnabled) void readSettings();
    });
    return () => {
      active = false;
    };
  }, [readSettings]);

  const retry = useCallback(() => {
    setState((s) => ({ ...s, retrying: true }));
    void readSettings();
  }, [readSettings]);

  const applySettings = useCallback((settings: LlmSettings) => {
    if (live.current) setState((s) => ({ ...s, settings }));
  }, []);

  // Marks p at once; the backend hears of it only when it needs no new key.
  const settings = state.settings;
  const choose = useCallback(
    (p: Provider) => {
      setState((s) => ({ ...s, choice: p }));
      if (p !== "orvane" && storedLast4(settings, p) === null) return;
      invoke<LlmSettings>("set_llm_provider", { provider: p }).then(applySettings, (e) =>
        console.error("set_llm_provider failed", e),
      );
    },
    [settings, applySettings],
  );

  return { state, choose, applySettings, retry };
}
