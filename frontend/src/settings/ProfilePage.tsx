// The profile page of the settings: who is signed in, the About card with the version and
// update state, and signing out.
import { useState } from "react";
import { useI18n } from "../i18n/locale";
import { displayName, initialOf } from "../account/Avatar";
import type { SessionUser } from "../account/session";
import { AboutUpdateRow } from "../update/UpdateControls";
import type { Updater } from "../update/updater";
import { PageFrame, Section } from "./SettingsFrame";
import "../styles/settings.css";

const present = (s: string | null | undefined) => typeof s === "string" && s.trim() !== "";


function ProfilePicture({ user }: { user: SessionUser | null }) {
  const [failed, setFailed] = useState(false);
  const picture = user?.picture_url;
  if (picture && !failed) {
    return (
      <img
        className="orv-profile-picture"
        src={picture}
        alt=""
        referrerPolicy="no-referrer"
        onError={() => setFailed(true)}
        data-profile-picture
      />
    );
  }
  return (
    <span
      className="orv-profile-picture orv-profile-initial"
      data-profile-initial
    >
      {initialOf(user)}
    </span>
  );
}

// Signing out goes through the shell, which refuses while a recording or its transcript is
// under way and asks first while changes are unsent.
export function ProfilePage(props: {
  user: SessionUser | null;
  updater: Updater;
  onSignOut: () => void;
  signOutDisabled: boolean;
}) {
  const { t } = useI18n();
  const { user } = props;
  const both = present(user?.name) && present(user?.email);
  return (
    <PageFrame view="settings-profile" title={t("settings.profile.title")} subtitle={t("settings.profile.subtitle")}>
      <div className="orv-card orv-profile-card" data-card="profile">
        <ProfilePicture user={user} />
        <div className="orv-profile-names">
          <p className="orv-profile-name" data-profile-name>
            {displayName(user, t("settings.profile.signedIn"))}
          </p>
          {both && (
            <p className="orv-profile-email" data-profile-email>
              {user?.email?.trim()}
            </p>
          )}
        </div>
      </div>
      <Section id="about" title={t("settings.about.title")}>
        <div className="orv-card orv-about-card" data-card="about">
          <AboutUpdateRow updater={props.updater} />
        </div>
      </Section>
      <div className="orv-profile-footer">
        {props.signOutDisabled && <span className="orv-settings-hint orv-sign-out-hint">{t("nav.signOutBusy")}</span>}
        <button
          type="button"
          className="orv-sign-out"
          data-action="sign-out"
          disabled={props.signOutDisabled}
          onClick={props.onSignOut}
        >
          {t("settings.profile.signOut")}
        </button>
      </div>
    </PageFrame>
  );
}
