// What the native side puts into every page of the app before its scripts run, and the
// two functions it calls to deliver channel messages and events.

import type { BridgeReply, BridgeRequest } from "./bridge";

declare global {
  interface Window {
    __ORVANE__?: {
      label: string;
      version: string;
      settings?: Record<string, unknown>;
      // What host_platform answers.
      platform?: string;
      // The main page's first document only: what its launch check would learn
      // (app/launchFacts.ts).
      launch?: unknown;
    };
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
