// The native updater's three calls, as the update controller uses them.
import { post } from "../ipc/bridge";

export type FoundUpdate = { rid: number; version: string; currentVersion?: string; date?: string; body?: string };

export type NativeUpdater = {
  // None when no newer version is published.
  check(): Promise<FoundUpdate | null>;
  // Downloads and checks the package; answers its handle.
  download(rid: number): Promise<number>;
  install(rid: number, bytes: number): Promise<void>;
};

export const nativeUpdater: NativeUpdater = {
  async check() {
    const found = (await post({ op: "updater_check" })) as FoundUpdate | null;
    if (found === null) return null;
    if (typeof found !== "object" || typeof found.rid !== "number" || typeof found.version !== "string") {
      throw "updater: malformed answer";
    }
    return found;
  },
  async download(rid) {
    const bytes = await post({ op: "updater_download", rid });
    if (typeof bytes !== "number") throw "updater: malformed answer";
    return bytes;
  },
  async install(rid, bytes) {
    await post({ op: "updater_install", rid, bytes });
  },
};
