// The text a command failed with, shown under the readable line that explains the failure:
// the line says what went wrong, this says why, in the command's own words.
import "./common.css";

export function ErrorDetail({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <span data-error-detail="" className="orv-error-detail">
      {text}
    </span>
  );
}
