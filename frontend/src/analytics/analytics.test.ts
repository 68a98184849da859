import { describe, expect, it } from "vitest";
import { createAnalytics, type AnalyticsClient } from "./analytics";

// A client that writes down what it is told, in order.
function recordingClient(log: string[]): AnalyticsClient {
  return {
    init: () => log.push("init"),
    register: (p) => log.push(`register ${Object.keys(p).join(",")}`),
    capture: (event) => log.push(`capture ${event}`),
    identify: (id) => log.push(`identify ${id}`),
    reset: () => log.push("reset"),
  };
}

describe("analytics", () => {
  it("holds events made while the version is asked for until it is registered, in order", async () => {
    const log: string[] = [];
    let answer: (v: string) => void = () => {};
    const analytics = createAnalytics({
      client: () => recordingClient(log),
      settings: () => ({ key: "k", host: "h" }),
      appVersion: () => new Promise<string>((resolve) => (answer = resolve)),
    });
    analytics.start("main");
    analytics.capture("login_shown");
    analytics.identify("u1", null);
    expect(log).toEqual(["init", "register window,platform"]);
    answer("0.1.28");
    await Promise.resolve();
    expect(log).toEqual(["init", "register window,platform", "register app_version", "capture login_shown", "identify u1"]);
    analytics.capture("app_opened");
    expect(log.at(-1)).toBe("capture app_opened");
  });

  it("gives a new identity on resetIdentity and registers the page's super-properties again", async () => {
    const log: string[] = [];
    const analytics = createAnalytics({
      client: () => recordingClient(log),
      settings: () => ({ key: "k", host: "h" }),
      appVersion: () => Promise.resolve("0.1.28"),
    });
    analytics.start("main");
    await Promise.resolve();
    analytics.resetIdentity();
    analytics.reset();
    expect(log.slice(3)).toEqual(["reset", "register window,platform,app_version", "reset"]);
  });

  it("sends what it held when the version cannot be had", async () => {
    const log: string[] = [];
    const analytics = createAnalytics({
      client: () => recordingClient(log),
      settings: () => ({ key: "k", host: "h" }),
      appVersion: () => Promise.reject(new Error("no bridge")),
    });
    analytics.start("main");
    analytics.capture("login_shown");
    await Promise.resolve();
    await Promise.resolve();
    expect(log).toEqual(["init", "register window,platform", "capture login_shown"]);
  });
});
