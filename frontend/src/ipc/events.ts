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

function installEventReceiver(): void {
  if (window.__orvane_event) return;
  window.__orvane_event = (event, id, payload) => {
    handlers.get(id)?.({ event, id, payload });
  };
}

// Subscribes to `event`. Completes once the native side has registered the listener;
// from then on the handler receives every event of that name sent to all windows or to
// this one. Rejects with the bridge's error when the subscription fails.
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  installEventReceiver();
  const id = (await post({ op: "listen", event })) as number;
  handlers.set(id, handler as EventHandler<unknown>);
  return async () => {
    if (!handlers.delete(id)) return;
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
