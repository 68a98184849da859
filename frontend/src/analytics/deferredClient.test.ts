import { describe, expect, it, vi } from "vitest";
import type { AnalyticsClient } from "./analytics";
import { deferredClient } from "./deferredClient";

// A client that records what reaches it; `failing` names calls that throw.
function recorder(failing: string[] = []) {
  const calls: unknown[][] = [];
  const record =
    (name: string) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
      if (failing.includes(name)) throw new Error(name + " failed");
    };
  const client: AnalyticsClient = {
    init: record("init"),
    register: record("register"),
    capture: record("capture"),
    identify: record("identify"),
    reset: record("reset"),
  };
  return { client, calls };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("deferredClient", () => {
  it("replays the calls made while loading, in order, after init; later calls go straight through", async () => {
    const { client, calls } = recorder();
    let arrive: (c: AnalyticsClient) => void = () => {};
    const load = vi.fn(() => new Promise<AnalyticsClient>((r) => (arrive = r)));
    const c = deferredClient(load);
    c.init("key", "https://host");
    c.register({ window: "main" });
    c.capture("app_opened", { a: 1 });
    c.identify("u1", { email: "e" });
    await settle();
    expect(calls).toEqual([]);
    arrive(client);
    await settle();
    c.reset();
    expect(load).toHaveBeenCalledTimes(1);
    expect(calls).toEqual([
      ["init", "key", "https://host"],
      ["register", { window: "main" }],
      ["capture", "app_opened", { a: 1 }],
      ["identify", "u1", { email: "e" }],
      ["reset"],
    ]);
  });

  it.each([
    ["the load fails", () => Promise.reject(new Error("no chunk")), [], []],
    ["init throws", null, ["init"], [["init", "k", "h"]]],
    ["a replayed call throws", null, ["register"], [["init", "k", "h"], ["register", {}], ["capture", "x", undefined], ["capture", "y", undefined]]],
  ] as const)("when %s, nothing throws and only the calls shown arrive", async (_, failedLoad, failing, expected) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { client, calls } = recorder([...failing]);
    const c = deferredClient(failedLoad ?? (() => Promise.resolve(client)));
    c.init("k", "h");
    c.register({});
    c.capture("x");
    await settle();
    c.capture("y");
    expect(calls).toEqual(expected);
    expect(error).toHaveBeenCalled();
  });
});
