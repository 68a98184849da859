// The posthog-js client as the analytics layer uses it. The "no-external" bundle never
// loads scripts from the analytics service, and nothing is captured on its own: no clicks,
// page views, recordings, heatmaps or dead clicks. The page only ever runs in the
// program's own web view, so the client's crawler filter has nothing to filter; left on,
// it drops every event of a run driven by WebDriver (navigator.webdriver is set).
// posthog-js is a third of the page's code and only a build with a project key uses it:
// it is its own chunk, loaded when the layer starts.
import type { AnalyticsClient } from "./analytics";
import { deferredClient } from "./deferredClient";

export function posthogClient(): AnalyticsClient {
  return deferredClient(async () => {
    const { default: posthog } = await import("posthog-js/no-external");
    return {
      init(key, host) {
        posthog.init(key, {
          api_host: host,
          autocapture: false,
          capture_pageview: false,
          capture_pageleave: false,
          disable_session_recording: true,
          enable_heatmaps: false,
          capture_dead_clicks: false,
          disable_surveys: true,
          advanced_disable_flags: true,
          persistence: "localStorage",
          person_profiles: "identified_only",
          opt_out_useragent_filter: true,
        });
      },
      register: (p) => posthog.register(p),
      capture: (e, p) => {
        posthog.capture(e, p);
      },
      identify: (id, p) => posthog.identify(id, p),
      reset: () => posthog.reset(),
    };
  });
}
