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

  it.each([
    ["pill", "Orvane recording pill"],
    ["detect", "Orvane meeting detected"],
  ] as const)("renders the %s page", (kind, title) => {
    const { container } = render(<Page kind={kind} />);
    expect(container.querySelector(`[data-page="${kind}"]`)).not.toBeNull();
    expect(screen.getByRole("heading").textContent).toBe(title);
  });

  it("starts the main page with the launch check", () => {
    const { container } = render(<Page kind="main" />);
    expect(container.querySelector('[data-page="main"]')?.getAttribute("data-state")).toBe("loading");
    expect(screen.getByText("Loading…")).not.toBeNull();
  });
});
