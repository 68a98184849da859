// A small modal for the sign-out: the confirmation while changes are unsent, or the
// failure with a way back.
import { usePalette } from "../styles/theme";

type Props = {
  text: string;
  confirmLabel: string | null; // null: only the way back is offered
  cancelLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
};

export function SignOutDialog({ text, confirmLabel, cancelLabel, onConfirm, onCancel }: Props) {
  const p = usePalette();
  return (
    <div
      role="dialog"
      aria-modal="true"
      data-dialog="sign-out"
      style={{
        position: "fixed",
        inset: 0,
        background: p.overlayScrim,
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        zIndex: 2000,
      }}
    >
      <div
        style={{
          maxWidth: 380,
          background: p.surfaceRaised,
          color: p.text,
          border: `1px solid ${p.border}`,
          borderRadius: 14,
          boxShadow: p.modalShadow,
          padding: 24,
        }}
      >
        <p style={{ margin: "0 0 20px", overflowWrap: "anywhere" }}>{text}</p>
        <div style={{ display: "flex", justifyContent: "flex-end", gap: 8 }}>
          <button
            type="button"
            data-action="cancel"
            onClick={onCancel}
            style={{ background: p.buttonBg, color: p.text, border: `1px solid ${p.buttonBorder}` }}
          >
            {cancelLabel}
          </button>
          {confirmLabel && (
            <button
              type="button"
              data-action="confirm"
              onClick={onConfirm}
              style={{ background: p.recording, color: "#ffffff", border: "none" }}
            >
              {confirmLabel}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
