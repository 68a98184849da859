import { describe, expect, it } from "vitest";
import { progressEvent } from "../analytics/analytics";
import { displayName, initialOf } from "../account/Avatar";
import { modifierText } from "../common/keyNames";
import { shortcutAction, type ShortcutKey, type ShortcutState } from "./shortcuts";
import { signInErrorKey } from "../account/signInErrors";

const idle: ShortcutState = { paletteOpen: false, meetingOpen: false, recording: false, recordingViewOpen: false };
const key = (k: string, more: Partial<ShortcutKey> = {}): ShortcutKey => ({
  key: k,
  ctrlKey: true,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  typing: false,
  ...more,
});

describe("shortcuts", () => {
  it.each([
    ["Ctrl+K", key("k"), idle, "toggle-palette"],
    ["Meta+K", key("k", { ctrlKey: false, metaKey: true }), idle, "toggle-palette"],
    ["Ctrl+K while typing", key("k", { typing: true }), idle, "toggle-palette"],
    ["Ctrl+Shift+K (key K)", key("K", { shiftKey: true }), idle, null],
    ["Escape, palette open", key("Escape", { ctrlKey: false }), { ...idle, paletteOpen: true }, "close-palette"],
    ["Escape, palette closed", key("Escape", { ctrlKey: false }), idle, null],
    ["Ctrl+B", key("b"), idle, "toggle-sidebar"],
    ["Ctrl+B while typing", key("b", { typing: true }), idle, null],
    ["b alone", key("b", { ctrlKey: false }), idle, null],
    ["Ctrl+N", key("n"), idle, "new-meeting"],
    ["Ctrl+N (caps)", key("N"), idle, "new-meeting"],
    ["Ctrl+Shift+N", key("N", { shiftKey: true }), idle, null],
    ["Ctrl+Alt+N", key("n", { altKey: true }), idle, null],
    ["Ctrl+N while typing", key("n", { typing: true }), idle, null],
    ["Ctrl+N, meeting open", key("n"), { ...idle, meetingOpen: true }, null],
    ["Ctrl+N, recording", key("n"), { ...idle, recording: true }, null],
    ["Ctrl+N, recording view open", key("n"), { ...idle, recordingViewOpen: true }, null],
  ] as const)("%s", (_name, k, state, action) => expect(shortcutAction(k, state)).toBe(action));

  it.each([
    ["MacIntel", "⌘"],
    ["iPad", "⌘"],
    ["Linux x86_64", "Ctrl+"],
  ])("modifier on %s is %s", (platform, text) => expect(modifierText(platform)).toBe(text));
});

describe("sign-in errors", () => {
  it.each([
    ["http_error: HTTP status client error (400 Bad Request)", "email-signin", "signIn.wrongCredentials"],
    ["http_error: HTTP status client error (400 Bad Request)", "email-signup", "signIn.signUpRejected"],
    ["http_error: HTTP status server error (503 Service Unavailable)", "email-signin", "signIn.serviceDown"],
    ["http_error: error sending request", "email-signin", "signIn.network"],
    ["google_oauth: timed out waiting for callback", "google", "signIn.googleTimedOut"],
    ["google_oauth: token exchange failed", "google", "signIn.googleFailed"],
    [
      "firebase: auth_error: this e-mail already has an account with a password: sign in with the e-mail and password instead",
      "google",
      "signIn.emailHasPassword",
    ],
    [{ not: "a text" }, "email-signin", "signIn.emailFailed"],
    [{ not: "a text" }, "email-signup", "signIn.signUpFailed"],
    ["1 change of a@x.io has not synced yet and signing up for a new account would discard it.", "email-signup", "signIn.signUpFailed"],
  ] as const)("%j in %s", (error, method, k) => expect(signInErrorKey(error, method)).toBe(k));
});

describe("user shown in the sidebar", () => {
  it.each([
    [{ user_id: "u", name: "  Ana Lima ", email: "ana@x.io" }, "Ana Lima", "A"],
    [{ user_id: "u", name: "", email: "bo@x.io" }, "bo@x.io", "B"],
    [{ user_id: "u" }, "Signed in", "?"],
    [null, "Signed in", "?"],
    [{ user_id: "u", name: "élise" }, "élise", "É"],
  ])("%j", (user, name, initial) => {
    expect(displayName(user, "Signed in")).toBe(name);
    expect(initialOf(user)).toBe(initial);
  });
});

describe("progress messages as usage events", () => {
  it.each([
    [{ type: "Stopped", data: { durationMs: 90400 } }, ["recording_stopped", { duration_s: 90 }]],
    [{ type: "Stopped", data: { durationMs: 90500 } }, ["recording_stopped", { duration_s: 91 }]],
    [{ type: "CallEnded", data: { app: "Zoom" } }, ["recording_auto_stopped", { reason: "call_ended", app: "Zoom" }]],
    [{ type: "InactivityAutoStop" }, ["recording_auto_stopped", { reason: "silence" }]],
    [{ type: "SummaryError", data: { recoverable: true } }, ["summary_failed", { recoverable: true }]],
    [{ type: "CaptureError", data: { code: -3805 } }, ["capture_error", { code: -3805 }]],
    [{ type: "TranscriptReady" }, ["transcript_ready", undefined]],
    [{ type: "AudioLevel", data: { mic: 0.2 } }, null],
  ])("%j", (event, mapped) => expect(progressEvent(event)).toEqual(mapped));
});
