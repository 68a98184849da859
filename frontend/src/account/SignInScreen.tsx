// The sign-in screen: Google, or e-mail and password (sign in or create an account).
// The screen reads in English whatever the interface language, its failures too: they are
// shown as readable texts of the English dictionary, and where that text is only a generic
// one the command's own text follows under it.
import { Mail } from "lucide-react";
import { useRef, useState, type ChangeEvent, type FormEvent } from "react";
import { analytics } from "../analytics";
import { fill, lookup } from "../i18n/dictionary";
import { en } from "../i18n/en";
import { invoke } from "../ipc";
import { ErrorDetail } from "../common/ErrorDetail";
import { isGenericSignInError, signInErrorKey, type SignInMethod } from "./signInErrors";
import "./account.css";

type Mode = "choose" | "email-signin" | "email-signup";
type Busy = null | "google" | "email";

const SUBTITLE: Record<Mode, string> = {
  choose: "Sign in to sync your meetings across devices.",
  "email-signup": "Create an account to get started.",
  "email-signin": "Sign in with your email.",
};

const t = (key: string) => fill(lookup(en, key));

type Failure = { line: string; detail: string | null };

// The readable line of a failed command, and its own text when the line hides the cause.
function failure(error: unknown, method: SignInMethod): Failure {
  const key = signInErrorKey(error, method);
  const detail = isGenericSignInError(key) && typeof error === "string" && error !== "" ? error : null;
  return { line: t(key), detail };
}

// `sessionEnded`: the sign-in service ended the session (the account disabled or
// deleted, the password changed elsewhere); the screen opens saying so.
export function SignInScreen({
  onSignedIn,
  sessionEnded = false,
}: {
  onSignedIn: (result: unknown) => void;
  sessionEnded?: boolean;
}) {
  const [mode, setMode] = useState<Mode>("choose");
  const [busy, setBusy] = useState<Busy>(null);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<Failure | null>(() =>
    sessionEnded ? { line: t("signIn.sessionEnded"), detail: null } : null,
  );
  // Each Google attempt has a number; a cancelled attempt's failure is not shown.
  const googleAttempt = useRef(0);

  // An alert speaks of what was submitted: once a field changes it is no longer true (and
  // the field's own check may stop the next submit before it could be replaced).
  const edited = (set: (value: string) => void) => (e: ChangeEvent<HTMLInputElement>) => {
    setError(null);
    set(e.target.value);
  };

  const switchMode = (next: Mode) => {
    setError(null);
    setMode(next);
  };

  const google = async () => {
    setError(null);
    setBusy("google");
    const attempt = ++googleAttempt.current;
    try {
      const result = await invoke("sign_in_with_google");
      analytics.capture("signed_in", { method: "google" });
      // A sign-in finished in the browser after a cancel still signs the user in.
      onSignedIn(result);
    } catch (e) {
      if (attempt !== googleAttempt.current) return;
      setError(failure(e, "google"));
      setBusy(null);
    }
  };

  // The native wait ends too and frees its port; its "cancelled" failure is not shown.
  const cancelGoogle = () => {
    googleAttempt.current++;
    setBusy(null);
    invoke("cancel_sign_in").catch((e) => console.error("cancel_sign_in failed:", e));
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    if (email === "" || password === "") {
      setError({ line: "Email and password are required.", detail: null });
      return;
    }
    setBusy("email");
    const signUp = mode === "email-signup";
    try {
      const result = await invoke(signUp ? "sign_up_with_password" : "sign_in_with_password", { email, password });
      analytics.capture(signUp ? "signed_up" : "signed_in", { method: "email" });
      onSignedIn(result);
    } catch (err) {
      setError(failure(err, mode as SignInMethod));
      setBusy(null);
    }
  };

  const disabled = busy !== null;
  return (
    <div
      data-screen="sign-in"
      className="orv-sign-in"
    >
      <div className="orv-sign-in-card">
        <img src="/logo.png" alt="Orvane" width={64} height={64} className="orv-sign-in-logo" />
        <h1>Welcome to Orvane</h1>
        <p className="orv-sign-in-subtitle">{SUBTITLE[mode]}</p>
        {error !== null && (
          <div role="alert" className="orv-sign-in-error">
            {error.line}
            <ErrorDetail text={error.detail} />
          </div>
        )}
        {mode === "choose" ? (
          <div className="orv-sign-in-stack">
            <button
              type="button"
              onClick={google}
              disabled={disabled}
              className="orv-sign-in-pill orv-sign-in-google"
            >
              <GoogleMark />
              {busy === "google" ? "Opening browser…" : "Sign in with Google"}
            </button>
            {busy === "google" && (
              <button type="button" onClick={cancelGoogle} className="orv-sign-in-link orv-sign-in-cancel">
                {t("signIn.cancel")}
              </button>
            )}
            <button type="button" onClick={() => switchMode("email-signin")} disabled={disabled} className="orv-sign-in-pill">
              <Mail size={18} aria-hidden="true" />
              Sign in with Email
            </button>
          </div>
        ) : (
          <form onSubmit={submit} className="orv-sign-in-stack">
            <input
              type="email"
              name="email"
              placeholder="you@example.com"
              autoComplete="email"
              autoFocus
              value={email}
              disabled={disabled}
              onChange={edited(setEmail)}
              className="orv-sign-in-field"
            />
            <input
              type="password"
              name="password"
              placeholder="Password"
              autoComplete={mode === "email-signup" ? "new-password" : "current-password"}
              value={password}
              disabled={disabled}
              onChange={edited(setPassword)}
              className="orv-sign-in-field"
            />
            <button
              type="submit"
              disabled={disabled}
              className="orv-sign-in-submit"
            >
              {mode === "email-signup"
                ? busy === "email"
                  ? "Creating account…"
                  : "Create account"
                : busy === "email"
                  ? "Signing in…"
                  : "Sign in"}
            </button>
            <div className="orv-sign-in-links">
              <button type="button" className="orv-sign-in-link" disabled={disabled} onClick={() => switchMode("choose")}>
                ← Back
              </button>
              {mode === "email-signup" ? (
                <button type="button" className="orv-sign-in-link" disabled={disabled} onClick={() => switchMode("email-signin")}>
                  Already have an account? Sign in
                </button>
              ) : (
                <button type="button" className="orv-sign-in-link" disabled={disabled} onClick={() => switchMode("email-signup")}>
                  Don't have an account? Sign up
                </button>
              )}
            </div>
          </form>
        )}
        <p className="orv-sign-in-note">
          Your audio goes to the transcription service when a meeting stops, and is kept on
          this computer for 30 days for re-transcription, then deleted.
          <br />
          Transcripts and summaries sync encrypted to Orvane.
        </p>
      </div>
    </div>
  );
}

function GoogleMark() {
  return (
    <svg width="18" height="18" viewBox="0 0 48 48" aria-hidden="true">
      <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9.1 3.6l6.8-6.8C35.8 2.4 30.3 0 24 0 14.6 0 6.6 5.4 2.7 13.2l7.9 6.1C12.5 13.6 17.8 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.1 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.4c-.5 2.9-2.2 5.3-4.6 7l7.4 5.7c4.3-4 6.9-9.9 6.9-17.2z" />
      <path fill="#FBBC05" d="M10.6 28.7c-.5-1.4-.8-3-.8-4.7s.3-3.2.8-4.7l-7.9-6.1C1 16.6 0 20.2 0 24s1 7.4 2.7 10.8l7.9-6.1z" />
      <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.4-5.7c-2.1 1.4-4.8 2.3-8.5 2.3-6.2 0-11.5-4.1-13.4-9.8l-7.9 6.1C6.6 42.6 14.6 48 24 48z" />
    </svg>
  );
}
