// What the native side puts into every page of the app before its scripts run, and the
// two functions it calls to deliver channel messages and events.

import type { BridgeReply, BridgeRequest } from "./bridge";

declare global {
  interface Window {
    __ORVANE__?: { label: string; version: string; settings?: Record<string, unknown> };
    webkit?: {
      messageHandlers?: {
        orvane?: { postMessage(request: BridgeRequest): Promise<BridgeReply> };
      };
    };
    __orvane_channel?: (id: number, seq: number, payload: unknown, end?: boolean) => void;
    __orvane_event?: (event: string, id: number, payload: unknown) => void;
  }
}

export {};
