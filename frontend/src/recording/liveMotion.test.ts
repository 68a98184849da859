import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BARS, MAX_MOVING_OPACITY, MOTION_FRAME_MS, barClip, barHeight, easeInOut, pulseLook, startLiveMotion } from "./liveMotion";

describe("live motion frames", () => {
  it("eases in and out like cubic-bezier(0.42, 0, 0.58, 1)", () => {
    const cases: Array<[number, number]> = [
      [0, 0],
      [0.25, 0.129],
      [0.5, 0.5],
      [0.75, 0.871],
      [1, 1],
    ];
    for (const [x, y] of cases) expect(easeInOut(x)).toBeCloseTo(y, 2);
  });

  it("gives each bar its rest height during its delay and its keyframes after", () => {
    const cases: Array<[bar: number, ms: number, height: number]> = [
      [0, 0, 4],
      [0, 300, 14], // half of bar1's 600 ms cycle
      [0, 600, 4],
      [0, 900, 14], // the cycle repeats
      [1, 79, 10], // still in its 80 ms delay: the rest height
      [2, 20, 14], // rest 14 before the delay, the keyframes start at 16
      [2, 40, 16],
      [2, 40 + 0.8 * 760, 20],
      [3, 120 + 0.75 * 840, 4],
      [5, 100 + 0.66 * 1000, 18],
    ];
    for (const [bar, ms, height] of cases) expect(barHeight(bar, ms), `bar ${bar} at ${ms} ms`).toBeCloseTo(height, 5);
  });

  it("pulses the dot from full to 0.45 and 0.92 and back every 1.4 s", () => {
    expect(pulseLook(0)).toEqual({ opacity: 1, scale: 1 });
    expect(pulseLook(700).opacity).toBeCloseTo(0.45, 5);
    expect(pulseLook(700).scale).toBeCloseTo(0.92, 5);
    expect(pulseLook(1400)).toEqual({ opacity: 1, scale: 1 });
    expect(pulseLook(350).opacity).toBeCloseTo(1 - 0.55 * easeInOut(0.5), 5);
  });
});

describe("live motion driver", () => {
  let root: HTMLElement;
  let seconds: number;
  const clock = () => `00:0${seconds}`;
  const bars = (track: string) =>
    [...root.querySelectorAll<HTMLElement>(`[data-level-track=${track}] [data-level-bar]`)].map((b) => b.style.clipPath);
  const rest = BARS.map((b) => barClip(b.rest));
  const dot = () => root.querySelector<HTMLElement>("[data-live-dot]")!;
  const elapsed = () => root.querySelector("[data-elapsed]")!.textContent;
  const mutationsDuring = async (ms: number) => {
    const seen: MutationRecord[] = [];
    const observer = new MutationObserver((m) => seen.push(...m));
    observer.observe(root, { subtree: true, attributes: true, childList: true, characterData: true });
    vi.advanceTimersByTime(ms);
    await Promise.resolve();
    seen.push(...observer.takeRecords());
    observer.disconnect();
    return seen.length;
  };

  beforeEach(() => {
    vi.useFakeTimers({ now: 0 });
    seconds = 0;
    root = document.createElement("div");
    const track = (name: string, active: boolean) =>
      `<span data-level-track="${name}" data-active="${active}">${BARS.map((b) => `<span data-level-bar style="height:20px;clip-path:${barClip(b.rest)}"></span>`).join("")}</span>`;
    root.innerHTML = `<span data-live-dot></span>${track("system", false)}${track("mic", true)}<span data-elapsed></span>`;
    document.body.append(root);
  });
  afterEach(() => {
    root.remove();
    document.documentElement.removeAttribute("data-reduced-motion");
    vi.useRealTimers();
  });

  it("moves the dot and the active track's bars, keeps the silent track at rest, and ticks the clock", () => {
    const stop = startLiveMotion(root, clock, true);
    expect(elapsed()).toBe("00:00");
    vi.advanceTimersByTime(300);
    expect(bars("system")).toEqual(rest);
    expect(bars("mic")[0]).toBe("inset(3px 0px round 1px)"); // bar1 at 14 px, 300 ms after the track turned active
    expect(dot().style.opacity).toBe(String(Math.round(pulseLook(300).opacity * 100) / 100));
    seconds = 1;
    vi.advanceTimersByTime(MOTION_FRAME_MS);
    expect(elapsed()).toBe("00:01");

    // A track that turns active starts its bars from their own beginning.
    root.querySelector<HTMLElement>("[data-level-track=system]")!.dataset.active = "true";
    vi.advanceTimersByTime(MOTION_FRAME_MS);
    expect(bars("system")[1]).toBe(barClip(10)); // still within bar2's 80 ms delay at the first tick
    root.querySelector<HTMLElement>("[data-level-track=mic]")!.dataset.active = "false";
    vi.advanceTimersByTime(MOTION_FRAME_MS);
    expect(bars("mic")).toEqual(rest);

    seconds = 2;
    stop();
    expect(elapsed()).toBe("00:02");
    expect(bars("system")).toEqual(rest);
    expect([dot().style.opacity, dot().style.transform]).toEqual(["", ""]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("when paused writes the clock once and runs no timer", async () => {
    seconds = 3;
    startLiveMotion(root, clock, false);
    expect(elapsed()).toBe("00:03");
    expect(bars("mic")).toEqual(rest);
    expect(vi.getTimerCount()).toBe(0);
    expect(await mutationsDuring(2000)).toBe(0);
  });

  // Reaching full opacity, or a clock box that follows its text, would lay the header out
  // again, which the web engine answers by repainting the window below it.
  it("keeps the moving dot under full opacity and sizes the clock's box only when the text gains a digit", () => {
    const box = document.createElement("span");
    box.dataset.elapsedBox = "";
    box.style.width = "5ch";
    box.append(root.querySelector("[data-elapsed]")!);
    root.append(box);
    let text = "59:59";
    const stop = startLiveMotion(root, () => text, true);
    const seen = new Set<string>();
    for (let ms = 0; ms <= 1400; ms += MOTION_FRAME_MS) {
      seen.add(dot().style.opacity);
      vi.advanceTimersByTime(MOTION_FRAME_MS);
    }
    const opacities = [...seen].map(Number);
    expect(Math.max(...opacities)).toBe(MAX_MOVING_OPACITY);
    expect(Math.min(...opacities)).toBeLessThan(0.5);
    expect(box.style.width).toBe("5ch");
    text = "1:00:00";
    vi.advanceTimersByTime(MOTION_FRAME_MS);
    expect([elapsed(), box.style.width]).toEqual(["1:00:00", "7ch"]);
    stop();
    expect(dot().style.opacity).toBe("");
  });

  it("under reduced motion keeps the dot and bars still and changes the page only when the clock does", async () => {
    document.documentElement.dataset.reducedMotion = "";
    const stop = startLiveMotion(root, clock, true);
    expect(await mutationsDuring(900)).toBe(0);
    expect(bars("mic")).toEqual(rest);
    expect(dot().style.opacity).toBe("");
    seconds = 1;
    expect(await mutationsDuring(MOTION_FRAME_MS)).toBeGreaterThan(0);
    expect(elapsed()).toBe("00:01");
    stop();
  });
});
