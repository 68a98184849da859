import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BridgeReply } from "../ipc/bridge";
import { reportFirstScreen } from "./firstScreen";
import { MainPage } from "./MainPage";
import { FakeNative, settle } from "../test/fakeBridge";

let native: FakeNative;
let stop = () => {};
const reports = () => native.requests.filter((r) => r.op === "page_drawn").length;
// Lets a few frames pass, with the promise callbacks they make ready.
const frames = async () => {
  for (let i = 0; i < 3; i++) await act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
  await act(settle);
};

beforeEach(() => {
  localStorage.clear();
  native = new FakeNative("main");
});
afterEach(() => {
  stop();
  cleanup();
  document.body.innerHTML = "";
  native.uninstall();
});

const user = { user_id: "u1", email: "ana@x.io", name: "Ana Lima", picture_url: null };

describe("the main page's first screen", () => {
  it.each<[string, BridgeReply | undefined, string, number]>([
    ["signed out: the sign-in screen", { ok: null }, "login", 1],
    ["signed in: the application", { ok: user }, "app", 1],
    ["a failed launch check: the sign-in screen", { err: "broken" }, "login", 1],
    ["a launch check without an answer: nothing yet", undefined, "loading", 0],
  ])("%s", async (_name, session, state, expected) => {
    native.responder = (r) => {
      if (r.op === "invoke" && r.cmd === "get_session") return session;
      return r.op === "listen" ? { ok: 1 } : { ok: null };
    };
    const view = render(<MainPage />);
    stop = reportFirstScreen(document);
    await frames();
    expect(view.container.querySelector("main")?.dataset.state).toBe(state);
    expect(reports()).toBe(expected);
    // Later screens are not reported again.
    await frames();
    expect(reports()).toBe(expected);
  });

  it("reports once, after the frame, when the screen is already there", async () => {
    document.body.innerHTML = '<main data-page="main" data-state="app"></main>';
    stop = reportFirstScreen(document);
    expect(reports()).toBe(0);
    await frames();
    expect(reports()).toBe(1);
    document.querySelector("main")!.dataset.state = "login";
    await frames();
    expect(reports()).toBe(1);
  });
});
