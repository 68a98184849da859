import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeNative, settle } from "../test/fakeBridge";
import type { BridgeRequest } from "../ipc/bridge";
import type { CaptureEvent } from "../ipc/captureEvent";
import { createAppApi } from "./wrappers";

let native: FakeNative;
beforeEach(() => {
  native = new FakeNative();
});
afterEach(() => native.uninstall());

const invokes = (cmd: string) =>
  native.requests.filter((r): r is Extract<BridgeRequest, { op: "invoke" }> => r.op === "invoke" && r.cmd === cmd);

describe("hostPlatform", () => {
  it("asks once and shares the answer with every later caller", async () => {
    const api = createAppApi();
    const first = api.hostPlatform();
    const second = api.hostPlatform();
    native.answer("invoke", { ok: "windows" });
    await expect(first).resolves.toBe("windows");
    await expect(second).resolves.toBe("windows");
    await expect(api.hostPlatform()).resolves.toBe("windows");
    expect(invokes("host_platform")).toEqual([{ op: "invoke", cmd: "host_platform", args: {} }]);
  });

  it("takes the platform the page globals carry without asking", async () => {
    window.__ORVANE__ = { ...window.__ORVANE__!, platform: "windows" };
    await expect(createAppApi().hostPlatform()).resolves.toBe("windows");
    expect(invokes("host_platform")).toHaveLength(0);
  });

  it("counts a failure as macos for the life of the page, never asking again", async () => {
    native.responder = () => ({ err: "boom" });
    const api = createAppApi();
    await expect(api.hostPlatform()).resolves.toBe("macos");
    native.responder = () => ({ ok: "windows" });
    await expect(api.hostPlatform()).resolves.toBe("macos");
    expect(invokes("host_platform")).toHaveLength(1);
  });

  it("is kept per page instance", async () => {
    native.responder = () => ({ ok: "windows" });
    await createAppApi().hostPlatform();
    await createAppApi().hostPlatform();
    expect(invokes("host_platform")).toHaveLength(2);
  });
});

describe("loadFeatureFlags", () => {
  it("shares one request between callers that ask at once", async () => {
    const api = createAppApi();
    const a = api.loadFeatureFlags();
    const b = api.loadFeatureFlags();
    await settle();
    expect(invokes("get_feature_flags")).toHaveLength(1);
    native.answer("invoke", { ok: { byok_enabled: true } });
    await expect(a).resolves.toEqual({ byokEnabled: true });
    await expect(b).resolves.toEqual({ byokEnabled: true });
  });

  it("keeps a success, false included, and asks no more", async () => {
    native.responder = () => ({ ok: { byok_enabled: false } });
    const api = createAppApi();
    expect(api.keptFeatureFlags()).toBeNull();
    await expect(api.loadFeatureFlags()).resolves.toEqual({ byokEnabled: false });
    expect(api.keptFeatureFlags()).toEqual({ byokEnabled: false });
    native.responder = () => ({ ok: { byok_enabled: true } });
    await expect(api.loadFeatureFlags()).resolves.toEqual({ byokEnabled: false });
    expect(invokes("get_feature_flags")).toHaveLength(1);
  });

  it("gives false on failure, keeps nothing, and asks again next time", async () => {
    native.responder = () => ({ err: "network" });
    const api = createAppApi();
    await expect(api.loadFeatureFlags()).resolves.toEqual({ byokEnabled: false });
    expect(api.keptFeatureFlags()).toBeNull();
    native.responder = () => ({ ok: { byok_enabled: true } });
    await expect(api.loadFeatureFlags()).resolves.toEqual({ byokEnabled: true });
    expect(invokes("get_feature_flags")).toHaveLength(2);
  });

  it.each([
    [{ byok_enabled: true }, true],
    [{ byok_enabled: 1 }, true],
    [{ byok_enabled: "yes" }, true],
    [{ byok_enabled: 0 }, false],
    [{ byok_enabled: null }, false],
    [{}, false],
    [null, false],
  ])("reads byok_enabled of %j as %s", async (flags, expected) => {
    native.responder = () => ({ ok: flags });
    await expect(createAppApi().loadFeatureFlags()).resolves.toEqual({ byokEnabled: expected });
  });
});

describe("startRecording", () => {
  it("sends messages to analytics first, then to the view, also before start_meeting completes", async () => {
    const order: string[] = [];
    const api = createAppApi({ analytics: (e) => order.push(`analytics ${e.type}`) });
    const started = api.startRecording((e) => order.push(`view ${e.type}`), "f1");
    await settle();
    const [request] = invokes("start_meeting");
    const id = Number((request.args.onCapture as string).replace(/^__CHANNEL__:/, ""));
    expect(request.args).toEqual({ onCapture: `__CHANNEL__:${id}`, folderId: "f1" });

    native.channel(id, 1, { type: "Started", data: { meetingId: "m9" } });
    native.channel(id, 0, { type: "ModelReady", data: {} });
    expect(order).toEqual(["analytics ModelReady", "view ModelReady", "analytics Started", "view Started"]);

    native.answer("invoke", { ok: "m9" });
    const handle = await started;
    expect(handle.meetingId).toBe("m9");
    expect(handle.channel.id).toBe(id);
  });

  it("sends folderId null when none is given", async () => {
    native.responder = () => ({ ok: "m1" });
    await createAppApi().startRecording(() => {});
    expect(invokes("start_meeting")[0].args.folderId).toBeNull();
  });

  it("still hands messages to the view when the analytics mapping throws", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: CaptureEvent[] = [];
    native.responder = () => ({ ok: "m1" });
    const api = createAppApi({
      analytics: () => {
        throw new Error("analytics down");
      },
    });
    const { channel } = await api.startRecording((e) => seen.push(e));
    native.channel(channel.id, 0, { type: "Paused" });
    expect(seen).toEqual([{ type: "Paused" }]);
  });

  it("fails with the command's error text", async () => {
    native.responder = () => ({ err: "a meeting is already recording" });
    await expect(createAppApi().startRecording(() => {})).rejects.toBe("a meeting is already recording");
  });
});

describe("stop, pause and resume", () => {
  it.each([
    ["stopRecording", "stop_meeting"],
    ["pauseRecording", "pause_meeting"],
    ["resumeRecording", "resume_meeting"],
  ] as const)("%s invokes %s without arguments and resolves null", async (method, cmd) => {
    native.responder = () => ({ ok: null });
    await expect(createAppApi()[method]()).resolves.toBeNull();
    expect(native.requests).toEqual([{ op: "invoke", cmd, args: {} }]);
  });

  it.each(["stopRecording", "pauseRecording", "resumeRecording"] as const)("%s passes a failure on", async (method) => {
    native.responder = () => ({ err: "no meeting is recording" });
    await expect(createAppApi()[method]()).rejects.toBe("no meeting is recording");
  });
});
