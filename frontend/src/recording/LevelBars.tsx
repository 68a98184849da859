// The live screen's level bars: one group of six per track, so that a silent system audio
// shows beside a speaking microphone. A group moves while its track's level is above the
// native inactivity threshold; the motion is drawn by liveMotion.ts, and a level message
// redraws only these groups, and only when a track crosses the threshold.
import { useSyncExternalStore } from "react";
import { Mic, Volume2 } from "lucide-react";
import type { Palette } from "../styles/palette";
import { BAR_BOX, BARS, barClip } from "./liveMotion";

export const LEVEL_THRESHOLD = 0.01;

export function isActive(level: number, modelReady: boolean): boolean {
  return modelReady && level > LEVEL_THRESHOLD;
}

export type TrackLevels = { sys: number; mic: number };

// The tracks' last levels, kept outside the view's state so that a level redraws only
// the bars that read it.
export class LevelStore {
  private levels: TrackLevels = { sys: 0, mic: 0 };
  private readonly listeners = new Set<() => void>();

  get = (): TrackLevels => this.levels;

  set(levels: TrackLevels): void {
    if (levels.sys === this.levels.sys && levels.mic === this.levels.mic) return;
    this.levels = levels;
    this.listeners.forEach((l) => l());
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

function Bars({ active, p }: { active: boolean; p: Palette }) {
  return (
    <span style={{ display: "inline-flex", alignItems: "center", gap: 2, height: 16 }}>
      {BARS.map((b, i) => (
        <span
          key={i}
          data-level-bar=""
          style={{ width: 2, height: BAR_BOX, clipPath: barClip(b.rest), background: active ? p.brand : p.textDim }}
        />
      ))}
    </span>
  );
}

type Props = { levels: LevelStore; modelReady: boolean; labels: { system: string; mic: string }; p: Palette };

export function LevelBars({ levels, modelReady, labels, p }: Props) {
  const { sys, mic } = useSyncExternalStore(levels.subscribe, levels.get);
  const tracks = [
    { key: "system", label: labels.system, Icon: Volume2, active: isActive(sys, modelReady) },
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
