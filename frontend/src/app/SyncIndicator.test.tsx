import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeNative, settle } from "../test/fakeBridge";
import { localeStore } from "../i18n/locale";
import { SyncIndicator } from "./SyncIndicator";

let native: FakeNative;

beforeEach(() => {
  native = new FakeNative("main");
});
afterEach(() => {
  cleanup();
  native.uninstall();
  localeStore.set("en");
});

async function shown(status: Record<string, unknown>, locale: "en" | "pt" = "en", collapsed = false) {
  localeStore.set(locale);
  native.responder = (r) =>
    r.op === "invoke" && r.cmd === "get_sync_status"
      ? { ok: { lastError: null, lastSyncAt: 0, waitingRecordings: 0, refusedError: null, ...status } }
      : undefined;
  const view = render(<SyncIndicator collapsed={collapsed} />);
  await act(settle);
  return view.container.querySelector<HTMLElement>("[data-sync-indicator]")!;
}

// What the sidebar says for the sync status: a change refused for good is never "all
// synced"; it is counted with the refusal's text, beside what still waits.
describe("sync indicator", () => {
  const reason = 'http_400: {"error":"name_invalid"}';
  it.each([
    ["en", { pending: 0, refusedChanges: 0 }, ["All synced"], ""],
    ["en", { pending: 3, refusedChanges: 0 }, ["3 pending"], " orv-sync-pending"],
    ["en", { pending: 0, refusedChanges: 1, refusedError: reason }, [`1 change not accepted: ${reason}`], " orv-sync-refused"],
    ["en", { pending: 0, refusedChanges: 2, refusedError: reason }, [`2 changes not accepted: ${reason}`], " orv-sync-refused"],
    [
      "en",
      { pending: 1, refusedChanges: 2, refusedError: reason, lastError: "http_500: down" },
      ["1 pending", `2 changes not accepted: ${reason}`],
      " orv-sync-refused",
    ],
    // The library of a new device is still coming: never "all synced" meanwhile.
    ["en", { pending: 0, refusedChanges: 0, pulling: true, pullError: null }, ["Fetching your library…"], " orv-sync-pending"],
    [
      "en",
      { pending: 0, refusedChanges: 0, pulling: true, pullError: "get_meetings_page: network: timed out" },
      ["Couldn't fetch your library, trying again: get_meetings_page: network: timed out"],
      " orv-sync-refused",
    ],
    [
      "en",
      { pending: 2, refusedChanges: 0, pulling: true, pullError: null },
      ["Fetching your library…", "2 pending"],
      " orv-sync-pending",
    ],
    ["en", { pending: 0, refusedChanges: 0, pulling: false, pullError: "stale" }, ["All synced"], ""],
    ["pt", { pending: 0, refusedChanges: 0, pulling: true, pullError: null }, ["Buscando sua biblioteca…"], " orv-sync-pending"],
    ["pt", { pending: 0, refusedChanges: 0 }, ["Tudo sincronizado"], ""],
    ["pt", { pending: 0, refusedChanges: 2, refusedError: reason }, [`2 alterações não aceitas: ${reason}`], " orv-sync-refused"],
  ])("in %s, %j reads %j", async (locale, status, lines, state) => {
    const indicator = await shown(status, locale as "en" | "pt");
    expect([...indicator.querySelectorAll(".orv-sync-line")].map((l) => l.textContent)).toEqual(lines);
    expect(indicator.className).toBe(`orv-sync${state}`);
    expect(indicator.dataset.syncRefused).toBe(String(status.refusedChanges));
  });

  it("offers a try now while the pull waits, which asks to sync and reads the status again", async () => {
    const indicator = await shown({ pending: 0, refusedChanges: 0, pulling: true, pullError: "http_500: down" });
    expect(indicator.dataset.syncPull).toBe("failed");
    const asked = () => native.requests.filter((r) => r.op === "invoke" && r.cmd === "get_sync_status").length;
    const answer = native.responder;
    native.responder = (r) => (r.op === "invoke" && r.cmd === "force_sync_now" ? { ok: null } : answer(r));
    const before = asked();
    const button = indicator.querySelector<HTMLButtonElement>(".orv-sync-try")!;
    expect(button.textContent).toBe("Try now");
    fireEvent.click(button);
    await act(settle);
    expect(native.requests.filter((r) => r.op === "invoke" && r.cmd === "force_sync_now")).toHaveLength(1);
    expect(asked()).toBeGreaterThan(before);
  });

  it("offers no try now while a try runs", async () => {
    const indicator = await shown({ pending: 0, refusedChanges: 0, pulling: true });
    expect(indicator.dataset.syncPull).toBe("fetching");
    expect(indicator.querySelector(".orv-sync-try")).toBeNull();
  });

  it("collapsed, keeps the refusal in the tooltip", async () => {
    const indicator = await shown({ pending: 0, refusedChanges: 1, refusedError: reason }, "en", true);
    expect(indicator.textContent).toBe("");
    expect(indicator.title).toBe(`1 change not accepted: ${reason}`);
  });
});
