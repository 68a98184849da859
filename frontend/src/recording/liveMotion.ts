// The live screen's motion: the pulsing dot, the level bars of the tracks that hear sound
// and the elapsed clock, all drawn by one timer. A style animation makes the web engine
// draw a frame at the display's rate for as long as it runs, and separate animations draw
// at separate moments; here every change of a tick lands in one frame, ten a second.
// A bar keeps its box and shows its height through a clip: a changing height would lay
// the whole screen out again, the notes editor with it, on every frame.

import { reducedMotionOn } from "../styles/motion";

export const MOTION_FRAME_MS = 100;

// The box of every level bar: the tallest height of the keyframes.
export const BAR_BOX = 20;

type Keyframe = readonly [offset: number, value: number];

// The level bars' heights in pixels, each row a bar's rest height, its cycle, its delay
// after the track turns active and its keyframes (offsets of the cycle, heights).
export const BARS: ReadonlyArray<{ rest: number; cycle: number; delay: number; frames: readonly Keyframe[] }> = [
  { rest: 4, cycle: 600, delay: 0, frames: [[0, 4], [0.5, 14], [1, 4]] },
  { rest: 10, cycle: 680, delay: 80, frames: [[0, 10], [0.33, 4], [0.66, 18], [1, 10]] },
  { rest: 14, cycle: 760, delay: 40, frames: [[0, 16], [0.4, 6], [0.8, 20], [1, 16]] },
  { rest: 8, cycle: 840, delay: 120, frames: [[0, 8], [0.25, 20], [0.75, 4], [1, 8]] },
  { rest: 12, cycle: 920, delay: 20, frames: [[0, 12], [0.5, 4], [1, 12]] },
  { rest: 6, cycle: 1000, delay: 100, frames: [[0, 10], [0.33, 4], [0.66, 18], [1, 10]] },
];

const PULSE_CYCLE_MS = 1400;
const PULSE_FRAMES = { opacity: [[0, 1], [0.5, 0.45], [1, 1]], scale: [[0, 1], [0.5, 0.92], [1, 1]] } as const;

// ease-in-out, cubic-bezier(0.42, 0, 0.58, 1): the curve's x solved for t by bisection.
export function easeInOut(x: number): number {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const bezier = (t: number, a: number, b: number) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 20; i++) {
    const mid = (lo + hi) / 2;
    if (bezier(mid, 0.42, 0.58) < x) lo = mid;
    else hi = mid;
  }
  return bezier((lo + hi) / 2, 0, 1);
}

// The value of `frames` at `progress` (0..1 of a cycle), eased within each interval.
function sample(frames: readonly Keyframe[], progress: number): number {
  for (let i = 1; i < frames.length; i++) {
    const [end, to] = frames[i];
    if (progress > end) continue;
    const [start, from] = frames[i - 1];
    return from + (to - from) * easeInOut((progress - start) / (end - start));
  }
  return frames[frames.length - 1][1];
}

// Bar `bar`'s height `ms` after its track turned active.
export function barHeight(bar: number, ms: number): number {
  const b = BARS[bar];
  if (ms < b.delay) return b.rest;
  return sample(b.frames, ((ms - b.delay) % b.cycle) / b.cycle);
}

// The dot's look `ms` after the motion started.
export function pulseLook(ms: number): { opacity: number; scale: number } {
  const progress = (ms % PULSE_CYCLE_MS) / PULSE_CYCLE_MS;
  return { opacity: sample(PULSE_FRAMES.opacity, progress), scale: sample(PULSE_FRAMES.scale, progress) };
}

// A style property written only when it changes, so that a still tick draws nothing.
function put(el: HTMLElement, property: "clipPath" | "opacity" | "transform" | "width", value: string): void {
  if (el.style[property] !== value) el.style[property] = value;
}

// The dot's opacity while it moves. At exactly 1 the dot loses its own drawing layer and
// below 1 it gains it again; either change lays the whole header row out, which the web
// engine answers by repainting the window from the row down, twice a cycle. 0.99 looks
// the same and keeps the layer.
export const MAX_MOVING_OPACITY = 0.99;
export const movingOpacity = (opacity: number) => Math.min(MAX_MOVING_OPACITY, Math.round(opacity * 100) / 100);

// Writes the clock's text; its box (the parent, out of whose flow the text sits) is as
// wide as the text in the clock's monospace digits, so it changes size only when the text
// gains a digit.
function showClock(shown: HTMLElement, text: string): void {
  if (shown.textContent === text) return;
  shown.textContent = text;
  if (shown.parentElement?.hasAttribute("data-elapsed-box")) put(shown.parentElement, "width", `${text.length}ch`);
}

// The clip that shows `height` pixels of a bar's box, centred, with the bar's round ends.
export const barClip = (height: number) => `inset(${Math.round((BAR_BOX - height) * 5) / 10}px 0px round 1px)`;

// Draws the motion of the live screen under `root`: the element marked data-live-dot, the
// data-level-bar elements inside each data-level-track that is data-active, and the clock
// text of data-elapsed. `moving` false (a pause) writes the clock once and stops there.
// Reduced motion keeps the dot and the bars at rest and only the clock ticks. Returns the
// stop, which leaves the dot and the bars at rest.
export function startLiveMotion(root: HTMLElement, clock: () => string, moving: boolean): () => void {
  const started = Date.now();
  const activeSince = new Map<Element, number>();
  const elapsed = () => root.querySelector<HTMLElement>("[data-elapsed]");

  const rest = () => {
    const dot = root.querySelector<HTMLElement>("[data-live-dot]");
    if (dot) {
      put(dot, "opacity", "");
      put(dot, "transform", "");
    }
    root.querySelectorAll<HTMLElement>("[data-level-bar]").forEach((el, i) => put(el, "clipPath", barClip(BARS[i % BARS.length].rest)));
  };

  const tick = () => {
    const now = Date.now();
    const text = clock();
    const shown = elapsed();
    if (shown) showClock(shown, text);
    if (reducedMotionOn()) {
      activeSince.clear();
      rest();
      return;
    }
    const dot = root.querySelector<HTMLElement>("[data-live-dot]");
    if (dot) {
      const look = pulseLook(now - started);
      put(dot, "opacity", String(movingOpacity(look.opacity)));
      put(dot, "transform", `scale(${Math.round(look.scale * 1000) / 1000})`);
    }
    root.querySelectorAll<HTMLElement>("[data-level-track]").forEach((track) => {
      const active = track.dataset.active === "true";
      if (!active) activeSince.delete(track);
      else if (!activeSince.has(track)) activeSince.set(track, now);
      const since = activeSince.get(track);
      track.querySelectorAll<HTMLElement>("[data-level-bar]").forEach((bar, i) => {
        put(bar, "clipPath", barClip(since === undefined ? BARS[i].rest : barHeight(i, now - since)));
      });
    });
  };

  tick();
  if (!moving) {
    rest();
    return () => {};
  }
  const timer = setInterval(tick, MOTION_FRAME_MS);
  return () => {
    clearInterval(timer);
    const shown = elapsed();
    if (shown) showClock(shown, clock());
    rest();
  };
}
