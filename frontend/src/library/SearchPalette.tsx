// The search palette over the main shell (Ctrl+K).
export function SearchPalette(_props: { onClose: () => void; onSelect: (meetingId: string) => void }) {
  return <div data-search-palette="" />;
}
