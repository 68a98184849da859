// The template picker of the meeting detail view: the "Enhanced notes" button and its menu of
// all templates; choosing one asks the view to apply it, the last entry opens the manager.
import { useEffect, useRef, useState } from "react";
import { WandSparkles } from "lucide-react";
import { useI18n } from "../i18n/locale";
import { useTemplateLists } from "./templateLists";
import type { BuiltinTemplate } from "./workingCopy";
import "../styles/settings.css";

export type TemplatePickerProps = { onApply: (templateId: string) => void; onManage: () => void; disabled: boolean };

export const builtinLabel = (b: BuiltinTemplate, locale: string) =>
  locale === "pt" && b.title_pt ? b.title_pt : b.title;

export function TemplatePicker({ onApply, onManage, disabled }: TemplatePickerProps) {
  const { t, locale } = useI18n();
  const { lists } = useTemplateLists();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const choose = (action: () => void) => {
    setOpen(false);
    action();
  };

  return (
    <div className="orv-tpl-picker" ref={root} data-template-picker>
      <button
        type="button"
        className="orv-tpl-pill"
        aria-label={t("templates.iconAriaLabel")}
        title={t("templates.dropdownLabel")}
        aria-disabled={disabled}
        aria-expanded={open}
        onClick={() => !disabled && setOpen((o) => !o)}
      >
        <WandSparkles size={14} />
        {t("templates.dropdownLabel")}
      </button>
      {open && (
        <div className="orv-tpl-menu" role="menu" data-template-menu>
          {lists.loading ? (
            <p className="orv-tpl-empty">…</p>
          ) : (
            <>
              {lists.builtins.length > 0 && <p className="orv-tpl-heading">{t("templates.builtIn")}</p>}
              {lists.builtins.map((b) => (
                <button key={b.id} type="button" role="menuitem" data-template-id={b.id} className="orv-tpl-menu-item" onClick={() => choose(() => onApply(b.id))}>
                  {builtinLabel(b, locale)}
                </button>
              ))}
              {lists.user.length > 0 ? (
                <p className="orv-tpl-heading">{t("templates.myTemplates")}</p>
              ) : (
                <p className="orv-tpl-empty">{t("templates.noUserTemplates")}</p>
              )}
              {lists.user.map((u) => (
                <button key={u.id} type="button" role="menuitem" data-template-id={u.id} className="orv-tpl-menu-item" onClick={() => choose(() => onApply(u.id))}>
                  {u.title}
                </button>
              ))}
            </>
          )}
          <div className="orv-tpl-menu-sep" />
          <button type="button" role="menuitem" className="orv-tpl-menu-item" data-action="manage-templates" onClick={() => choose(onManage)}>
            {t("templates.manageTemplates")}
          </button>
        </div>
      )}
    </div>
  );
}
