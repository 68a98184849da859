// Events: application-wide ones and those another page sends to this window by label.
// The native side calls window.__orvane_event(name, listenerId, payload) once for every
// listener of this page that the event concerns.

import { post } from "./bridge";

export type EventEnvelope<T> = { event: string; id: number; payload: T };
export type EventHandler<T> = (event: EventEnvelope<T>) => void;
// Removes the handler at once and cancels the subscription on the native side; resolves
// when the native side has answered (a failure there is ignored).
export type UnlistenFn = () => Promise<void>;

const handlers = new Map<number, EventHandler<unknown>>();
// The answer to "listen" and the events of the new listener reach the page by different
// roads (a message reply and a script run), so an event sent the moment the listener was
// made can come before its id: such events wait here for the answer. Ids given up never
// come back, so their late events are dropped rather than kept.
const early = new Map<number, EventEnvelope<unknown>[]>();
const ended = new Set<number>();
const EARLY_LIMIT = 256;

function installEventReceiver(): void {
  if (window.__orvane_event) return;
  window.__orvane_event = (event, id, payload) => {
    const handler = handlers.get(id);
    if (handler) return handler({ event, id, payload });
    if (ended.has(id)) return;
    const waiting = early.get(id) ?? [];
    if (waiting.length < EARLY_LIMIT) waiting.push({ event, id, payload });
    early.set(id, waiting);
  };
}

function takeHandler(id: number, handler: EventHandler<unknown>): void {
  handlers.set(id, handler);
  ended.delete(id);
  const waiting = early.get(id);
  early.delete(id);
  for (const e of waiting ?? []) if (handlers.get(id) === handler) handler(e);
}

function dropHandler(id: number): boolean {
  early.delete(id);
  ended.add(id);
  return handlers.delete(id);
}

// Subscribes to `event`. Completes once the native side has registered the listener;
// from then on the handler receives every event of that name sent to all windows or to
// this one. Rejects with the bridge's error when the subscription fails.
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  installEventReceiver();
  const id = (await post({ op: "listen", event })) as number;
  takeHandler(id, handler as EventHandler<unknown>);
  return async () => {
    if (!dropHandler(id)) return;
    try {
      await post({ op: "unlisten", event, id });
    } catch {
      // The page no longer hears the event either way.
    }
  };
}

// Subscribes for the life of a view; returns its teardown. The teardown may come before
// the subscription is registered: it then waits for the registration and undoes it, and
// the handler never runs after the teardown. A failed subscription is left alone.
export function subscribe<T = unknown>(event: string, handler: EventHandler<T>): () => void {
  let active = true;
  const pending = listen<T>(event, (e) => {
    if (active) handler(e);
  });
  pending.catch(() => {});
  return () => {
    active = false;
    pending.then((unlisten) => unlisten(), () => {});
  };
}

// Sends an event to the listeners of `event` in the window with label `target`.
// Completes when the shell has taken it.
export async function emitTo(target: string, event: string, payload: unknown = {}): Promise<void> {
  await post({ op: "emit_to", target, event, payload });
}
