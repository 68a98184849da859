import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BridgeReply, BridgeRequest } from "../ipc/bridge";
import { FakeNative, settle } from "../test/fakeBridge";
import { signInWithEmail } from "../test/emailSignIn";
import { localeStore } from "../i18n/locale";
import { MainPage } from "./MainPage";

let native: FakeNative;
const invoked = () =>
  native.requests.filter((r): r is Extract<BridgeRequest, { op: "invoke" }> => r.op === "invoke").map((r) => r.cmd);

// Answers commands from a table; listen requests get listener ids.
function answer(table: Record<string, BridgeReply>) {
  let id = 1;
  native.responder = (r) => {
    if (r.op === "listen") return { ok: id++ };
    if (r.op === "invoke") return table[r.cmd];
    return { ok: null };
  };
}

// The same, keeping the listener id of every event the page listens to.
function answerListening(table: Record<string, BridgeReply>): Map<string, number> {
  const listeners = new Map<string, number>();
  let id = 1;
  native.responder = (r) => {
    if (r.op === "listen") {
      listeners.set(r.event, id);
      return { ok: id++ };
    }
    if (r.op === "invoke") return table[r.cmd];
    return { ok: null };
  };
  return listeners;
}

const user = { user_id: "u1", email: "ana@x.io", name: "Ana Lima", picture_url: null };
// get_sync_status with nothing waiting, nothing refused.
const synced = (more: Record<string, unknown> = {}): BridgeReply => ({
  ok: { pending: 0, lastError: null, lastSyncAt: 0, waitingRecordings: 0, refusedChanges: 0, refusedError: null, ...more },
});

beforeEach(() => {
  localStorage.clear();
  native = new FakeNative("main");
});
afterEach(() => {
  cleanup();
  native.uninstall();
});

async function mount() {
  const view = render(<MainPage />);
  await act(settle);
  await act(settle);
  return view.container.querySelector("main")!;
}

describe("launch check", () => {
  it("shows the sign-in screen without a session", async () => {
    answer({ get_session: { ok: null } });
    const main = await mount();
    expect(main.dataset.state).toBe("login");
    expect(screen.getByText("Welcome to Orvane")).not.toBeNull();
  });

  it("the sign-in screen says where the audio goes and how long it stays", async () => {
    answer({ get_session: { ok: null } });
    await mount();
    const note = document.querySelector(".orv-sign-in-note")?.textContent ?? "";
    expect(note).toContain(
      "Your audio goes to the transcription service when a meeting stops, and is kept on this computer for 30 days for re-transcription, then deleted.",
    );
    expect(note).toContain("Transcripts and summaries sync encrypted to Orvane.");
    expect(note).not.toMatch(/don't save|only to transcribe/);
  });

  it("shows the shell with a session, and the sign-in screen when the check fails", async () => {
    answer({ get_session: { ok: user }, host_platform: { ok: "windows" }, get_sync_status: synced({ pending: 3 }) });
    const main = await mount();
    expect(main.dataset.state).toBe("app");
    expect(screen.getByText("3 pending")).not.toBeNull();
    expect(screen.getByText("Ana Lima")).not.toBeNull();
    cleanup();
    answer({ get_session: { err: "auth_error: unreadable" } });
    expect((await mount()).dataset.state).toBe("login");
  });
});

// The sign-in service ended the session (account disabled or deleted, password changed
// elsewhere): at launch, and while the app runs.
describe("a session the service ended", () => {
  const endedText = "Your session has ended. Sign in again to go on.";

  it("at launch: the sign-in screen says so; another failure shows the plain screen", async () => {
    answer({ get_session: { err: "session_ended: USER_DISABLED" } });
    const main = await mount();
    expect(main.dataset.state).toBe("login");
    expect(screen.getByRole("alert").textContent).toBe(endedText);
    cleanup();
    answer({ get_session: { err: "auth_error: unreadable" } });
    expect((await mount()).dataset.state).toBe("login");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("while the app runs: the event leads to the sign-in screen saying so", async () => {
    const listeners = answerListening({
      get_session: { ok: user },
      host_platform: { ok: "windows" },
      get_sync_status: synced({ pending: 1 }),
    });
    const main = await mount();
    expect(main.dataset.state).toBe("app");
    expect(listeners.has("session-ended")).toBe(true);
    await act(async () => native.event("session-ended", listeners.get("session-ended")!, { code: "USER_DISABLED" }));
    await act(settle);
    expect(main.dataset.state).toBe("login");
    expect(screen.getByRole("alert").textContent).toBe(endedText);
  });
});

// What the native side hands the first document at start (window.__ORVANE__.launch).
describe("launch facts", () => {
  const handOver = (launch: unknown) => {
    window.__ORVANE__ = { ...window.__ORVANE__!, platform: "windows", launch };
  };

  it.each([
    ["a stored session: the shell", { session: user }, "app", "Ana Lima"],
    ["no stored session: the sign-in screen", { session: null }, "login", "Welcome to Orvane"],
  ])("%s in the first render, with neither get_session nor host_platform", async (_name, launch, state, text) => {
    answer({ get_sync_status: synced() });
    handOver(launch);
    const main = render(<MainPage />).container.querySelector("main")!;
    expect(main.dataset.state).toBe(state);
    expect(screen.queryByText("Loading…")).toBeNull();
    expect(screen.getByText(text)).not.toBeNull();
    await act(settle);
    await act(settle);
    expect(main.dataset.state).toBe(state);
    expect(invoked()).not.toContain("get_session");
    expect(invoked()).not.toContain("host_platform");
  });

  it.each([
    ["none (a session file that could not be read)", undefined],
    ["of another shape", { session: { name: "Ana" } }],
  ])("when they are %s, the check waits for get_session", async (_name, launch) => {
    answer({ host_platform: { ok: "windows" }, get_sync_status: synced() }); // get_session stays pending
    if (launch !== undefined) handOver(launch);
    const main = render(<MainPage />).container.querySelector("main")!;
    expect(main.dataset.state).toBe("loading");
    expect(screen.getByText("Loading…")).not.toBeNull();
    await act(settle);
    expect(invoked()).toContain("get_session");
    native.answer("invoke", { ok: user });
    await act(settle);
    await act(settle);
    expect(main.dataset.state).toBe("app");
    expect(screen.getByText("Ana Lima")).not.toBeNull();
  });

  // The stored token ran out: the shell at once, get_session (which refreshes) behind it,
  // however long it takes; its answer then counts as at launch.
  it.each([
    ["renewed", { ok: { ...user, name: "Ana Renewed" } }, "app", "Ana Renewed", null],
    ["out of reach: the stored user", { ok: user }, "app", "Ana Lima", null],
    ["ended by the service", { err: "session_ended: USER_DISABLED" }, "login", "Welcome to Orvane",
      "Your session has ended. Sign in again to go on."],
  ] as const)("a token that ran out: the shell in the first render, then %s", async (_name, reply, state, text, alert) => {
    answer({ get_sync_status: synced() }); // get_session stays pending
    handOver({ session: user, expired: true });
    const main = render(<MainPage />).container.querySelector("main")!;
    expect(main.dataset.state).toBe("app");
    expect(screen.queryByText("Loading…")).toBeNull();
    expect(screen.getByText("Ana Lima")).not.toBeNull();
    await act(settle);
    await act(settle);
    expect(invoked()).toContain("get_session");
    expect(main.dataset.state).toBe("app");
    const asked = native.pending.find((p) => p.request.op === "invoke" && p.request.cmd === "get_session");
    asked!.resolve(reply);
    await act(settle);
    await act(settle);
    expect(main.dataset.state).toBe(state);
    expect(screen.getByText(text)).not.toBeNull();
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(alert);
  });

  it("serve the first check only: the check after a sign-in asks get_session", async () => {
    answer({
      get_session: { ok: user },
      sign_in_with_password: { ok: user },
      host_platform: { ok: "windows" },
      get_sync_status: synced(),
    });
    handOver({ session: null });
    const main = await mount();
    expect(invoked()).not.toContain("get_session");
    expect(window.__ORVANE__?.launch).toBeUndefined();
    await signInWithEmail("ana@x.io");
    expect(invoked()).toContain("get_session");
    expect(main.dataset.state).toBe("app");
  });
});

// Fills in the e-mail form as given and submits it.
async function submitEmailForm(email: string, password: string) {
  fireEvent.change(screen.getByPlaceholderText("you@example.com"), { target: { value: email } });
  fireEvent.change(screen.getByPlaceholderText("Password"), { target: { value: password } });
  fireEvent.submit(screen.getByPlaceholderText("Password").closest("form")!);
  await act(settle);
}

describe("sign-in screen", () => {
  it("refuses empty fields without a command and shows a readable failure", async () => {
    answer({
      get_session: { ok: null },
      sign_in_with_password: { err: "http_error: HTTP status client error (400 Bad Request)" },
    });
    await mount();
    fireEvent.click(screen.getByText("Sign in with Email"));
    fireEvent.change(screen.getByPlaceholderText("you@example.com"), { target: { value: "ana@x.io" } });
    fireEvent.submit(screen.getByPlaceholderText("Password").closest("form")!);
    expect(screen.getByRole("alert").textContent).toBe("Email and password are required.");
    expect(invoked()).not.toContain("sign_in_with_password");

    fireEvent.change(screen.getByPlaceholderText("Password"), { target: { value: " " } });
    fireEvent.submit(screen.getByPlaceholderText("Password").closest("form")!);
    await act(settle);
    const sent = native.requests.find((r) => r.op === "invoke" && r.cmd === "sign_in_with_password");
    expect(sent && "args" in sent && sent.args).toEqual({ email: "ana@x.io", password: " " });
    expect(screen.getByRole("alert").textContent).toBe("That email and password don't match an account.");

    // The typed e-mail survives a mode change; the error does not.
    fireEvent.click(screen.getByText("Don't have an account? Sign up"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect((screen.getByPlaceholderText("you@example.com") as HTMLInputElement).value).toBe("ana@x.io");
  });

  it("says that a refused sign-up failed, not a sign-in, with the command's own text", async () => {
    const refusal =
      "1 change of a@x.io has not synced yet and signing up for a new account would discard it. Sign in as a@x.io again to sync it, or sign in as a@x.io and sign out to discard it.";
    answer({ get_session: { ok: null }, sign_up_with_password: { err: refusal } });
    await mount();
    fireEvent.click(screen.getByText("Sign in with Email"));
    fireEvent.click(screen.getByText("Don't have an account? Sign up"));
    await submitEmailForm("b@x.io", "pw");
    const alert = screen.getByRole("alert");
    expect(alert.firstChild?.textContent).toBe("Email sign-up failed.");
    expect(alert.querySelector("[data-error-detail]")?.textContent).toBe(refusal);
  });

  // The web view's own check of the e-mail field may stop the next submit, so an alert
  // about what was submitted must not outlive a change of either field.
  it.each([
    ["the empty-field alert", "you@example.com", "", "Email and password are required."],
    ["the empty-field alert", "Password", "", "Email and password are required."],
    ["a failed sign-in's alert", "you@example.com", "pw", "That email and password don't match an account."],
    ["a failed sign-in's alert", "Password", "pw", "That email and password don't match an account."],
  ])("%s goes once the field %s changes", async (_what, field, password, alert) => {
    answer({ get_session: { ok: null }, sign_in_with_password: { err: "http_error: HTTP status client error (400 Bad Request)" } });
    await mount();
    fireEvent.click(screen.getByText("Sign in with Email"));
    await submitEmailForm("ana@x.io", password);
    expect(screen.getByRole("alert").textContent).toBe(alert);
    fireEvent.change(screen.getByPlaceholderText(field), { target: { value: "ana@" } });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  // The screen reads in English in either interface language, failures too; a generic
  // line is followed by the command's own text.
  it.each([
    ["pt", "browser open error: Operation not supported", "Google sign-in failed. Try again.", "browser open error: Operation not supported"],
    ["en", "browser open error: Operation not supported", "Google sign-in failed. Try again.", "browser open error: Operation not supported"],
    ["pt", "google_oauth: timed out waiting for callback", "The Google sign-in took too long. Try again.", null],
    [
      "en",
      "firebase: auth_error: this e-mail already has an account with a password: sign in with the e-mail and password instead",
      "This email already has an account with a password. Sign in with your email and password instead.",
      null,
    ],
  ])("in %s a Google failure %j reads as one language with its cause", async (locale, err, line, detail) => {
    localeStore.set(locale as "en" | "pt");
    try {
      answer({ get_session: { ok: null }, sign_in_with_google: { err } });
      await mount();
      fireEvent.click(screen.getByText("Sign in with Google"));
      await act(settle);
      const alert = screen.getByRole("alert");
      expect(alert.firstChild?.textContent).toBe(line);
      expect(alert.querySelector("[data-error-detail]")?.textContent ?? null).toBe(detail);
      expect(screen.getByText("Sign in with Email")).toBeTruthy();
    } finally {
      localeStore.set("en");
    }
  });

  it("lets a Google wait be cancelled", async () => {
    answer({ get_session: { ok: null } }); // sign_in_with_google stays pending
    await mount();
    fireEvent.click(screen.getByText("Sign in with Google"));
    expect(screen.getByText("Opening browser…").closest("button")!.disabled).toBe(true);
    expect(screen.getByText("Sign in with Email").closest("button")!.disabled).toBe(true);
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.getByText("Sign in with Google").closest("button")!.disabled).toBe(false);
    expect(invoked()).toContain("cancel_sign_in");
  });
});

describe("sign-out", () => {
  it("asks first while changes are unsent, and keeps the shell when it fails", async () => {
    answer({
      get_session: { ok: user },
      host_platform: { ok: "windows" },
      get_sync_status: { ok: { pending: 2, lastError: null, lastSyncAt: 0, waitingRecordings: 0 } },
      sign_out: { err: "a meeting is recording" },
    });
    const main = await mount();
    fireEvent.click(screen.getByLabelText("Sign out"));
    await act(settle);
    expect(invoked()).not.toContain("sign_out");
    fireEvent.click(screen.getByText("Sign out anyway"));
    await act(settle);
    expect(invoked()).toContain("sign_out");
    expect(main.dataset.state).toBe("app");
    expect(screen.getByRole("dialog").textContent).toContain("Couldn't sign out: a meeting is recording");
  });

  it("returns to the sign-in screen after a sign-out with nothing pending", async () => {
    answer({
      get_session: { ok: user },
      host_platform: { ok: "windows" },
      get_sync_status: { ok: { pending: 0, lastError: null, lastSyncAt: 0, waitingRecordings: 0 } },
      sign_out: { ok: null },
    });
    const main = await mount();
    fireEvent.click(screen.getByLabelText("Sign out"));
    await act(settle);
    expect(main.dataset.state).toBe("login");
  });

  // The counts are asked at the click: the sidebar's may be seconds old, and it does not
  // count the recordings. Each count of one is singular, and so is the removal of one thing.
  it.each([
    ["en", 1, 0, "1 change has not synced yet. Signing out removes it from this computer. Sign out anyway?"],
    ["en", 2, 0, "2 changes have not synced yet. Signing out removes them from this computer. Sign out anyway?"],
    ["en", 0, 1, "1 recording is still waiting for its transcript. Signing out removes it from this computer. Sign out anyway?"],
    ["en", 0, 2, "2 recordings are still waiting for their transcript. Signing out removes them from this computer. Sign out anyway?"],
    [
      "en",
      3,
      1,
      "3 changes have not synced yet and 1 recording is still waiting for its transcript. Signing out removes them from this computer. Sign out anyway?",
    ],
    [
      "en",
      1,
      2,
      "1 change has not synced yet and 2 recordings are still waiting for their transcript. Signing out removes them from this computer. Sign out anyway?",
    ],
    ["pt", 1, 0, "1 alteração ainda não sincronizou. Sair apaga ela deste computador. Sair mesmo assim?"],
    ["pt", 4, 0, "4 alterações ainda não sincronizaram. Sair apaga elas deste computador. Sair mesmo assim?"],
    ["pt", 0, 1, "1 gravação ainda está esperando a transcrição. Sair apaga ela deste computador. Sair mesmo assim?"],
    ["pt", 0, 3, "3 gravações ainda estão esperando a transcrição. Sair apaga elas deste computador. Sair mesmo assim?"],
    [
      "pt",
      1,
      1,
      "1 alteração ainda não sincronizou e 1 gravação ainda está esperando a transcrição. Sair apaga elas deste computador. Sair mesmo assim?",
    ],
    [
      "pt",
      2,
      5,
      "2 alterações ainda não sincronizaram e 5 gravações ainda estão esperando a transcrição. Sair apaga elas deste computador. Sair mesmo assim?",
    ],
  ])("in %s asks first with %i changes and %i recordings waiting, naming both", async (locale, changes, recordings, text) => {
    localeStore.set(locale as "en" | "pt");
    try {
      answer({
        get_session: { ok: user },
        host_platform: { ok: "windows" },
        get_sync_status: { ok: { pending: changes, lastError: null, lastSyncAt: 0, waitingRecordings: recordings } },
        sign_out: { ok: null },
      });
      const main = await mount();
      fireEvent.click(screen.getByLabelText(locale === "pt" ? "Sair" : "Sign out"));
      await act(settle);
      expect(invoked()).not.toContain("sign_out");
      expect(screen.getByRole("dialog").textContent).toContain(text);
      fireEvent.click(screen.getByText(locale === "pt" ? "Sair mesmo assim" : "Sign out anyway"));
      await act(settle);
      expect(main.dataset.state).toBe("login");
    } finally {
      localeStore.set("en");
    }
  });

  // A change the backend refused for good never syncs: sign-out asks first, naming it as
  // lost, also when nothing else waits; cancel keeps it.
  it.each([
    [
      "en",
      1,
      0,
      0,
      "1 change was not accepted by the backend and will be lost (http_400: name_invalid). Sign out anyway?",
    ],
    [
      "en",
      2,
      3,
      0,
      "2 changes were not accepted by the backend and will be lost (http_400: name_invalid). 3 changes have not synced yet. Signing out removes them from this computer. Sign out anyway?",
    ],
    [
      "en",
      1,
      0,
      1,
      "1 change was not accepted by the backend and will be lost (http_400: name_invalid). 1 recording is still waiting for its transcript. Signing out removes it from this computer. Sign out anyway?",
    ],
    [
      "pt",
      2,
      0,
      0,
      "2 alterações não foram aceitas pelo servidor e vão ser perdidas (http_400: name_invalid). Sair mesmo assim?",
    ],
  ])("in %s with %i refused, %i pending and %i recordings it names the refused as lost", async (locale, refused, pending, recordings, text) => {
    localeStore.set(locale as "en" | "pt");
    try {
      answer({
        get_session: { ok: user },
        host_platform: { ok: "windows" },
        get_sync_status: synced({
          pending,
          waitingRecordings: recordings,
          refusedChanges: refused,
          refusedError: "http_400: name_invalid",
        }),
        sign_out: { ok: null },
      });
      const main = await mount();
      fireEvent.click(screen.getByLabelText(locale === "pt" ? "Sair" : "Sign out"));
      await act(settle);
      expect(invoked()).not.toContain("sign_out");
      expect(screen.getByRole("dialog").textContent).toContain(text);
      fireEvent.click(screen.getByText(locale === "pt" ? "Cancelar" : "Cancel"));
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(invoked()).not.toContain("sign_out");
      expect(main.dataset.state).toBe("app");
    } finally {
      localeStore.set("en");
    }
  });

  it("asks first, saying so, when the counts cannot be read", async () => {
    answer({
      get_session: { ok: user },
      host_platform: { ok: "windows" },
      get_sync_status: { err: "database is locked" },
      sign_out: { ok: null },
    });
    await mount();
    fireEvent.click(screen.getByLabelText("Sign out"));
    await act(settle);
    expect(invoked()).not.toContain("sign_out");
    expect(screen.getByRole("dialog").textContent).toContain("Couldn't check for unsynced changes");
  });
});

// Signing in as another account wipes that account's data, the changes the backend
// refused for good with it (they never sync and refuse no sign-in): the answer names them
// and the shell says they are lost, until the user closes the notice.
describe("sign-in as another account", () => {
  it.each([
    ["en", 0, null],
    ["en", 1, "1 change of the account signed in before was not accepted by the backend and is lost (http_413: too large)."],
    ["en", 2, "2 changes of the account signed in before were not accepted by the backend and are lost (http_413: too large)."],
    ["pt", 2, "2 alterações da conta anterior não foram aceitas pelo servidor e foram perdidas (http_413: too large)."],
  ])("in %s, having discarded %i refused changes, says %j", async (locale, n, text) => {
    localeStore.set(locale as "en" | "pt");
    try {
      const discarded = n === 0 ? {} : { discarded_changes: n, discarded_reason: "http_413: too large" };
      answer({
        get_session: { ok: user },
        sign_in_with_password: { ok: { ...user, ...discarded } },
        host_platform: { ok: "windows" },
        get_sync_status: synced(),
      });
      window.__ORVANE__ = { ...window.__ORVANE__!, platform: "windows", launch: { session: null } };
      const main = await mount();
      await signInWithEmail("ana@x.io");
      expect(main.dataset.state).toBe("app");
      expect(screen.queryByRole("dialog")?.querySelector("p")?.textContent ?? null).toBe(text);
      expect(main.querySelector('[data-dialog="switch"]') !== null).toBe(text !== null);
      if (text === null) return;
      fireEvent.click(screen.getByText("OK"));
      expect(screen.queryByRole("dialog")).toBeNull();
    } finally {
      localeStore.set("en");
    }
  });
});

describe("sidebar shortcut", () => {
  it("collapses with Ctrl+B and remembers it", async () => {
    answer({ get_session: { ok: user }, host_platform: { ok: "windows" }, get_sync_status: synced() });
    const main = await mount();
    fireEvent.keyDown(window, { key: "b", ctrlKey: true });
    expect(main.querySelector("nav")!.dataset.sidebar).toBe("collapsed");
    expect(localStorage.getItem("orvane.sidebar")).toBe("collapsed");
  });
});

// The pull after a sign-in stores the account's folders and meetings after the shell was
// drawn; its reports on "capture-event" make the home list and the sidebar read again.
// The upload's reports (a table name) bring nothing and read nothing.
describe("rows pulled after a sign-in", () => {
  const pulledMeeting = {
    id: "m-pulled",
    title: "Pulled standup",
    startedAt: Date.now() - 60_000,
    endedAt: null,
    durationMs: 60_000,
    status: "done",
    hasSummary: false,
    notes: null,
    folderId: "f-pulled",
  };
  const pulledFolder = { id: "f-pulled", name: "Pulled folder", position: 0, clientUpdatedAt: "1", meetingCount: 1 };

  it.each([
    ["pull-folders-1", true],
    ["pull-meetings-1", true],
    ["pulled-1-meetings", true],
    ["meetings", false],
  ])("a SyncProgress of %s reads the lists again: %s", async (lastTable, readsAgain) => {
    let stored = false;
    const listeners = new Map<string, number>();
    native.responder = (r) => {
      if (r.op === "listen") {
        listeners.set(r.event, listeners.size + 1);
        return { ok: listeners.size };
      }
      if (r.op !== "invoke") return { ok: null };
      const table: Record<string, BridgeReply> = {
        sign_in_with_password: { ok: user },
        get_session: { ok: user },
        host_platform: { ok: "windows" },
        get_sync_status: synced(),
        list_meetings: { ok: stored ? [pulledMeeting] : [] },
        list_folders: { ok: stored ? [pulledFolder] : [] },
        calendar_status: { ok: "unavailable" },
      };
      return table[r.cmd];
    };
    window.__ORVANE__ = { ...window.__ORVANE__!, platform: "windows", launch: { session: null } };
    const main = await mount();
    await signInWithEmail("ana@x.io");
    expect(main.dataset.state).toBe("app");
    expect(screen.queryByText("Pulled standup")).toBeNull();
    const reads = () => invoked().filter((c) => c === "list_meetings" || c === "list_folders").length;
    const before = reads();

    stored = true;
    const id = listeners.get("capture-event");
    expect(id).toBeDefined();
    await act(async () => {
      native.event("capture-event", id!, { type: "SyncProgress", data: { remaining: 0, lastTable } });
      await settle();
    });
    await act(settle);
    expect(screen.queryByText("Pulled standup") !== null).toBe(readsAgain);
    expect(screen.queryByText("Pulled folder") !== null).toBe(readsAgain);
    if (!readsAgain) expect(reads()).toBe(before);
  });
});

// A query found the database file damaged: before the shell was drawn (asked) or while it
// runs (the event). The notice takes the library's place; no list, no sync state.
describe("a damaged database", () => {
  const damage = {
    path: "/home/ana/.local/share/com.orvane.app/orvane.db",
    error: "error returned from database: (code: 11) database disk image is malformed",
  };

  it.each([
    ["known when the shell is drawn", true],
    ["met while the shell runs", false],
  ])("%s: says so, where the file is and that it is kept, and shows no list or sync state", async (_, known) => {
    const listeners = answerListening({
      get_session: { ok: user },
      host_platform: { ok: "windows" },
      get_sync_status: synced(),
      list_folders: { err: damage.error },
      list_meetings: { err: damage.error },
      calendar_status: { ok: "unavailable" },
      get_database_damage: { ok: known ? damage : null },
    });
    const main = await mount();
    expect(main.dataset.state).toBe("app");
    if (!known) {
      expect(screen.getByText("All synced")).not.toBeNull();
      expect(document.querySelector("[data-database-damaged]")).toBeNull();
      await act(async () => native.event("database-damaged", listeners.get("database-damaged")!, damage));
      await act(settle);
    }
    const notice = document.querySelector("[data-database-damaged]");
    expect(notice).not.toBeNull();
    expect(notice!.textContent).toContain("The database is damaged");
    expect(notice!.querySelector("[data-database-path]")!.textContent).toBe(damage.path);
    expect(notice!.textContent).toContain("The file is kept as it is: Orvane doesn't repair, delete or rewrite it.");
    expect(notice!.querySelector("[data-error-detail]")!.textContent).toBe(damage.error);
    expect(screen.queryByText("All synced")).toBeNull();
    expect(document.querySelector("[data-sync-indicator]")).toBeNull();
    expect(screen.queryByText("Sign out")).toBeNull();
  });
});
