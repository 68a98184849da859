import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeNative, settle } from "../test/fakeBridge";
import { Channel } from "./channel";
import { invoke } from "./invoke";

let native: FakeNative;
beforeEach(() => {
  native = new FakeNative();
});
afterEach(() => native.uninstall());

function recordingChannel() {
  const seen: unknown[] = [];
  const channel = new Channel<unknown>((m) => seen.push(m));
  return { channel, seen };
}

describe("channel delivery", () => {
  it.each([
    ["in order", [0, 1, 2, 3]],
    ["reversed", [3, 2, 1, 0]],
    ["shuffled", [2, 0, 3, 1]],
    ["first last", [1, 2, 3, 0]],
  ])("hands messages over in sending order when they arrive %s", (_name, arrival) => {
    const { channel, seen } = recordingChannel();
    for (const seq of arrival) native.channel(channel.id, seq, `m${seq}`);
    expect(seen).toEqual(["m0", "m1", "m2", "m3"]);
  });

  it("holds messages behind a gap until the gap is filled", () => {
    const { channel, seen } = recordingChannel();
    native.channel(channel.id, 0, "m0");
    native.channel(channel.id, 2, "m2");
    native.channel(channel.id, 3, "m3");
    expect(seen).toEqual(["m0"]);
    native.channel(channel.id, 1, "m1");
    expect(seen).toEqual(["m0", "m1", "m2", "m3"]);
  });

  it("ignores a repeated sequence number", () => {
    const { channel, seen } = recordingChannel();
    native.channel(channel.id, 0, "first");
    native.channel(channel.id, 0, "again");
    native.channel(channel.id, 2, "m2");
    native.channel(channel.id, 2, "m2 again");
    native.channel(channel.id, 1, "m1");
    expect(seen).toEqual(["first", "m1", "m2"]);
  });

  it("keeps channels apart", () => {
    const a = recordingChannel();
    const b = recordingChannel();
    native.channel(b.channel.id, 0, "b0");
    native.channel(a.channel.id, 1, "a1");
    native.channel(a.channel.id, 0, "a0");
    expect(a.seen).toEqual(["a0", "a1"]);
    expect(b.seen).toEqual(["b0"]);
  });

  it("drops messages while no handler is set, without losing its place", () => {
    const channel = new Channel<string>();
    native.channel(channel.id, 0, "dropped");
    const seen: string[] = [];
    channel.onmessage = (m) => seen.push(m);
    native.channel(channel.id, 2, "m2");
    native.channel(channel.id, 1, "m1");
    expect(seen).toEqual(["m1", "m2"]);
  });

  it("goes on past a handler that throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: number[] = [];
    const channel = new Channel<number>((m) => {
      seen.push(m);
      if (m === 1) throw new Error("boom");
    });
    native.channel(channel.id, 2, 2);
    native.channel(channel.id, 1, 1);
    native.channel(channel.id, 0, 0);
    expect(seen).toEqual([0, 1, 2]);
  });
});

describe("channel end", () => {
  it("releases the handler at once when the end comes in turn", () => {
    const { channel, seen } = recordingChannel();
    native.channel(channel.id, 0, "m0");
    native.channelEnd(channel.id, 1);
    expect(channel.isOpen).toBe(false);
    expect(channel.onmessage).toBeUndefined();
    native.channel(channel.id, 1, "late");
    expect(seen).toEqual(["m0"]);
  });

  it("releases only after the messages before an early end are handed over", () => {
    const { channel, seen } = recordingChannel();
    native.channelEnd(channel.id, 3);
    native.channel(channel.id, 2, "m2");
    native.channel(channel.id, 0, "m0");
    expect(channel.isOpen).toBe(true);
    expect(seen).toEqual(["m0"]);
    native.channel(channel.id, 1, "m1");
    expect(seen).toEqual(["m0", "m1", "m2"]);
    expect(channel.isOpen).toBe(false);
  });

  it("ends a channel that never got a message", () => {
    const { channel, seen } = recordingChannel();
    native.channelEnd(channel.id, 0);
    expect(channel.isOpen).toBe(false);
    native.channel(channel.id, 0, "late");
    expect(seen).toEqual([]);
  });
});

describe("channels in command arguments", () => {
  it("sends a channel as its reference, wherever it sits in the arguments", async () => {
    native.responder = () => ({ ok: null });
    const channel = new Channel();
    await invoke("retranscribe_meeting", { meetingId: "m1", onCapture: channel, nested: [{ c: channel }] });
    expect(native.requests).toEqual([
      {
        op: "invoke",
        cmd: "retranscribe_meeting",
        args: {
          meetingId: "m1",
          onCapture: `__CHANNEL__:${channel.id}`,
          nested: [{ c: `__CHANNEL__:${channel.id}` }],
        },
      },
    ]);
  });

  it("gives every channel of the page its own id", () => {
    const ids = new Set([new Channel().id, new Channel().id, new Channel().id]);
    expect(ids.size).toBe(3);
  });

  it("delivers messages that arrive while the command is still running", async () => {
    const { channel, seen } = recordingChannel();
    const call = invoke("generate_summary", { onCapture: channel });
    await settle();
    native.channel(channel.id, 1, "m1");
    native.channel(channel.id, 0, "m0");
    expect(seen).toEqual(["m0", "m1"]);
    native.answer("invoke", { ok: null });
    await expect(call).resolves.toBeNull();
  });
});
