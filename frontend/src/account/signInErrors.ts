// Turns a failed sign-in into a readable text of the dictionaries. The account commands
// fail with transport texts ("http_error: HTTP status client error (400 Bad Request)",
// "error sending request", "not_backend_answer: 200 text/html" for a portal's page, ...),
// which say nothing to a user; a refusal of the sign-in service carries its code after
// them (": USER_DISABLED"), and each code has its text.
export type SignInMethod = "google" | "email-signin" | "email-signup";

// Firebase's refusal codes, by the text that tells the user what happened.
const CODE_KEYS: ReadonlyArray<[RegExp, string]> = [
  [/^(INVALID_PASSWORD|EMAIL_NOT_FOUND|INVALID_LOGIN_CREDENTIALS)$/, "signIn.wrongCredentials"],
  [/^USER_DISABLED$/, "signIn.accountDisabled"],
  [/^TOO_MANY_ATTEMPTS_TRY_LATER$/, "signIn.tooManyAttempts"],
  [/^EMAIL_EXISTS$/, "signIn.emailExists"],
  [/^WEAK_PASSWORD$/, "signIn.weakPassword"],
  [/^(INVALID_EMAIL|MISSING_EMAIL)$/, "signIn.invalidEmail"],
];

// The code after a refusal's status: "...(400 Bad Request): USER_DISABLED".
function refusalCode(error: string): string | null {
  const m = /HTTP status (?:client|server) error \([^)]*\): ([A-Z][A-Z0-9_]*)/.exec(error);
  return m ? m[1] : null;
}

export function signInErrorKey(error: unknown, method: SignInMethod): string {
  const fallback =
    method === "google" ? "signIn.googleFailed" : method === "email-signup" ? "signIn.signUpFailed" : "signIn.emailFailed";
  if (typeof error !== "string") return fallback;
  if (/timed out waiting for callback/.test(error)) return "signIn.googleTimedOut";
  if (/already has an account with a password/.test(error)) return "signIn.emailHasPassword";
  // A portal's or a proxy's page in the service's place is no answer of the service.
  if (/error sending request|operation timed out|request or response body error|not_backend_answer/.test(error)) {
    return "signIn.network";
  }
  if (/HTTP status server error/.test(error)) return "signIn.serviceDown";
  const code = refusalCode(error);
  if (code !== null) {
    const known = CODE_KEYS.find(([pattern]) => pattern.test(code));
    if (known) return known[1];
  }
  if (/HTTP status client error \(4(00|01|03|04)/.test(error) && method !== "google") {
    return method === "email-signup" ? "signIn.signUpRejected" : "signIn.wrongCredentials";
  }
  return fallback;
}

// The texts that say only that the sign-in failed, not why.
export const isGenericSignInError = (key: string) =>
  key === "signIn.googleFailed" || key === "signIn.emailFailed" || key === "signIn.signUpFailed";

// A session the sign-in service ended (the account disabled or deleted, the password
// changed elsewhere): get_session fails with this text, and the sign-in screen says so.
export const isSessionEnded = (error: unknown) => typeof error === "string" && error.startsWith("session_ended");
