// The analytics identity across the sign-in screen: an account's identity, kept from the
// run before, never carries the events of whoever signs in next.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BridgeReply, BridgeRequest } from "../ipc/bridge";
import { FakeNative, settle } from "../test/fakeBridge";
import { signInWithEmail } from "../test/emailSignIn";

// A client that keeps its identity as PostHog does: the one stored by an earlier run at
// start, a user's after identify, a new anonymous one after each reset, which also clears
// the super-properties. Each event is written down with the identity it went out under and
// the window it names.
const client = vi.hoisted(() => {
  const state = { distinctId: "", anonymous: 0, booked: [] as string[], props: {} as Record<string, unknown> };
  return {
    state,
    client: {
      init: () => {},
      register: (p: Record<string, unknown>) => Object.assign(state.props, p),
      capture: (event: string) =>
        state.booked.push(`${event} as ${state.distinctId} in ${String(state.props.window ?? "no window")}`),
      identify: (id: string) => {
        state.distinctId = id;
        state.booked.push(`identify ${id}`);
      },
      reset: () => {
        state.distinctId = `anonymous-${++state.anonymous}`;
        state.props = {};
      },
    },
  };
});

vi.mock("../analytics", async (importOriginal) => {
  const original = await importOriginal<typeof import("../analytics")>();
  const { createAnalytics } = await import("../analytics/analytics");
  const analytics = createAnalytics({
    client: () => client.client,
    settings: () => ({ key: "k", host: "h" }),
    appVersion: () => Promise.resolve("0.1.28"),
  });
  analytics.start("main");
  return { ...original, analytics };
});

import { MainPage } from "./MainPage";

const userB = { user_id: "uid-b", email: "b@x.io", name: "Bea", picture_url: null };

let native: FakeNative;

beforeEach(() => {
  localStorage.clear();
  native = new FakeNative("main");
  client.state.distinctId = "uid-a"; // stored by the run before, when A was signed in
  client.state.booked = [];
});
afterEach(() => {
  cleanup();
  native.uninstall();
});

describe("the sign-in screen drops the analytics identity of the account before", () => {
  it.each([
    ["A's session check fails", { err: "auth_error: TOKEN_EXPIRED" }, undefined],
    ["no session is stored", { ok: null }, undefined],
    ["the launch facts name no session", undefined, { session: null }],
  ] as [string, BridgeReply | undefined, unknown][])("%s, then B signs in", async (_name, check, launch) => {
    let checks = 0;
    native.responder = (r: BridgeRequest) => {
      if (r.op === "listen") return { ok: 1 };
      if (r.op !== "invoke") return { ok: null };
      if (r.cmd === "get_session") return checks++ === 0 && check ? check : { ok: userB };
      if (r.cmd === "sign_in_with_password") return { ok: userB };
      if (r.cmd === "host_platform") return { ok: "linux" };
      if (r.cmd === "get_sync_status") return { ok: { pending: 0, refusedChanges: 0, refusedError: null } };
      return { ok: null };
    };
    if (launch !== undefined) window.__ORVANE__ = { ...window.__ORVANE__!, launch };
    const main = render(<MainPage />).container.querySelector("main")!;
    await act(settle);
    await act(settle);
    expect(main.dataset.state).toBe("login");

    await signInWithEmail("b@x.io");
    expect(main.dataset.state).toBe("app");

    const booked = client.state.booked;
    expect(booked.filter((e) => e.includes(" as uid-a "))).toEqual([]);
    expect(booked.find((e) => e.startsWith("signed_in as "))).toMatch(/^signed_in as anonymous-\d+ in main$/);
    expect(booked.slice(booked.indexOf("identify uid-b"))).toEqual(["identify uid-b", "app_opened as uid-b in main"]);
  });
});
