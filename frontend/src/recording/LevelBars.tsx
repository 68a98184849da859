// The live screen's level bars: one group of six per track, so that a silent system audio
// shows beside a speaking microphone. A group moves while its track's level is above the
// native inactivity threshold; the motion is drawn by liveMotion.ts, and a level message
// redraws only these groups, and only when a track crosses the threshold.
import { useSyncExternalStore } from "react";
import { Mic, Volume2 } from "lucide-react";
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

// Each bar's box and its resting clip come from liveMotion.ts, which moves the clip.
function Bars() {
  return (
    <span className="orv-level-bars">
      {BARS.map((b, i) => (
        <span key={i} data-level-bar="" className="orv-level-bar" style={{ height: BAR_BOX, clipPath: barClip(b.rest) }} />
      ))}
    </span>
  );
}

type Props = { levels: LevelStore; modelReady: boolean; labels: { system: string; mic: string } };

export function LevelBars({ levels, modelReady, labels }: Props) {
  const { sys, mic } = useSyncExternalStore(levels.subscribe, levels.get);
  const tracks = [
    { key: "system", label: labels.system, Icon: Volume2, active: isActive(sys, modelReady) },
    { key: "mic", label: labels.mic, Icon: Mic, active: isActive(mic, modelReady) },
  ];
  return (
    <span className="orv-level-tracks">
      {tracks.map(({ key, label, Icon, active }) => (
        <span
          key={key}
          data-level-track={key}
          data-active={active ? "true" : "false"}
          role="img"
          aria-label={label}
          title={label}
          className="orv-level-track"
        >
          <Icon size={13} aria-hidden />
          <Bars />
        </span>
      ))}
    </span>
  );
}
