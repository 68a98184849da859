import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { Page } from "./Page";
import { pageKind, type PageKind } from "./pageKind";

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

  // The small windows' pages are chunks of their own and appear once that has loaded;
  // loaded here first, so that rendering does not wait on how fast the test runner
  // compiles them.
  beforeAll(async () => {
    await Promise.all([import("./recording/PillPage"), import("./recording/DetectPage")]);
  });
  const renderPage = async (kind: PageKind) => {
    let view: ReturnType<typeof render> | undefined;
    await act(async () => {
      view = render(<Page kind={kind} />);
    });
    return view!;
  };

  it("renders the pill page with its clock and the detect page empty until an offer comes", async () => {
    const pill = await renderPage("pill");
    expect(pill.container.querySelector('[data-page="pill"] [data-pill-time]')?.textContent).toBe("00:00");
    cleanup();
    const detect = await renderPage("detect");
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
