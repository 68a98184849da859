import { describe, expect, it } from "vitest";
import { darkPalette, lightPalette, publishPalette, TOKENS } from "./palette";
import { followReducedMotion } from "./motion";
import { createThemeStore, parseThemeChoice, resolveAppearance } from "./theme";


// A media query list that starts at `matches`; `change` reports a change of the system.
function mediaQuery(matches: boolean) {
  let listener: ((e: { matches: boolean }) => void) | undefined;
  const query = {
    matches,
    addEventListener: (_: string, f: (e: { matches: boolean }) => void) => (listener = f),
  } as unknown as MediaQueryList;
  return { query, change: (e: { matches: boolean }) => listener?.(e) };
}

describe("palettes", () => {
  it("publish 28 custom properties in table order", () => {
    const root = document.createElement("div");
    publishPalette(darkPalette, root);
    expect(TOKENS).toHaveLength(28);
    expect(root.style.getPropertyValue("--bg")).toBe("#1a1614");
    expect(root.style.getPropertyValue("--overlay-scrim")).toBe("rgba(0, 0, 0, 0.65)");
    expect(Array.from(root.style).slice(0, 3)).toEqual(["--bg", "--surface", "--surface-raised"]);
    publishPalette(lightPalette, root);
    expect(root.style.getPropertyValue("--text")).toBe("#111827");
  });
});

describe("theme", () => {
  it.each([
    ["light", true, "light"],
    ["dark", false, "dark"],
    ["system", true, "dark"],
    ["system", false, "light"],
  ] as const)("%s with system dark %s is %s", (choice, dark, appearance) =>
    expect(resolveAppearance(choice, dark)).toBe(appearance),
  );

  it.each([
    ["dark", "dark"],
    ["blue", "system"],
    [null, "system"],
  ])("stored %s reads as %s", (stored, choice) => expect(parseThemeChoice(stored)).toBe(choice));

  it("follows a change of the system scheme while the choice is system", () => {
    const { query, change: onChange } = mediaQuery(false);
    localStorage.removeItem("orvane.theme");
    const store = createThemeStore(query);
    let notified = 0;
    store.subscribe(() => notified++);
    expect(store.appearance()).toBe("light");
    onChange({ matches: true });
    expect([store.appearance(), notified]).toEqual(["dark", 1]);
    store.setChoice("light");
    expect([store.appearance(), localStorage.getItem("orvane.theme")]).toEqual(["light", "light"]);
  });
});

describe("reduced motion", () => {
  it("marks the root while the system asks for it, and follows changes", () => {
    const { query, change: onChange } = mediaQuery(true);
    const root = document.createElement("div");
    followReducedMotion(query, root);
    expect(root.hasAttribute("data-reduced-motion")).toBe(true);
    onChange({ matches: false });
    expect(root.hasAttribute("data-reduced-motion")).toBe(false);
    onChange({ matches: true });
    expect(root.hasAttribute("data-reduced-motion")).toBe(true);
    // No media queries at all: motion stays on.
    const bare = document.createElement("div");
    followReducedMotion(null, bare);
    expect(bare.hasAttribute("data-reduced-motion")).toBe(false);
  });
});
