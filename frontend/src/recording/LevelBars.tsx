// The live screen's level bars: one group of six per track, so that a silent system audio
// shows beside a speaking microphone. A group moves while its track's level is above the
// native inactivity threshold; the motion is a style animation, not a redraw per level.
import { Mic, Volume2 } from "lucide-react";
import type { Palette } from "../styles/palette";

export const LEVEL_THRESHOLD = 0.01;

const BARS: ReadonlyArray<{ frames: string; delay: number; rest: number }> = [
  { frames: "bar1", delay: 0, rest: 4 },
  { frames: "bar2", delay: 80, rest: 10 },
  { frames: "bar3", delay: 40, rest: 14 },
  { frames: "bar4", delay: 120, rest: 8 },
  { frames: "bar5", delay: 20, rest: 12 },
  { frames: "bar2", delay: 100, rest: 6 },
];

export function isActive(level: number, modelReady: boolean): boolean {
  return modelReady && level > LEVEL_THRESHOLD;
}

function Bars({ active, p }: { active: boolean; p: Palette }) {
  return (
    <span style={{ display: "inline-flex", alignItems: "center", gap: 2, height: 16 }}>
      {BARS.map((b, i) => (
        <span
          key={i}
          style={{
            width: 2,
            borderRadius: 1,
            height: b.rest,
            background: active ? p.brand : p.textDim,
            animation: active ? `${b.frames} ${600 + 80 * i}ms ease-in-out ${b.delay}ms infinite` : "none",
          }}
        />
      ))}
    </span>
  );
}

type Props = { system: number; mic: number; modelReady: boolean; labels: { system: string; mic: string }; p: Palette };

export function LevelBars({ system, mic, modelReady, labels, p }: Props) {
  const tracks = [
    { key: "system", label: labels.system, Icon: Volume2, active: isActive(system, modelReady) },
    { key: "mic", label: labels.mic, Icon: Mic, active: isActive(mic, modelReady) },
  ];
  return (
    <span style={{ display: "inline-flex", alignItems: "center", gap: 12 }}>
      {tracks.map(({ key, label, Icon, active }) => (
        <span
          key={key}
          data-level-track={key}
          data-active={active ? "true" : "false"}
          role="img"
          aria-label={label}
          title={label}
          style={{ display: "inline-flex", alignItems: "center", gap: 4, color: active ? p.brand : p.textDim }}
        >
          <Icon size={13} aria-hidden />
          <Bars active={active} p={p} />
        </span>
      ))}
    </span>
  );
}
