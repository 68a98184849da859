// The key panel of a bring-your-own-key provider: the stored key's last four characters with
// Replace and Remove, or a masked field to save a new key. The page mounts it afresh whenever
// the provider or its stored key changes, so editing, the typed text and the error start over.
import { useRef, useState } from "react";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import type { KeyProvider, LlmSettings } from "./providerSettings";
import "../styles/settings.css";

const PLACEHOLDER: Record<KeyProvider, string> = { openai: "sk-...", gemini: "AIza..." };

export function keyErrorText(error: unknown): "settings.preferences.invalidKey" | "settings.preferences.keySaveFailed" {
  return String(error).includes("invalid_key_format")
    ? "settings.preferences.invalidKey"
    : "settings.preferences.keySaveFailed";
}

export function KeyPanel(props: {
  provider: KeyProvider;
  last4: string | null;
  onSettings: (settings: LlmSettings) => void;
}) {
  const { t } = useI18n();
  const { provider, last4 } = props;
  const [text, setText] = useState("");
  const [editing, setEditing] = useState(last4 === null);
  const [busy, setBusyState] = useState(false);
  // The flag is read by the handlers too, so a second Enter before the redraw sends nothing.
  const busyRef = useRef(false);
  const setBusy = (b: boolean) => {
    busyRef.current = b;
    setBusyState(b);
  };
  const [error, setError] = useState<string | null>(null);

  const save = async () => {
    if (busyRef.current || text.trim() === "") return;
    setBusy(true);
    setError(null);
    try {
      // The key goes as typed: blanks inside a pasted key are the provider's business.
      await invoke("save_llm_key", { provider, key: text });
      const settings = await invoke<LlmSettings>("set_llm_provider", { provider });
      setText("");
      props.onSettings(settings);
    } catch (e) {
      setError(t(keyErrorText(e)));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    if (busyRef.current) return;
    setBusy(true);
    try {
      props.onSettings(await invoke<LlmSettings>("remove_llm_key", { provider }));
    } catch {
      setError(t("settings.preferences.keySaveFailed"));
    } finally {
      setBusy(false);
    }
  };

  const label = t(provider === "openai" ? "settings.preferences.openaiKeyLabel" : "settings.preferences.geminiKeyLabel");
  return (
    <div className="orv-card orv-key-panel" data-key-panel={provider}>
      <label className="orv-key-label" htmlFor="orv-key-input">
        {label}
      </label>
      {!editing && last4 !== null ? (
        <div className="orv-key-row">
          <span className="orv-key-saved" data-key-saved>
            {t("settings.preferences.keySaved", { last4 })}
          </span>
          <button type="button" className="orv-button" disabled={busy} onClick={() => setEditing(true)}>
            {t("settings.preferences.replaceKey")}
          </button>
          <button type="button" className="orv-button orv-button-danger" disabled={busy} onClick={() => void remove()}>
            {t("settings.preferences.removeKey")}
          </button>
        </div>
      ) : (
        <div className="orv-key-row">
          <input
            id="orv-key-input"
            className="orv-input"
            type="password"
            autoComplete="off"
            spellCheck={false}
            placeholder={PLACEHOLDER[provider]}
            autoFocus={last4 !== null}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void save();
            }}
          />
          <button type="button" className="orv-button orv-button-brand" disabled={busy} onClick={() => void save()}>
            {t("common.save")}
          </button>
        </div>
      )}
      {error && (
        <p className="orv-error-line" role="alert">
          {error}
        </p>
      )}
      <p className="orv-dim-line">{t("settings.preferences.byokKeyHint")}</p>
    </div>
  );
}
