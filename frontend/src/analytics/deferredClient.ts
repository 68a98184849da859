// An analytics client whose implementation is loaded when it is initialised: calls made
// before it has arrived wait, in order, and are replayed on it once its init succeeded.
// When loading or init fails, they and every later call are dropped (analytics never
// fails a user action).
import type { AnalyticsClient } from "./analytics";

export function deferredClient(load: () => Promise<AnalyticsClient>): AnalyticsClient {
  let real: AnalyticsClient | null = null;
  let dropped = false;
  const waiting: Array<(c: AnalyticsClient) => void> = [];
  const drop = (e: unknown) => {
    dropped = true;
    waiting.length = 0;
    console.error("analytics:", e);
  };
  const call = (f: (c: AnalyticsClient) => void) => {
    if (dropped) return;
    if (real) f(real);
    else waiting.push(f);
  };
  return {
    init(key, host) {
      load().then((client) => {
        try {
          client.init(key, host);
        } catch (e) {
          drop(e);
          return;
        }
        real = client;
        for (const f of waiting.splice(0)) {
          try {
            f(client);
          } catch (e) {
            console.error("analytics:", e);
          }
        }
      }, drop);
    },
    register: (p) => call((c) => c.register(p)),
    capture: (e, p) => call((c) => c.capture(e, p)),
    identify: (id, p) => call((c) => c.identify(id, p)),
    reset: () => call((c) => c.reset()),
  };
}
