// Settings of the build that the page needs, handed in by the native side with the page
// (window.__ORVANE__.settings), so the bundle and the page's security policy always name
// the same addresses. An absent setting is empty: the feature it serves stays off.
export type BuildSettings = {
  analyticsKey: string;
  analyticsHost: string;
  downloadPage: string;
  updateEndpoint: string;
};

export function buildSettings(): BuildSettings {
  const s = (typeof window !== "undefined" ? window.__ORVANE__?.settings : undefined) ?? {};
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    analyticsKey: text(s.analyticsKey),
    analyticsHost: text(s.analyticsHost),
    downloadPage: text(s.downloadPage),
    updateEndpoint: text(s.updateEndpoint),
  };
}
