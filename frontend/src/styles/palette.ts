// The two palettes of design tokens. The rows stand in the order in which the main page
// publishes them as CSS custom properties.
export type PaletteKey =
  | "bg" | "surface" | "surfaceRaised" | "border" | "borderStrong" | "text" | "textMuted"
  | "textDim" | "brand" | "brandText" | "brandWeak" | "recording" | "warning" | "buttonBg"
  | "buttonBgHover" | "buttonBorder" | "inputBg" | "inputBorder" | "errorBg" | "errorBorder"
  | "errorText" | "warningBg" | "warningBorder" | "warningText" | "cardShadow" | "modalShadow"
  | "overlayScrim" | "focusRing";

export type Palette = Record<PaletteKey, string>;

// [key, custom property, dark, light]
export const TOKENS: ReadonlyArray<readonly [PaletteKey, string, string, string]> = [
  ["bg", "--bg", "#1a1614", "#f5f5f5"],
  ["surface", "--surface", "#221d1a", "#ffffff"],
  ["surfaceRaised", "--surface-raised", "#2a2522", "#ffffff"],
  ["border", "--border", "#2f2825", "#e5e7eb"],
  ["borderStrong", "--border-strong", "#3f3833", "#d1d5db"],
  ["text", "--text", "#ede9e6", "#111827"],
  ["textMuted", "--text-muted", "#8c8580", "#6b7280"],
  ["textDim", "--text-dim", "#5e5854", "#9ca3af"],
  ["brand", "--brand", "#ec4899", "#ec4899"],
  ["brandText", "--brand-text", "#fbcfe8", "#831843"],
  ["brandWeak", "--brand-weak", "#3a1a2a", "#fce7f3"],
  ["recording", "--recording", "#ef4444", "#ef4444"],
  ["warning", "--warning", "#f59e0b", "#f59e0b"],
  ["buttonBg", "--button-bg", "#241f1c", "#ffffff"],
  ["buttonBgHover", "--button-bg-hover", "#2c2622", "#f9fafb"],
  ["buttonBorder", "--button-border", "#383230", "#d1d5db"],
  ["inputBg", "--input-bg", "#16120f", "#ffffff"],
  ["inputBorder", "--input-border", "#2f2825", "#d1d5db"],
  ["errorBg", "--error-bg", "#3a1a1a", "#fef2f2"],
  ["errorBorder", "--error-border", "#5a2424", "#fecaca"],
  ["errorText", "--error-text", "#fca5a5", "#b91c1c"],
  ["warningBg", "--warning-bg", "#3a2a14", "#fefce8"],
  ["warningBorder", "--warning-border", "#5a4424", "#fde68a"],
  ["warningText", "--warning-text", "#fcd34d", "#92400e"],
  ["cardShadow", "--card-shadow", "0 24px 64px rgba(0, 0, 0, 0.4)", "0 8px 24px rgba(0, 0, 0, 0.06)"],
  [
    "modalShadow",
    "--modal-shadow",
    "0 32px 80px rgba(0, 0, 0, 0.6)",
    "0 20px 25px -5px rgba(0, 0, 0, 0.1), 0 8px 10px -6px rgba(0, 0, 0, 0.08)",
  ],
  ["overlayScrim", "--overlay-scrim", "rgba(0, 0, 0, 0.65)", "rgba(17, 24, 39, 0.5)"],
  // The keyboard focus ring, drawn just outside a control: over 3:1 against every surface.
  ["focusRing", "--focus-ring", "#f472b6", "#db2777"],
];

const build = (column: 2 | 3): Palette =>
  Object.fromEntries(TOKENS.map((row) => [row[0], row[column]])) as Palette;

export const darkPalette: Palette = build(2);
export const lightPalette: Palette = build(3);

// Writes every token of `palette` onto `root`'s own style, in table order.
export function publishPalette(palette: Palette, root: HTMLElement = document.documentElement): void {
  for (const [key, property] of TOKENS) root.style.setProperty(property, palette[key]);
}
