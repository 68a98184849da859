// How many changes wait to reach the backend, and how many it refused for good with the
// refusal's text, asked every 4 s while the sidebar is shown. A refused change never
// syncs: while one is kept the indicator says so, never "all synced". Nor while the
// library of a new device is still being fetched: it says so, or why the last try failed,
// with a button that tries again at once.
import { useEffect, useRef, useState } from "react";
import { onRowsPulled } from "../api/pulledRows";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { readSyncStatus, type SyncStatus } from "./syncStatus";
import "./shell.css";

export const PENDING_POLL_MS = 4000;

export function SyncIndicator({ collapsed }: { collapsed: boolean }) {
  const { t } = useI18n();
  const [sync, setSync] = useState<SyncStatus>(() => readSyncStatus(null));
  const askNow = useRef(() => {});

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
    // The pull's last rows are stored: the library is in, say so without waiting.
    const offPulled = onRowsPulled(() => void ask());
    askNow.current = () => void ask();
    return () => {
      live = false;
      clearInterval(timer);
      offPulled();
    };
  }, []);

  // Shown as a try under way at once; the status read after the call says how it went.
  const tryNow = () => {
    setSync((s) => ({ ...s, pullError: "" }));
    const after = () => askNow.current();
    invoke("force_sync_now").then(after, after);
  };

  const { pending, refused, refusedError, pulling, pullError } = sync;
  const pullText = !pulling ? null : pullError ? t("sync.pullFailed", { reason: pullError }) : t("sync.pulling");
  const refusedText =
    refused === 0
      ? null
      : t(refused === 1 ? "sync.refusedOne" : "sync.refusedMany", { n: refused, reason: refusedError });
  const pendingText = pending === 0 ? null : t("sync.pending", { n: pending });
  const lines = [pullText, pendingText, refusedText].filter((l): l is string => l !== null);
  if (lines.length === 0) lines.push(t("sync.allSynced"));
  // A pull that failed takes the look of a refusal: something the user should know of.
  const state =
    refused > 0 || pullError
      ? " orv-sync-refused"
      : pending > 0 || pulling
        ? " orv-sync-pending"
        : "";
  return (
    <div
      data-sync-indicator={pending}
      data-sync-refused={refused}
      data-sync-pull={pulling ? (pullError ? "failed" : "fetching") : undefined}
      title={collapsed || refused > 0 || pullError ? lines.join("\n") : undefined}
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
          {pullError && (
            <button type="button" className="orv-sync-try" onClick={tryNow}>
              {t("sync.tryNow")}
            </button>
          )}
        </span>
      )}
    </div>
  );
}
