// How many changes wait to reach the backend, asked every 4 s while the sidebar is shown.
import { useEffect, useState } from "react";
import { useI18n } from "../i18n/locale";
import { invoke } from "../ipc";
import "./shell.css";

export const PENDING_POLL_MS = 4000;

export function SyncIndicator({ collapsed }: { collapsed: boolean }) {
  const { t } = useI18n();
  const [count, setCount] = useState(0);

  useEffect(() => {
    let live = true;
    const ask = () =>
      invoke<number>("get_pending_count").then(
        (n) => {
          if (!live || typeof n !== "number") return;
          setCount(n);
        },
        () => {}, // the last count stays
      );
    void ask();
    const timer = setInterval(ask, PENDING_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const text = count === 0 ? t("sync.allSynced") : t("sync.pending", { n: count });
  const dot = <span className="orv-sync-dot" />;
  return (
    <div
      data-sync-indicator={count}
      title={collapsed ? text : undefined}
      className={`orv-sync${collapsed ? " orv-sync-collapsed" : ""}${count === 0 ? "" : " orv-sync-pending"}`}
    >
      {dot}
      {!collapsed && <span>{text}</span>}
    </div>
  );
}
