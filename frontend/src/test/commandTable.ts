// Answers the page's commands from a table on a FakeNative: each entry is a reply, or a
// function of the arguments that gives one (or undefined to leave the call pending).
import type { BridgeReply } from "../ipc/bridge";
import type { FakeNative } from "./fakeBridge";

export type CommandAnswer = BridgeReply | ((args: Record<string, unknown>) => BridgeReply | undefined);

export function answerCommands(native: FakeNative, table: Record<string, CommandAnswer>) {
  native.responder = (r) => {
    if (r.op !== "invoke") return { ok: null };
    const entry = table[r.cmd];
    if (entry === undefined) return { err: `unexpected command ${r.cmd}` };
    return typeof entry === "function" ? entry(r.args) : entry;
  };
}

// The commands the page sent, with their arguments, in order.
export function sentCommands(native: FakeNative): { cmd: string; args: Record<string, unknown> }[] {
  return native.requests.flatMap((r) => (r.op === "invoke" ? [{ cmd: r.cmd, args: r.args }] : []));
}
