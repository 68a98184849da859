// The recording pill's numbers: its clock from the timing the recording view sends, and
// the level ring, which jumps up at once and decays by 15 % per render.
export type PillTiming = { startedAt: number; pausedMs: number; pausedAt: number | null };

export function pillElapsedMs(t: PillTiming, now: number): number {
  return (t.pausedAt ?? now) - t.startedAt - t.pausedMs;
}

export function nextRingValue(previous: number, sys: number, mic: number, paused: boolean): number {
  const target = paused ? 0 : Math.min(1, 5 * Math.max(sys, mic));
  return target > previous ? target : previous * 0.85;
}

export const ringLook = (value: number) => ({ opacity: 0.25 + 0.75 * value, scale: 1 + 0.35 * value });
