// A stand-in for the native side of the bridge: window.webkit.messageHandlers.orvane,
// the values it injects, and the calls by which it delivers channel messages and events.

import type { BridgeReply, BridgeRequest } from "../ipc/bridge";

type Pending = { request: BridgeRequest; resolve(reply: BridgeReply): void };

export class FakeNative {
  // Every request in the order the page posted it.
  readonly requests: BridgeRequest[] = [];
  // Requests not answered yet (only those the responder left unanswered).
  readonly pending: Pending[] = [];
  // Answers a request at once when it returns a reply; undefined leaves it pending.
  responder: (request: BridgeRequest) => BridgeReply | undefined = () => undefined;

  constructor(label = "main") {
    window.__ORVANE__ = { label, version: "0.1.28" };
    window.webkit = {
      messageHandlers: {
        orvane: {
          postMessage: (request: BridgeRequest) => {
            // The real handler receives a copy, never the page's own object.
            const copy = structuredClone(request);
            this.requests.push(copy);
            const reply = this.responder(copy);
            if (reply !== undefined) return Promise.resolve(reply);
            return new Promise<BridgeReply>((resolve) => this.pending.push({ request: copy, resolve }));
          },
        },
      },
    };
  }

  // Answers the oldest pending request of operation `op`.
  answer(op: BridgeRequest["op"], reply: BridgeReply): BridgeRequest {
    const i = this.pending.findIndex((p) => p.request.op === op);
    if (i < 0) throw new Error(`no pending ${op} request`);
    const [p] = this.pending.splice(i, 1);
    p.resolve(reply);
    return p.request;
  }

  channel(id: number, seq: number, payload: unknown): void {
    window.__orvane_channel?.(id, seq, payload);
  }

  channelEnd(id: number, seq: number): void {
    window.__orvane_channel?.(id, seq, null, true);
  }

  event(name: string, listenerId: number, payload: unknown): void {
    window.__orvane_event?.(name, listenerId, payload);
  }

  uninstall(): void {
    delete window.webkit;
    delete window.__ORVANE__;
  }
}

// Lets every promise callback that is ready run.
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
