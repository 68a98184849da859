// How many changes wait to reach the backend, and how many it refused for good with the
// refusal's text, asked every 4 s while the sidebar is shown. A refused change never
// syncs: while one is kept the indicator says so, never "all synced".
import { useEffect, useState } from "react";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { readSyncStatus, type SyncStatus } from "./syncStatus";
import "./shell.css";

export const PENDING_POLL_MS = 4000;

export function SyncIndicator({ collapsed }: { collapsed: boolean }) {
  const { t } = useI18n();
  const [sync, setSync] = useState<SyncStatus>(() => readSyncStatus(null));

  useEffect(() => {
    let live = true;
    const ask = () =>
      invoke<unknown>("get_sync_status").then(
        (answer) => {
          if (!live || typeof (answer as { pending?: unknown } | null)?.pending !== "number") return;
          setSync(readSyncStatus(answer));
        },
        () => {}, // the last state stays
      );
    void ask();
    const timer = setInterval(ask, PENDING_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const { pending, refused, refusedError } = sync;
  const refusedText =
    refused === 0
      ? null
      : t(refused === 1 ? "sync.refusedOne" : "sync.refusedMany", { n: refused, reason: refusedError });
  const pendingText = pending === 0 ? null : t("sync.pending", { n: pending });
  const lines = [pendingText, refusedText].filter((l): l is string => l !== null);
  if (lines.length === 0) lines.push(t("sync.allSynced"));
  const state = refused > 0 ? " orv-sync-refused" : pending > 0 ? " orv-sync-pending" : "";
  return (
    <div
      data-sync-indicator={pending}
      data-sync-refused={refused}
      title={collapsed || refused > 0 ? lines.join("\n") : undefined}
      className={`orv-sync${collapsed ? " orv-sync-collapsed" : ""}${state}`}
    >
      <span className="orv-sync-dot" />
      {!collapsed && (
        <span className="orv-sync-lines">
          {lines.map((line) => (
            <span key={line} className="orv-sync-line">
              {line}
            </span>
          ))}
        </span>
      )}
    </div>
  );
}
