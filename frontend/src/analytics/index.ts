// The page's analytics layer.
import { appVersion } from "../ipc/window";
import { buildSettings } from "../common/buildSettings";
import { createAnalytics } from "./analytics";
import { posthogClient } from "./posthogClient";

export { progressEvent, type Analytics } from "./analytics";

export const analytics = createAnalytics({
  client: () => (buildSettings().analyticsKey && buildSettings().analyticsHost ? posthogClient() : null),
  settings: () => ({ key: buildSettings().analyticsKey, host: buildSettings().analyticsHost }),
  appVersion,
});
