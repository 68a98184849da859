import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Page } from "./Page";
import { pageKind } from "./pageKind";

afterEach(cleanup);

describe("page kind", () => {
  it.each([
    ["?window=pill", "pill"],
    ["?window=detect", "detect"],
    ["?window=main", "main"],
    ["?window=Pill", "main"],
    ["?window=", "main"],
    ["", "main"],
    ["?other=pill", "main"],
    ["?x=1&window=detect", "detect"],
  ])("%j shows the %s page", (search, kind) => {
    expect(pageKind(search)).toBe(kind);
  });

  it("renders the pill page with its clock and the detect page empty until an offer comes", () => {
    const pill = render(<Page kind="pill" />);
    expect(pill.container.querySelector('[data-page="pill"] [data-pill-time]')?.textContent).toBe("00:00");
    cleanup();
    const detect = render(<Page kind="detect" />);
    const page = detect.container.querySelector('[data-page="detect"]');
    expect(page).not.toBeNull();
    expect(page?.childElementCount).toBe(0);
  });

  it("starts the main page with the launch check", () => {
    const { container } = render(<Page kind="main" />);
    expect(container.querySelector('[data-page="main"]')?.getAttribute("data-state")).toBe("loading");
    expect(screen.getByText("Loading…")).not.toBeNull();
  });
});
