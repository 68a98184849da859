// How many changes wait to reach the backend, asked every 4 s while the sidebar is shown.
import { useEffect, useState } from "react";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import { usePalette } from "../styles/theme";

export const PENDING_POLL_MS = 4000;

export function SyncIndicator({ collapsed, onCount }: { collapsed: boolean; onCount?: (n: number) => void }) {
  const p = usePalette();
  const { t } = useI18n();
  const [count, setCount] = useState(0);

  useEffect(() => {
    let live = true;
    const ask = () =>
      invoke<number>("get_pending_count").then(
        (n) => {
          if (!live || typeof n !== "number") return;
          setCount(n);
          onCount?.(n);
        },
        () => {}, // the last count stays
      );
    void ask();
    const timer = setInterval(ask, PENDING_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [onCount]);

  const text = count === 0 ? t("sync.allSynced") : t("sync.pending", { n: count });
  const colour = count === 0 ? (collapsed ? p.textDim : p.textMuted) : p.brand;
  const dot = (
    <span
      style={{ width: 6, height: 6, borderRadius: 3, background: colour, opacity: count === 0 ? 0.5 : 1, flexShrink: 0 }}
    />
  );
  return (
    <div
      data-sync-indicator={count}
      title={collapsed ? text : undefined}
      style={{
        display: "flex",
        alignItems: "center",
        justifyContent: collapsed ? "center" : "flex-start",
        gap: 8,
        padding: collapsed ? "8px 0" : "8px 20px",
        fontSize: 12,
        color: colour,
      }}
    >
      {dot}
      {!collapsed && <span>{text}</span>}
    </div>
  );
}
