// The main shell's sidebar: navigation, the sync indicator and the signed-in user.
import { Home, LogOut, Settings } from "lucide-react";
import type { CSSProperties, ReactNode } from "react";
import { useI18n } from "../i18n/locale";
import { ContextsSection } from "../folders";
import { DISPLAY_FONT } from "../styles/palette";
import { usePalette } from "../styles/theme";
import { Avatar, displayName } from "../account/Avatar";
import type { SessionUser } from "../account/session";
import type { View } from "./MainShell";
import { SyncIndicator } from "./SyncIndicator";
import { UpdatePill } from "../update/UpdateControls";
import type { Updater } from "../update/updater";

type Props = {
  view: View;
  onSelectView: (v: View) => void;
  user: SessionUser | null;
  isRecording: boolean;
  signOutDisabled: boolean;
  onSignOut: () => void;
  collapsed: boolean;
  selectedFolderId: string | null;
  onSelectFolder: (id: string | null) => void;
  onPendingCount: (n: number) => void;
  onMeetingDropped: (meetingId: string, folderId: string | null) => void;
  onFoldersChanged: () => void;
  updater: Updater;
};

export function Sidebar(props: Props) {
  const p = usePalette();
  const { t } = useI18n();
  const { view, collapsed } = props;
  const settingsMode = view === "settings-profile" || view === "settings-preferences";
  const name = displayName(props.user, t("settings.profile.signedIn"));

  return (
    <nav
      data-sidebar={collapsed ? "collapsed" : "expanded"}
      style={{
        width: collapsed ? 60 : 240,
        transition: "width 150ms",
        flexShrink: 0,
        display: "flex",
        flexDirection: "column",
        background: p.surface,
        borderRight: `1px solid ${p.border}`,
        paddingTop: 36,
        boxSizing: "border-box",
      }}
    >
      {settingsMode ? (
        <>
          <div style={{ padding: collapsed ? "8px 0" : "8px 16px", textAlign: collapsed ? "center" : "left" }}>
            <button
              type="button"
              data-nav="back-to-app"
              title={collapsed ? t("app.backToApp") : undefined}
              aria-label={t("app.backToApp")}
              onClick={() => props.onSelectView("home")}
              style={{ background: "none", border: "none", padding: 0, color: p.textMuted, fontSize: 13 }}
            >
              {collapsed ? "←" : `← ${t("app.backToApp")}`}
            </button>
            {!collapsed && (
              <div style={{ fontFamily: DISPLAY_FONT, fontSize: 22, fontWeight: 500, marginTop: 8 }}>
                {t("nav.settings")}
              </div>
            )}
          </div>
          <Items>
            <Item
              id="profile"
              label={t("nav.profile")}
              active={view === "settings-profile"}
              collapsed={collapsed}
              onClick={() => props.onSelectView("settings-profile")}
            />
            <Item
              id="preferences"
              label={t("nav.preferences")}
              active={view === "settings-preferences"}
              collapsed={collapsed}
              onClick={() => props.onSelectView("settings-preferences")}
            />
          </Items>
        </>
      ) : (
        <>
          <div
            style={{
              display: "flex",
              alignItems: "center",
              gap: 10,
              padding: collapsed ? "8px 0" : "8px 16px",
              justifyContent: collapsed ? "center" : "flex-start",
            }}
          >
            <img src="/logo.png" alt="" width={collapsed ? 24 : 32} height={collapsed ? 24 : 32} />
            {!collapsed && <span style={{ fontFamily: DISPLAY_FONT, fontSize: 22, fontWeight: 500 }}>Orvane</span>}
          </div>
          <Items>
            <Item
              id="home"
              label={t("nav.home")}
              icon={<Home size={18} />}
              active={view === "home"}
              collapsed={collapsed}
              onClick={() => props.onSelectView("home")}
              dot={props.isRecording && view !== "home"}
            />
            <ContextsSection
              collapsed={collapsed}
              allActive={view === "meetings"}
              selectedFolderId={view === "folder" ? props.selectedFolderId : null}
              onSelectAll={() => props.onSelectFolder(null)}
              onSelectFolder={props.onSelectFolder}
              onMeetingDropped={props.onMeetingDropped}
              onFoldersChanged={props.onFoldersChanged}
            />
            <Item
              id="settings"
              label={t("nav.settings")}
              icon={<Settings size={18} />}
              active={false}
              collapsed={collapsed}
              onClick={() => props.onSelectView("settings-profile")}
            />
          </Items>
        </>
      )}
      <div style={{ flex: 1 }} />
      <SyncIndicator collapsed={collapsed} onCount={props.onPendingCount} />
      <UpdatePill
        updater={props.updater}
        collapsed={collapsed}
        isRecording={props.isRecording}
        onOpenAbout={() => props.onSelectView("settings-profile")}
      />
      <div
        style={{
          borderTop: `1px solid ${p.border}`,
          padding: collapsed ? "12px 0" : "12px 16px",
          display: "flex",
          alignItems: "center",
          gap: 10,
          justifyContent: collapsed ? "center" : "flex-start",
        }}
      >
        <Avatar user={props.user} size={collapsed ? 28 : 32} />
        {!collapsed && (
          <>
            <div style={{ flex: 1, minWidth: 0, lineHeight: 1.3 }}>
              <div
                data-user-name
                title={name}
                style={{ whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis", fontWeight: 500 }}
              >
                {name}
              </div>
              {props.user?.name && props.user?.email && (
                <div
                  style={{
                    fontSize: 12,
                    color: p.textMuted,
                    whiteSpace: "nowrap",
                    overflow: "hidden",
                    textOverflow: "ellipsis",
                  }}
                >
                  {props.user.email}
                </div>
              )}
            </div>
            <button
              type="button"
              data-nav="sign-out"
              title={props.signOutDisabled ? t("nav.signOutBusy") : t("nav.signOut")}
              aria-label={t("nav.signOut")}
              disabled={props.signOutDisabled}
              onClick={props.onSignOut}
              style={{
                background: "none",
                border: "none",
                padding: 6,
                color: p.textMuted,
                opacity: props.signOutDisabled ? 0.4 : 1,
                cursor: props.signOutDisabled ? "not-allowed" : "pointer",
                display: "flex",
              }}
            >
              <LogOut size={16} />
            </button>
          </>
        )}
      </div>
    </nav>
  );
}

function Items({ children }: { children: ReactNode }) {
  return <div style={{ display: "flex", flexDirection: "column", gap: 2, padding: "12px 8px" }}>{children}</div>;
}

function Item(props: {
  id: string;
  label: string;
  icon?: ReactNode; // items without an icon show their first letter when collapsed
  active: boolean;
  collapsed: boolean;
  onClick: () => void;
  dot?: boolean;
}) {
  const p = usePalette();
  const style: CSSProperties = {
    position: "relative",
    display: "flex",
    alignItems: "center",
    gap: 10,
    width: "100%",
    padding: props.collapsed ? "8px 0" : "8px 12px",
    justifyContent: props.collapsed ? "center" : "flex-start",
    background: props.active ? p.buttonBg : "transparent",
    border: "none",
    borderRadius: 8,
    color: props.active ? p.text : p.textMuted,
    textAlign: "left",
  };
  return (
    <button
      type="button"
      data-nav={props.id}
      data-active={props.active ? "true" : "false"}
      title={props.collapsed ? props.label : undefined}
      aria-label={props.label}
      onClick={props.onClick}
      style={style}
    >
      {props.active && (
        <span
          style={{ position: "absolute", left: 0, top: 6, bottom: 6, width: 2, background: p.brand, borderRadius: 2 }}
        />
      )}
      {props.icon}
      {!props.collapsed ? <span>{props.label}</span> : !props.icon && <span>{[...props.label][0]}</span>}
      {props.dot && (
        <span
          aria-hidden="true"
          style={{
            width: 8,
            height: 8,
            borderRadius: 4,
            background: p.recording,
            marginLeft: "auto",
            animation: "orv-rec-pulse 1.4s ease-in-out infinite",
          }}
        />
      )}
    </button>
  );
}
