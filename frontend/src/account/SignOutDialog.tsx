// A small modal for the sign-out: the confirmation while changes are unsent, or the
// failure with a way back; also what a sign-in as another account discarded.
import "./account.css";

type Props = {
  kind?: "sign-out" | "switch";
  text: string;
  confirmLabel: string | null; // null: only the way back is offered
  cancelLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
};

export function SignOutDialog({ kind = "sign-out", text, confirmLabel, cancelLabel, onConfirm, onCancel }: Props) {
  return (
    <div
      role="dialog"
      aria-modal="true"
      data-dialog={kind}
      className="orv-dialog"
    >
      <div className="orv-dialog-box">
        <p>{text}</p>
        <div className="orv-dialog-actions">
          <button
            type="button"
            data-action="cancel"
            onClick={onCancel}
            className="orv-dialog-cancel"
          >
            {cancelLabel}
          </button>
          {confirmLabel && (
            <button
              type="button"
              data-action="confirm"
              onClick={onConfirm}
              className="orv-dialog-confirm"
            >
              {confirmLabel}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
