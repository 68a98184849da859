// The one road from the page to the native side: a request object posted to the "orvane"
// script message handler, answered with { ok: value } or { err: value }.

export type BridgeRequest =
  | { op: "invoke"; cmd: string; args: Record<string, unknown> }
  | { op: "listen"; event: string }
  | { op: "unlisten"; event: string; id: number }
  | { op: "emit_to"; target: string; event: string; payload: unknown }
  | { op: "window"; action: "hide" | "show" | "start_dragging"; label?: string }
  | { op: "open_url"; url: string }
  | { op: "restart" }
  | { op: "app_version" }
  | { op: "page_drawn" }
  | { op: "updater_check" }
  | { op: "updater_download"; rid: number }
  | { op: "updater_install"; rid: number; bytes: number };

export type BridgeReply = { ok: unknown } | { err: unknown };

export const BRIDGE_UNAVAILABLE = "orvane bridge unavailable";
export const BAD_REPLY = "orvane bridge gave no answer";

// Posts one request. Resolves with the `ok` value; rejects with the `err` value (a text
// for every error of this app), or with a text of its own when there is no bridge or the
// reply has neither member.
export async function post(request: BridgeRequest): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.orvane;
  if (!handler) throw BRIDGE_UNAVAILABLE;
  let reply: BridgeReply;
  try {
    reply = await handler.postMessage(request);
  } catch (e) {
    throw String(e);
  }
  if (reply !== null && typeof reply === "object") {
    if ("err" in reply) throw reply.err;
    if ("ok" in reply) return reply.ok;
  }
  throw BAD_REPLY;
}
