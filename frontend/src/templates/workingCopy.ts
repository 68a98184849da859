// The template records the pages read, and the working copy the manager edits: made from a
// stored template, checked and turned into what `upsert_template` takes, and compared with
// its starting point to know whether leaving it would lose typing.
import { hasControlCharacter } from "../common/controlCharacter";

export type TemplateSection = { title: string; instructions: string; title_pt?: string | null; [other: string]: unknown };

export type BuiltinTemplate = {
  id: string;
  title: string;
  title_pt?: string | null;
  context?: string | null;
  sections: TemplateSection[];
  is_builtin: true;
};

export type NoteTemplate = {
  id: string;
  title: string;
  context: string | null;
  sections: TemplateSection[];
  visibility?: string;
  is_builtin?: false;
  client_updated_at?: number;
};

export type WorkingCopy = {
  id: string | null; // null until the first save
  title: string;
  context: string;
  sections: TemplateSection[];
};

export type TemplateInput = {
  id: string | null;
  title: string;
  context: string | null;
  sections: { title: string; instructions: string }[];
  visibility: "private";
};

export const TITLE_LIMIT = 200;
export const TITLE_LENGTH_ERROR = "Title must be 1–200 characters.";
export const SECTION_TITLE_ERROR = "All sections must have a title.";

// The text of a failed save. The native side refuses a title of the wrong length or with a
// control character inside under one code: the text says which; other failures show as
// they came.
export function saveFailureText(error: unknown, title: string, t: (key: string) => string): string {
  if (error !== "title_length_invalid") return String(error);
  return hasControlCharacter(title) ? t("templates.titleControl") : TITLE_LENGTH_ERROR;
}

export const emptyCopy = (): WorkingCopy => ({ id: null, title: "", context: "", sections: [] });

// Each section keeps whatever else it carried; only title and instructions are ever sent.
export const copyOf = (t: NoteTemplate): WorkingCopy => ({
  id: t.id,
  title: t.title,
  context: t.context ?? "",
  sections: t.sections.map((s) => ({ ...s })),
});

// The check before a save; null when the copy may be sent. Lengths count as the page
// counts text (a character outside the basic plane counts twice), as the field's limit does.
export function checkCopy(copy: WorkingCopy): string | null {
  const title = copy.title.trim();
  if (title.length < 1 || title.length > TITLE_LIMIT) return TITLE_LENGTH_ERROR;
  if (copy.sections.some((s) => s.title.trim() === "")) return SECTION_TITLE_ERROR;
  return null;
}

export function toInput(copy: WorkingCopy): TemplateInput {
  const context = copy.context.trim();
  return {
    id: copy.id,
    title: copy.title.trim(),
    context: context === "" ? null : context,
    sections: copy.sections.map((s) => ({ title: s.title.trim(), instructions: s.instructions.trim() })),
    visibility: "private",
  };
}

// Whether `copy` holds typing that `baseline` (the copy as it was selected or last saved)
// does not: the fields a user can change, in order.
export function isEdited(copy: WorkingCopy | null, baseline: WorkingCopy | null): boolean {
  if (copy === null || baseline === null) return false;
  if (copy.title !== baseline.title || copy.context !== baseline.context) return true;
  if (copy.sections.length !== baseline.sections.length) return true;
  return copy.sections.some(
    (s, i) => s.title !== baseline.sections[i].title || s.instructions !== baseline.sections[i].instructions,
  );
}

export const moveSection = (sections: TemplateSection[], from: number, to: number): TemplateSection[] => {
  if (to < 0 || to >= sections.length) return sections;
  const next = [...sections];
  [next[from], next[to]] = [next[to], next[from]];
  return next;
};
