// The "apply a note template" menu of the meeting detail view.
import { ChevronDown, FileText, Settings2 } from "lucide-react";
import { useEffect, useState, type CSSProperties } from "react";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { usePalette } from "../styles/theme";

type BuiltinTemplate = { id: string; title: string; title_pt?: string | null };
type NoteTemplate = { id: string; title: string };

export type TemplatePickerProps = { onApply: (templateId: string) => void; onManage: () => void; disabled: boolean };

export function TemplatePicker({ onApply, onManage, disabled }: TemplatePickerProps) {
  const { t, locale } = useI18n();
  const palette = usePalette();
  const [open, setOpen] = useState(false);
  const [builtins, setBuiltins] = useState<BuiltinTemplate[]>([]);
  const [mine, setMine] = useState<NoteTemplate[]>([]);

  // Read once per picker; the view builds a new picker when the templates may have changed.
  useEffect(() => {
    let live = true;
    Promise.all([invoke<BuiltinTemplate[]>("get_builtin_templates"), invoke<NoteTemplate[]>("list_templates")]).then(
      ([b, m]) => {
        if (!live) return;
        setBuiltins(b);
        setMine(m);
      },
      (e) => console.error("templates", e),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!open) return;
    const close = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    window.addEventListener("keydown", close);
    return () => window.removeEventListener("keydown", close);
  }, [open]);

  const entry: CSSProperties = {
    display: "flex",
    alignItems: "center",
    gap: 8,
    width: "100%",
    padding: "7px 12px",
    border: "none",
    background: "transparent",
    color: palette.text,
    fontSize: 13,
    textAlign: "left",
    cursor: "pointer",
  };
  const heading: CSSProperties = { padding: "8px 12px 4px", fontSize: 11, fontWeight: 600, color: palette.textMuted, textTransform: "uppercase" };
  const pick = (id: string) => {
    setOpen(false);
    onApply(id);
  };

  return (
    <div style={{ position: "relative" }}>
      <button
        type="button"
        data-template-picker
        aria-label={t("templates.iconAriaLabel")}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
        style={{
          display: "inline-flex",
          alignItems: "center",
          gap: 6,
          height: 32,
          padding: "0 14px",
          borderRadius: 999,
          border: "none",
          background: palette.brand,
          color: "#fff",
          fontSize: 12,
          fontWeight: 600,
          cursor: disabled ? "default" : "pointer",
          opacity: disabled ? 0.6 : 1,
        }}
      >
        <FileText size={14} />
        {t("templates.dropdownLabel")}
        <ChevronDown size={14} />
      </button>
      {open && (
        <>
          <div style={{ position: "fixed", inset: 0, zIndex: 10 }} onClick={() => setOpen(false)} />
          <div
            role="menu"
            data-template-menu
            style={{
              position: "absolute",
              right: 0,
              top: 36,
              zIndex: 11,
              minWidth: 240,
              maxHeight: "min(60vh, 400px)",
              overflowY: "auto",
              background: palette.surfaceRaised,
              border: `1px solid ${palette.border}`,
              borderRadius: 10,
              boxShadow: palette.modalShadow,
              padding: "4px 0",
            }}
          >
            <div style={heading}>{t("templates.builtIn")}</div>
            {builtins.map((b) => (
              <button key={b.id} type="button" role="menuitem" data-template-id={b.id} style={entry} onClick={() => pick(b.id)}>
                {locale === "pt" && b.title_pt ? b.title_pt : b.title}
              </button>
            ))}
            <div style={heading}>{t("templates.myTemplates")}</div>
            {mine.length === 0 ? (
              <div style={{ ...entry, color: palette.textMuted, cursor: "default" }}>{t("templates.noUserTemplates")}</div>
            ) : (
              mine.map((m) => (
                <button key={m.id} type="button" role="menuitem" data-template-id={m.id} style={entry} onClick={() => pick(m.id)}>
                  {m.title}
                </button>
              ))
            )}
            <div style={{ borderTop: `1px solid ${palette.border}`, margin: "4px 0" }} />
            <button
              type="button"
              role="menuitem"
              style={{ ...entry, color: palette.textMuted }}
              onClick={() => {
                setOpen(false);
                onManage();
              }}
            >
              <Settings2 size={14} />
              {t("templates.manageTemplates")}
            </button>
          </div>
        </>
      )}
    </div>
  );
}
