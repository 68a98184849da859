// The text a command failed with, shown under the readable line that explains the failure:
// the line says what went wrong, this says why, in the command's own words.
export function ErrorDetail({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <span
      data-error-detail=""
      style={{
        display: "block",
        marginTop: 4,
        fontSize: 12,
        opacity: 0.8,
        fontFamily: "ui-monospace, SFMono-Regular, Menlo, monospace",
        overflowWrap: "anywhere",
        whiteSpace: "pre-wrap",
      }}
    >
      {text}
    </span>
  );
}
