// The template manager: a modal that lists the built-in and the user's own templates, shows a
// built-in read-only, and creates, edits and deletes the user's. Leaving a working copy with
// unsaved typing (another row, a new template, closing) asks first.
import { useEffect, useRef, useState } from "react";
import { ArrowDown, ArrowUp, Plus, Trash2, X } from "lucide-react";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { useTemplateLists } from "./templateLists";
import { SelectChevron } from "../common/SelectChevron";
import "../styles/settings.css";
import {
  TITLE_LIMIT,
  checkCopy,
  copyOf,
  emptyCopy,
  isEdited,
  moveSection,
  saveFailureText,
  toInput,
  type BuiltinTemplate,
  type TemplateSection,
  type WorkingCopy,
} from "./workingCopy";

type Selection = null | "new" | string;

export type TemplateManagerProps = { open: boolean; onClose: () => void };

// `confirm` is the web view's standard confirmation dialog; tests pass their own.
export function TemplateManager({
  open,
  onClose,
  confirm = (text: string) => window.confirm(text),
}: TemplateManagerProps & { confirm?: (text: string) => boolean }) {
  const { t } = useI18n();
  const { lists, reload } = useTemplateLists();
  const [selection, setSelection] = useState<Selection>(null);
  const [copy, setCopy] = useState<WorkingCopy | null>(null);
  const [baseline, setBaseline] = useState<WorkingCopy | null>(null);
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Once the first load has answered: the newest own template, else the first built-in.
  const placed = useRef(false);
  useEffect(() => {
    if (placed.current || lists.loading) return;
    placed.current = true;
    if (lists.user.length > 0) {
      const first = copyOf(lists.user[0]);
      setSelection(lists.user[0].id);
      setCopy(first);
      setBaseline(first);
    } else if (lists.builtins.length > 0) {
      setSelection(lists.builtins[0].id);
    }
  }, [lists]);

  const edited = isEdited(copy, baseline);
  const mayLeave = () => !edited || confirm(t("templates.discardConfirm"));

  const close = () => {
    if (mayLeave()) onClose();
  };
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open]);

  const select = (next: Selection, working: WorkingCopy | null) => {
    if (!mayLeave()) return;
    placed.current = true;
    setSelection(next);
    setCopy(working);
    setBaseline(working);
    setError(null);
  };

  const save = async () => {
    if (copy === null || saving || deleting) return;
    const problem = checkCopy(copy);
    if (problem) {
      setError(problem);
      return;
    }
    setSaving(true);
    setError(null);
    try {
      const id = await invoke<string>("upsert_template", { template: toInput(copy) });
      // The copy stays as typed and becomes the stored template, so a second save updates it.
      const saved = { ...copy, id };
      setCopy(saved);
      setBaseline(saved);
      setSelection(id);
      void reload();
    } catch (e) {
      setError(saveFailureText(e, copy.title, t));
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (copy?.id == null || saving || deleting) return;
    if (!confirm(t("templates.deleteConfirm"))) return;
    setDeleting(true);
    setError(null);
    try {
      await invoke("delete_template", { templateId: copy.id });
      setSelection(null);
      setCopy(null);
      setBaseline(null);
      void reload();
    } catch (e) {
      setError(String(e));
    } finally {
      setDeleting(false);
    }
  };

  if (!open) return null;
  const builtin = lists.builtins.find((b) => b.id === selection) ?? null;

  return (
    <div className="orv-tpl-backdrop" data-dialog="templates" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="orv-tpl-dialog" role="dialog" aria-modal="true">
        <button type="button" className="orv-tpl-close" aria-label="Close" onClick={close}>
          <X size={16} />
        </button>
        <div className="orv-tpl-body">
          <div className="orv-tpl-list" data-template-list>
            <button
              type="button"
              className="orv-button orv-tpl-new"
              data-action="new-template"
              onClick={() => select("new", emptyCopy())}
            >
              <Plus size={14} />
              {t("templates.newTemplate")}
            </button>
            {lists.loading && lists.builtins.length + lists.user.length === 0 ? (
              <p className="orv-tpl-empty">…</p>
            ) : (
              <>
                <p className="orv-tpl-heading">{t("templates.myTemplates")}</p>
                {lists.user.length === 0 && <p className="orv-tpl-empty">{t("templates.noUserTemplates")}</p>}
                {lists.user.map((u) => (
                  <Row key={u.id} id={u.id} title={u.title} selection={selection} onClick={() => select(u.id, copyOf(u))} />
                ))}
                <p className="orv-tpl-heading">{t("templates.builtIn")}</p>
                {lists.builtins.map((b) => (
                  <Row key={b.id} id={b.id} title={b.title} selection={selection} onClick={() => select(b.id, null)} />
                ))}
              </>
            )}
          </div>
          <div className="orv-tpl-pane" data-template-pane>
            {builtin ? (
              <ReadOnly template={builtin} />
            ) : copy ? (
              <Editor copy={copy} onChange={setCopy} />
            ) : (
              <div className="orv-tpl-none">{t("templates.noSelection")}</div>
            )}
          </div>
        </div>
        {!builtin && copy && (
          <div className="orv-tpl-footer">
            {copy.id !== null && (
              <button
                type="button"
                className="orv-button orv-button-danger"
                data-action="delete-template"
                disabled={saving || deleting}
                onClick={() => void remove()}
              >
                {deleting ? "…" : t("templates.deleteTemplate")}
              </button>
            )}
            <span className="orv-tpl-footer-error" role="alert">
              {error ?? ""}
            </span>
            <button
              type="button"
              className="orv-button orv-button-brand"
              data-action="save-template"
              disabled={saving || deleting}
              onClick={() => void save()}
            >
              {saving ? "…" : t("templates.save")}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

function Row(props: { id: string; title: string; selection: Selection; onClick: () => void }) {
  return (
    <button
      type="button"
      className="orv-tpl-row"
      aria-selected={props.selection === props.id}
      data-template-row={props.id}
      title={props.title}
      onClick={props.onClick}
    >
      {props.title}
    </button>
  );
}

function ReadOnly({ template }: { template: BuiltinTemplate }) {
  const { t } = useI18n();
  return (
    <div data-template-readonly={template.id}>
      <div className="orv-tpl-readonly-head">
        <h2 className="orv-tpl-readonly-title">{template.title}</h2>
        <span className="orv-tpl-badge">{t("templates.viewOnly")}</span>
      </div>
      <p className="orv-tpl-caption">{t("templates.orvaneBuiltIn")}</p>
      {template.context && (
        <>
          <p className="orv-tpl-label">{t("templates.meetingContext")}</p>
          <p className="orv-tpl-text">{template.context}</p>
        </>
      )}
      {template.sections.length > 0 && (
        <>
          <p className="orv-tpl-label">{t("templates.sections")}</p>
          {template.sections.map((s, i) => (
            <div key={i} className="orv-tpl-section">
              <p className="orv-tpl-section-name">{s.title}</p>
              {s.instructions && <p className="orv-tpl-text">{s.instructions}</p>}
            </div>
          ))}
        </>
      )}
    </div>
  );
}

function Editor({ copy, onChange }: { copy: WorkingCopy; onChange: (c: WorkingCopy) => void }) {
  const { t } = useI18n();
  const setSection = (i: number, patch: Partial<TemplateSection>) =>
    onChange({ ...copy, sections: copy.sections.map((s, j) => (j === i ? { ...s, ...patch } : s)) });
  const last = copy.sections.length - 1;
  return (
    <div data-template-editor>
      <input
        className="orv-tpl-title-input"
        data-field="title"
        placeholder="Untitled template"
        maxLength={TITLE_LIMIT}
        value={copy.title}
        onChange={(e) => onChange({ ...copy, title: e.target.value })}
      />
      <label className="orv-tpl-label" htmlFor="orv-tpl-visibility">
        {t("templates.visibility")}
      </label>
      <div className="orv-select-wrap">
        <select id="orv-tpl-visibility" className="orv-tpl-select" disabled value="private">
          <option value="private">{t("templates.privateToMe")}</option>
        </select>
        <SelectChevron />
      </div>
      <label className="orv-tpl-label" htmlFor="orv-tpl-context">
        {t("templates.meetingContext")}
      </label>
      <textarea
        id="orv-tpl-context"
        className="orv-tpl-textarea"
        data-field="context"
        rows={4}
        placeholder={t("templates.meetingContextPlaceholder")}
        value={copy.context}
        onChange={(e) => onChange({ ...copy, context: e.target.value })}
      />
      <p className="orv-tpl-label">{t("templates.sections")}</p>
      {copy.sections.map((s, i) => (
        <div key={i} className="orv-tpl-section" data-template-section={i}>
          <div className="orv-tpl-section-head">
            <input
              className="orv-tpl-section-title"
              data-field="section-title"
              placeholder={t("templates.sectionTitle")}
              value={s.title}
              onChange={(e) => setSection(i, { title: e.target.value })}
            />
            <button
              type="button"
              className="orv-tpl-icon"
              aria-label="Move section up"
              disabled={i === 0}
              onClick={() => onChange({ ...copy, sections: moveSection(copy.sections, i, i - 1) })}
            >
              <ArrowUp size={14} />
            </button>
            <button
              type="button"
              className="orv-tpl-icon"
              aria-label="Move section down"
              disabled={i === last}
              onClick={() => onChange({ ...copy, sections: moveSection(copy.sections, i, i + 1) })}
            >
              <ArrowDown size={14} />
            </button>
            <button
              type="button"
              className="orv-tpl-icon"
              aria-label="Delete section"
              onClick={() => onChange({ ...copy, sections: copy.sections.filter((_, j) => j !== i) })}
            >
              <Trash2 size={14} />
            </button>
          </div>
          <textarea
            className="orv-tpl-textarea"
            data-field="section-instructions"
            rows={3}
            placeholder={t("templates.sectionInstructionsPlaceholder")}
            value={s.instructions}
            onChange={(e) => setSection(i, { instructions: e.target.value })}
          />
        </div>
      ))}
      <button
        type="button"
        className="orv-button"
        data-action="add-section"
        onClick={() => onChange({ ...copy, sections: [...copy.sections, { title: "", instructions: "" }] })}
      >
        {t("templates.addSection")}
      </button>
    </div>
  );
}

