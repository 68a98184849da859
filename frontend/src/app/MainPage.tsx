// The main window's page: the launch check decides between the sign-in screen and the
// signed-in application, and runs again after every sign-in. The first check uses what
// the native side handed the page at start when it did (launchFacts.ts): the first render
// then draws the screen it leads to, without a placeholder or a command. A stored token
// that ran out opens the application too, and get_session refreshes it behind: a
// sign-in service that is slow or silent holds nothing up.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { analytics } from "../analytics";
import { hostPlatform, relayPulledRows } from "../api";
import { invoke, subscribe, type CaptureEvent } from "../ipc";
import { publishPalette } from "../styles/palette";
import { usePalette } from "../styles/theme";
import { DragStrip } from "./DragStrip";
import type { SessionUser } from "../account/session";
import { MainShell } from "./MainShell";
import { peekLaunchFacts, takeLaunchFacts, type LaunchFacts } from "./launchFacts";
import { SignInScreen } from "../account/SignInScreen";
import { isSessionEnded } from "../account/signInErrors";
import { SignOutDialog } from "../account/SignOutDialog";
import { useI18n } from "../i18n/locale";
import "./shell.css";

type State = "loading" | "login" | "app";

// What a sign-in as another account discarded with that account's data: the changes the
// backend had refused for good (they could never sync), and the oldest one's refusal.
type Discarded = { n: number; reason: string };

function discardedBy(answer: unknown): Discarded | null {
  const user = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const n = user.discarded_changes;
  if (typeof n !== "number" || n <= 0) return null;
  return { n, reason: typeof user.discarded_reason === "string" ? user.discarded_reason : "" };
}

function firstState(facts: LaunchFacts | null): State {
  if (!facts) return "loading";
  return facts.session ? "app" : "login";
}

export function MainPage() {
  const [state, setState] = useState<State>(() => firstState(peekLaunchFacts()));
  const [user, setUser] = useState<SessionUser | null>(() => peekLaunchFacts()?.session ?? null);
  const [discarded, setDiscarded] = useState<Discarded | null>(null);
  // The sign-in service ended the session: the sign-in screen says so.
  const [sessionEnded, setSessionEnded] = useState(false);
  const palette = usePalette();
  const { t } = useI18n();

  // Before the first paint: the sign-in screen's and the shell's style sheets draw from
  // these properties.
  useLayoutEffect(() => publishPalette(palette), [palette]);

  // Counts the checks: the answer of one that a later check replaced changes nothing.
  const checks = useRef(0);

  const launchCheck = useCallback(async (known: LaunchFacts | null = null) => {
    const check = ++checks.current;
    if (!known) setState("loading");
    const failed = (e: unknown) => {
      console.error("Launch check failed:", e);
      analytics.resetIdentity();
      setSessionEnded(isSessionEnded(e));
      setState("login");
    };
    // Whoever signs in on the sign-in screen may be someone else: the analytics identity
    // of the account before (kept from an earlier run, or of a session that ran out) is
    // dropped first, so that nothing of the next account is booked under it.
    const signedOut = () => {
      analytics.resetIdentity();
      analytics.capture("login_shown");
      setState("login");
    };
    try {
      const session = known ? known.session : await invoke<SessionUser | null>("get_session");
      if (!session) return signedOut();
      analytics.identify(session.user_id, session.email ?? null);
      await hostPlatform();
      analytics.capture("app_opened");
      setUser(session);
      setState("app");
    } catch (e) {
      return failed(e);
    }
    if (!known?.expired) return;
    // The token ran out: the refresh goes on behind the application. Out of reach, the
    // stored user stays; refused for good, the sign-in screen says so, as at launch.
    try {
      const renewed = await invoke<SessionUser | null>("get_session");
      if (check !== checks.current) return;
      if (renewed) setUser(renewed);
      else signedOut();
    } catch (e) {
      if (check === checks.current) failed(e);
    }
  }, []);

  // Ended while the app runs (the sync's refresh was refused for good): the sign-in
  // screen at once. The local data stays for the account to sign in again.
  useEffect(
    () =>
      subscribe("session-ended", () => {
        analytics.resetIdentity();
        setSessionEnded(true);
        setState("login");
      }),
    [],
  );

  useEffect(() => {
    void launchCheck(takeLaunchFacts());
  }, [launchCheck]);

  // The pull after a sign-in stores the account's rows after the shell is drawn: from
  // before the first sign-in on, its reports make the open lists read again.
  useEffect(() => relayPulledRows(), []);

  // Automatic summaries finish while the user is anywhere: their messages count here.
  useEffect(
    () => subscribe<CaptureEvent>("summary-event", (e) => analytics.mapProgress(e.payload)),
    [],
  );

  return (
    <main data-page="main" data-state={state}>
      <DragStrip />
      {state === "loading" && (
        <div className="orv-launch-wait">Loading…</div>
      )}
      {state === "login" && (
        <SignInScreen
          sessionEnded={sessionEnded}
          onSignedIn={(result) => {
            setSessionEnded(false);
            setDiscarded(discardedBy(result));
            void launchCheck();
          }}
        />
      )}
      {state === "app" && user && <MainShell user={user} onSignedOut={() => setState("login")} />}
      {state === "app" && discarded && (
        <SignOutDialog
          kind="switch"
          text={t(discarded.n === 1 ? "nav.switchDiscardedOne" : "nav.switchDiscardedMany", discarded)}
          confirmLabel={null}
          cancelLabel={t("nav.switchDiscardedOk")}
          onConfirm={() => setDiscarded(null)}
          onCancel={() => setDiscarded(null)}
        />
      )}
    </main>
  );
}
