import { afterEach, describe, expect, it } from "vitest";
import { FakeNative } from "../test/fakeBridge";
import { BAD_REPLY, BRIDGE_UNAVAILABLE } from "./bridge";
import { invoke } from "./invoke";

let native: FakeNative | undefined;
afterEach(() => native?.uninstall());

describe("invoke", () => {
  it("sends the command with an empty argument object when given none", async () => {
    native = new FakeNative();
    native.responder = () => ({ ok: "windows" });
    await expect(invoke("host_platform")).resolves.toBe("windows");
    expect(native.requests).toEqual([{ op: "invoke", cmd: "host_platform", args: {} }]);
  });

  it.each([
    ["the command's error text", { err: "command nope not found" }, "command nope not found"],
    ["a non-text error value as it is", { err: { code: 7 } }, { code: 7 }],
    ["its own text for a reply without ok or err", {}, BAD_REPLY],
  ])("rejects with %s", async (_name, reply, expected) => {
    native = new FakeNative();
    native.responder = () => reply as never;
    await expect(invoke("nope")).rejects.toEqual(expected);
  });

  it("resolves null results as null, not as a failure", async () => {
    native = new FakeNative();
    native.responder = () => ({ ok: null });
    await expect(invoke("stop_meeting")).resolves.toBeNull();
  });

  it("rejects when the page has no bridge", async () => {
    native = undefined;
    await expect(invoke("host_platform")).rejects.toBe(BRIDGE_UNAVAILABLE);
  });

  it("lets completions come in any order", async () => {
    native = new FakeNative();
    const first = invoke("list_meetings");
    const second = invoke("get_pending_count");
    await Promise.resolve();
    native.pending[1].resolve({ ok: 3 });
    await expect(second).resolves.toBe(3);
    native.pending[0].resolve({ ok: [] });
    await expect(first).resolves.toEqual([]);
  });
});
