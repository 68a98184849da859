import { describe, expect, it } from "vitest";
import { lookup } from "../i18n/dictionary";
import { en } from "../i18n/en";
import { pt } from "../i18n/pt";
import { isSessionEnded, signInErrorKey, type SignInMethod } from "./signInErrors";

const refused = (status: string, code: string) => `http_error: HTTP status client error (${status}): ${code}`;

// Each refusal of the sign-in service by its code, as the account commands word it.
const cases: ReadonlyArray<[string, SignInMethod, string]> = [
  [refused("400 Bad Request", "INVALID_PASSWORD"), "email-signin", "signIn.wrongCredentials"],
  [refused("400 Bad Request", "EMAIL_NOT_FOUND"), "email-signin", "signIn.wrongCredentials"],
  [refused("400 Bad Request", "INVALID_LOGIN_CREDENTIALS"), "email-signin", "signIn.wrongCredentials"],
  [refused("400 Bad Request", "USER_DISABLED"), "email-signin", "signIn.accountDisabled"],
  [refused("400 Bad Request", "TOO_MANY_ATTEMPTS_TRY_LATER"), "email-signin", "signIn.tooManyAttempts"],
  [refused("400 Bad Request", "EMAIL_EXISTS"), "email-signup", "signIn.emailExists"],
  [refused("400 Bad Request", "WEAK_PASSWORD"), "email-signup", "signIn.weakPassword"],
  [refused("400 Bad Request", "INVALID_EMAIL"), "email-signup", "signIn.invalidEmail"],
  [refused("400 Bad Request", "INVALID_EMAIL"), "email-signin", "signIn.invalidEmail"],
  [refused("400 Bad Request", "USER_DISABLED"), "google", "signIn.accountDisabled"],
  // A code without a text of its own reads as the status alone did.
  [refused("400 Bad Request", "OPERATION_NOT_ALLOWED"), "email-signup", "signIn.signUpRejected"],
  [refused("400 Bad Request", "OPERATION_NOT_ALLOWED"), "email-signin", "signIn.wrongCredentials"],
  ["http_error: HTTP status client error (400 Bad Request)", "email-signin", "signIn.wrongCredentials"],
  // The transport texts as before.
  ["http_error: HTTP status server error (503 Service Unavailable): UNAVAILABLE", "email-signin", "signIn.serviceDown"],
  ["http_error: error sending request", "email-signup", "signIn.network"],
  ["http_error: operation timed out", "email-signin", "signIn.network"],
  // A portal's or a proxy's page in the service's place, whatever its status.
  ["http_error: not_backend_answer: 200 text/html", "email-signin", "signIn.network"],
  ["http_error: not_backend_answer: 403 text/html", "email-signin", "signIn.network"],
  ["http_error: not_backend_answer: 403 markup body", "email-signup", "signIn.network"],
  ["firebase: http_error: not_backend_answer: 511 text/html", "google", "signIn.network"],
];

describe("a refused sign-in reads as its cause", () => {
  it.each(cases)("%s in %s", (error, method, key) => expect(signInErrorKey(error, method)).toBe(key));

  // Every text the table leads to is a text of its own in both languages.
  it.each([...new Set(cases.map((c) => c[2])), "signIn.sessionEnded"])("%s in en and pt", (key) => {
    for (const dict of [en, pt]) {
      expect(lookup(dict, key)).not.toBe(key);
    }
    expect(lookup(pt, key)).not.toBe(lookup(en, key));
  });

  it("tells the codes apart", () => {
    const texts = new Set(
      ["USER_DISABLED", "TOO_MANY_ATTEMPTS_TRY_LATER", "EMAIL_EXISTS", "WEAK_PASSWORD", "INVALID_EMAIL", "INVALID_PASSWORD"].map(
        (code) => lookup(en, signInErrorKey(refused("400 Bad Request", code), "email-signup")),
      ),
    );
    expect(texts.size).toBe(6);
  });
});

describe("a session the service ended", () => {
  it.each([
    ["session_ended: USER_DISABLED", true],
    ["session_ended: TOKEN_EXPIRED", true],
    ["http_error: error sending request", false],
    [null, false],
  ])("%j", (error, ended) => expect(isSessionEnded(error)).toBe(ended));
});
