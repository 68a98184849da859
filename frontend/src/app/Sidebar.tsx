// The main shell's sidebar: navigation, the sync indicator and the signed-in user.
import { Home, LogOut, Settings } from "lucide-react";
import type { ReactNode } from "react";
import { useI18n } from "../i18n/locale";
import { ContextsSection } from "../folders";
import { Avatar, displayName } from "../account/Avatar";
import type { SessionUser } from "../account/session";
import { SyncIndicator } from "./SyncIndicator";
import { UpdatePill } from "../update/UpdateControls";
import type { Updater } from "../update/updater";
import "./shell.css";

// The main page's views that the sidebar selects.
export type View = "home" | "meetings" | "folder" | "settings-profile" | "settings-preferences";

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
  onMeetingDropped: (meetingId: string, folderId: string | null) => void;
  onFoldersChanged: () => void;
  updater: Updater;
};

export function Sidebar(props: Props) {
  const { t } = useI18n();
  const { view, collapsed } = props;
  const settingsMode = view === "settings-profile" || view === "settings-preferences";
  const name = displayName(props.user, t("settings.profile.signedIn"));

  return (
    <nav
      data-sidebar={collapsed ? "collapsed" : "expanded"}
      className="orv-sidebar"
    >
      {settingsMode ? (
        <>
          <div className="orv-sidebar-head">
            <button
              type="button"
              data-nav="back-to-app"
              title={collapsed ? t("app.backToApp") : undefined}
              aria-label={t("app.backToApp")}
              onClick={() => props.onSelectView("home")}
              className="orv-back-to-app"
            >
              {collapsed ? "←" : `← ${t("app.backToApp")}`}
            </button>
            {!collapsed && (
              <div className="orv-sidebar-name orv-sidebar-title">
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
          <div className="orv-sidebar-brand">
            <img src="/logo.png" alt="" width={collapsed ? 24 : 32} height={collapsed ? 24 : 32} />
            {!collapsed && <span className="orv-sidebar-name">Orvane</span>}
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
      <div className="orv-sidebar-gap" />
      <SyncIndicator collapsed={collapsed} />
      <UpdatePill
        updater={props.updater}
        collapsed={collapsed}
        isRecording={props.isRecording}
        onOpenAbout={() => props.onSelectView("settings-profile")}
      />
      <div className="orv-sidebar-user">
        <Avatar user={props.user} size={collapsed ? 28 : 32} />
        {!collapsed && (
          <>
            <div className="orv-sidebar-names">
              <div
                data-user-name
                title={name}
                className="orv-sidebar-user-name"
              >
                {name}
              </div>
              {props.user?.name && props.user?.email && (
                <div className="orv-sidebar-email">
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
              className="orv-sidebar-sign-out"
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
  return <div className="orv-nav-items">{children}</div>;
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
  return (
    <button
      type="button"
      data-nav={props.id}
      data-active={props.active ? "true" : "false"}
      title={props.collapsed ? props.label : undefined}
      aria-label={props.label}
      onClick={props.onClick}
      className="orv-nav-item"
    >
      {props.active && (
        <span className="orv-active-bar" />
      )}
      {props.icon}
      {!props.collapsed ? <span>{props.label}</span> : !props.icon && <span>{[...props.label][0]}</span>}
      {props.dot && (
        <span aria-hidden="true" className="orv-nav-dot" />
      )}
    </button>
  );
}
