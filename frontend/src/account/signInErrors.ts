// Turns a failed sign-in into a readable text of the dictionaries. The account commands
// fail with transport texts ("http_error: HTTP status client error (400 Bad Request)",
// "error sending request", ...), which say nothing to a user.
export type SignInMethod = "google" | "email-signin" | "email-signup";

export function signInErrorKey(error: unknown, method: SignInMethod): string {
  const fallback =
    method === "google" ? "signIn.googleFailed" : method === "email-signup" ? "signIn.signUpFailed" : "signIn.emailFailed";
  if (typeof error !== "string") return fallback;
  if (/timed out waiting for callback/.test(error)) return "signIn.googleTimedOut";
  if (/already has an account with a password/.test(error)) return "signIn.emailHasPassword";
  if (/error sending request|operation timed out|request or response body error/.test(error)) return "signIn.network";
  if (/HTTP status server error/.test(error)) return "signIn.serviceDown";
  if (/HTTP status client error \(4(00|01|03|04)/.test(error) && method !== "google") {
    return method === "email-signup" ? "signIn.signUpRejected" : "signIn.wrongCredentials";
  }
  return fallback;
}

// The texts that say only that the sign-in failed, not why.
export const isGenericSignInError = (key: string) =>
  key === "signIn.googleFailed" || key === "signIn.emailFailed" || key === "signIn.signUpFailed";
