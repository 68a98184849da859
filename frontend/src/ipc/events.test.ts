import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeNative, settle } from "../test/fakeBridge";
import { emitTo, listen, subscribe, type EventEnvelope } from "./events";

let native: FakeNative;
let nextId: number;
beforeEach(() => {
  native = new FakeNative("recording-pill");
  nextId = 40;
});
afterEach(() => native.uninstall());

// Answers listen with a fresh listener id and unlisten with null.
function answerAll() {
  native.responder = (r) => (r.op === "listen" ? { ok: ++nextId } : { ok: null });
}

describe("listen", () => {
  it("hands the handler the events of its listener id as envelopes", async () => {
    answerAll();
    const seen: EventEnvelope<unknown>[] = [];
    await listen("pill-state", (e) => seen.push(e));
    await listen("pill-level", () => {
      throw new Error("not this one");
    });
    expect(native.requests).toEqual([
      { op: "listen", event: "pill-state" },
      { op: "listen", event: "pill-level" },
    ]);
    native.event("pill-state", 41, { startedAt: 5, pausedMs: 0, pausedAt: null });
    expect(seen).toEqual([{ event: "pill-state", id: 41, payload: { startedAt: 5, pausedMs: 0, pausedAt: null } }]);
  });

  it("removes the handler at once on unlisten, before the native side answers", async () => {
    answerAll();
    const seen: unknown[] = [];
    const unlisten = await listen("summary-event", (e) => seen.push(e.payload));
    native.responder = () => undefined;
    const done = unlisten();
    native.event("summary-event", 41, "after");
    expect(seen).toEqual([]);
    expect(native.answer("unlisten", { ok: null })).toEqual({ op: "unlisten", event: "summary-event", id: 41 });
    await done;
    await unlisten();
    expect(native.requests.filter((r) => r.op === "unlisten")).toHaveLength(1);
  });

  it("settles unlisten even when the native side refuses it", async () => {
    answerAll();
    const unlisten = await listen("summary-event", () => {});
    native.responder = () => ({ err: "no such listener" });
    await expect(unlisten()).resolves.toBeUndefined();
  });

  it("hands over, in order, the events that reached the page before the answer to listen", async () => {
    const seen: unknown[] = [];
    const listening = listen("database-damaged", (e) => seen.push(e.payload));
    native.event("database-damaged", 90, "first");
    native.event("database-damaged", 90, "second");
    native.event("database-damaged", 91, "another listener's");
    native.answer("listen", { ok: 90 });
    const unlisten = await listening;
    expect(seen).toEqual(["first", "second"]);
    native.responder = () => ({ ok: null });
    await unlisten();
    native.event("database-damaged", 90, "after unlisten");
    expect(seen).toEqual(["first", "second"]);
  });

  it("rejects when the subscription fails", async () => {
    native.responder = () => ({ err: "Command plugin:event|listen not allowed by ACL" });
    await expect(listen("detect-payload", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
  });
});

describe("subscribe", () => {
  it("undoes a subscription whose teardown came before it was registered", async () => {
    const seen: unknown[] = [];
    const teardown = subscribe("pill-state", (e) => seen.push(e.payload));
    teardown();
    native.answer("listen", { ok: 7 });
    native.event("pill-state", 7, "between registration and unlisten");
    await settle();
    expect(native.requests).toEqual([
      { op: "listen", event: "pill-state" },
      { op: "unlisten", event: "pill-state", id: 7 },
    ]);
    native.event("pill-state", 7, "after");
    expect(seen).toEqual([]);
  });

  it("receives events until teardown, then unlistens", async () => {
    answerAll();
    const seen: unknown[] = [];
    const teardown = subscribe("pill-level", (e) => seen.push(e.payload));
    await settle();
    native.event("pill-level", 41, { sys: 0.1, mic: 0.2 });
    teardown();
    native.event("pill-level", 41, { sys: 0.3, mic: 0.4 });
    await settle();
    expect(seen).toEqual([{ sys: 0.1, mic: 0.2 }]);
    expect(native.requests.at(-1)).toEqual({ op: "unlisten", event: "pill-level", id: 41 });
  });

  it("does nothing on teardown when the subscription failed", async () => {
    native.responder = () => ({ err: "refused" });
    const teardown = subscribe("pill-level", () => {});
    await settle();
    teardown();
    await settle();
    expect(native.requests).toEqual([{ op: "listen", event: "pill-level" }]);
  });
});

describe("emitTo", () => {
  it("sends the event to a window by label, with an empty object by default", async () => {
    native.responder = () => ({ ok: null });
    await emitTo("main", "pill-ready");
    await emitTo("main", "detect-accept", { title: "Standup" });
    expect(native.requests).toEqual([
      { op: "emit_to", target: "main", event: "pill-ready", payload: {} },
      { op: "emit_to", target: "main", event: "detect-accept", payload: { title: "Standup" } },
    ]);
  });

  it("completes only when the shell has taken the event", async () => {
    let done = false;
    const sent = emitTo("recording-pill", "pill-level", { sys: 0, mic: 0 }).then(() => (done = true));
    await settle();
    expect(done).toBe(false);
    native.answer("emit_to", { ok: null });
    await sent;
    expect(done).toBe(true);
  });
});
