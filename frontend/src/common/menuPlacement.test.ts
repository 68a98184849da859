import { describe, expect, it } from "vitest";
import { placementFor } from "./menuPlacement";

describe("menu placement", () => {
  const area = { top: 0, bottom: 540 };
  it.each([
    ["room below", { top: 100, bottom: 152 }, 200, "down"],
    ["no room below, more above", { top: 470, bottom: 522 }, 200, "up"],
    ["just fits below", { top: 288, bottom: 340 }, 200, "down"],
    ["no room either way, more below", { top: 100, bottom: 152 }, 500, "down"],
    ["no room either way, more above", { top: 380, bottom: 432 }, 500, "up"],
  ] as const)("%s", (_, anchor, height, want) => expect(placementFor(anchor, height, area)).toBe(want));
});
