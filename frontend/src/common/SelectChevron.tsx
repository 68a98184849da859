// The chevron drawn over the right end of a drop-down whose native look is turned off
// (styles/settings.css places it: .orv-select-wrap, .orv-select-chevron).
export function SelectChevron() {
  return (
    <svg className="orv-select-chevron" width={12} height={8} viewBox="0 0 12 8" aria-hidden="true">
      <path d="M1.5 1.75 6 6.25l4.5-4.5" fill="none" stroke="currentColor" strokeWidth={1.75} strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
