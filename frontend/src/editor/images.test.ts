import { describe, expect, it } from "vitest";
import { ownImage } from "./extensions";

describe("images the notes show", () => {
  const page = "orvane://localhost/index.html";
  it.each([
    ["/logo.png", true],
    ["logo.png", true],
    ["orvane://localhost/pictures/a.png", true],
    ["https://example.com/a.png", false],
    ["http://127.0.0.1:9/a.png", false],
    ["data:image/png;base64,AAAA", false],
    ["orvane://elsewhere/a.png", false],
    ["", false],
    [null, false],
  ])("%s: %s", (src, shown) => expect(ownImage(src, page)).toBe(shown));
});
