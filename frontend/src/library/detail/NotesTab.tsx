// The notes tab: the user's own notes of the meeting.
import { NotesEditor } from "../../editor/NotesEditor";
import { useI18n } from "../../i18n/locale";
import type { SaveState } from "../../common/saveScheduler";
import { SaveIndicator } from "./status";

export function NotesTab({ text, onEdit, save }: { text: string; onEdit: (text: string) => void; save: SaveState }) {
  const { t } = useI18n();
  return (
    <div data-detail-pane="notes">
      <NotesEditor value={text} onChange={onEdit} placeholder={t("meetingDetail.notesPlaceholder")} minHeight={300} autoFocus />
      <SaveIndicator state={save} />
    </div>
  );
}
