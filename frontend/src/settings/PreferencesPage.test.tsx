import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answerCommands, sentCommands } from "../test/commandTable";
import { FakeNative, settle } from "../test/fakeBridge";
import { PreferencesPage } from "./PreferencesPage";

// The flags are kept per page after their first success; each test decides them.
const flags = vi.hoisted(() => ({ byokEnabled: true }));
vi.mock("../api", async (original) => ({
  ...(await original<typeof import("../api")>()),
  keptFeatureFlags: () => null,
  loadFeatureFlags: () => Promise.resolve({ byokEnabled: flags.byokEnabled }),
}));

// Each case clicks through a whole page in jsdom; on a loaded machine that takes seconds.
vi.setConfig({ testTimeout: 30_000 });

let native: FakeNative;
beforeEach(() => {
  localStorage.clear();
  flags.byokEnabled = true;
  native = new FakeNative("main");
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  native.uninstall();
});

const sent = (cmd?: string) => sentCommands(native).filter((c) => cmd === undefined || c.cmd === cmd);
const marked = (list: string) =>
  [...document.querySelectorAll(`[data-options="${list}"] [aria-checked="true"]`)].map(
    (b) => (b as HTMLElement).dataset.option,
  );
// Renders the page and waits until it has loaded (or, with `loaded` false, only renders it).
async function mount(loaded = true) {
  render(<PreferencesPage />);
  await act(settle);
  if (loaded) await waitFor(() => expect(document.querySelector('[data-section="theme"]')).not.toBeNull());
}
const click = async (el: Element) => {
  fireEvent.click(el);
  await act(settle);
  await act(settle);
};
const option = (value: string) => document.querySelector(`[data-options="provider"] [data-option="${value}"]`)!;

const openaiStored = { provider: "openai", keys: { openai: { last4: "9f2c" } } };

describe("loading", () => {
  it("shows Loading… until the language, the flags and the provider settings have answered", async () => {
    answerCommands(native, { get_active_language: { ok: "pt" }, get_llm_settings: () => undefined });
    await mount(false);
    await waitFor(() => expect(sent("get_llm_settings")).toHaveLength(1));
    expect(screen.getByText("Loading…")).not.toBeNull();
    await act(async () => {
      native.answer("invoke", { ok: openaiStored });
      await settle();
    });
    expect(screen.queryByText("Loading…")).toBeNull();
    expect(marked("provider")).toEqual(["openai"]);
    expect((document.querySelector('[data-select="transcription-language"]') as HTMLSelectElement).value).toBe("pt");
    expect(screen.getByText("Key saved, ends in 9f2c")).not.toBeNull();
  });

  it("without the flag shows no provider section and never asks for the settings", async () => {
    flags.byokEnabled = false;
    answerCommands(native, { get_active_language: { err: "disk" } });
    await mount();
    expect(document.querySelector('[data-section="provider"]')).toBeNull();
    expect(sent("get_llm_settings")).toEqual([]);
    // A failed language read shows the default.
    expect((document.querySelector('[data-select="transcription-language"]') as HTMLSelectElement).value).toBe("auto");
  });

  it("shows a failed read of the provider settings as a failure, not as the default provider", async () => {
    let fail = true;
    answerCommands(native, {
      get_active_language: { ok: "auto" },
      get_llm_settings: () => (fail ? { err: "network: connection refused" } : { ok: openaiStored }),
    });
    await mount();
    expect(document.querySelector('[data-options="provider"]')).toBeNull();
    // The readable line, and the command's own text under it.
    expect(screen.getByRole("alert").firstChild?.textContent).toBe("Couldn't load your summary provider settings.");
    expect(screen.getByRole("alert").querySelector("[data-error-detail]")?.textContent).toBe("network: connection refused");
    fail = false;
    await click(screen.getByText("Try again"));
    await waitFor(() => expect(marked("provider")).toEqual(["openai"]));
  });
});

describe("choosing a provider and its key", () => {
  it("without a stored key sends nothing, then saves the key as typed and switches", async () => {
    answerCommands(native, {
      get_active_language: { ok: "auto" },
      get_llm_settings: { ok: { provider: "orvane", keys: {} } },
      save_llm_key: { ok: {} },
      set_llm_provider: { ok: { provider: "openai", keys: { openai: { last4: "  k " } } } },
    });
    await mount();
    await click(option("openai"));
    expect(marked("provider")).toEqual(["openai"]);
    expect(sent("set_llm_provider")).toEqual([]);
    const field = document.querySelector('[data-key-panel="openai"] input') as HTMLInputElement;
    expect(field.value).toBe("");

    fireEvent.change(field, { target: { value: "   " } });
    await click(screen.getByText("Save"));
    expect(sent("save_llm_key")).toEqual([]);

    fireEvent.change(field, { target: { value: " sk-abc  k " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(document.querySelector("[data-key-saved]")).not.toBeNull());
    expect(sent().slice(-2)).toEqual([
      { cmd: "save_llm_key", args: { provider: "openai", key: " sk-abc  k " } },
      { cmd: "set_llm_provider", args: { provider: "openai" } },
    ]);
    expect(document.querySelector("[data-key-saved]")?.textContent).toBe("Key saved, ends in   k ");
  });

  it("with a stored key switches at once; orvane is always sent", async () => {
    answerCommands(native, {
      get_active_language: { ok: "auto" },
      get_llm_settings: { ok: { provider: "orvane", keys: { gemini: { last4: "abcd" } } } },
      set_llm_provider: (a) => ({ ok: { provider: a.provider, keys: { gemini: { last4: "abcd" } } } }),
    });
    await mount();
    await click(option("gemini"));
    await click(option("orvane"));
    await waitFor(() => expect(sent("set_llm_provider")).toHaveLength(2));
    expect(sent("set_llm_provider").map((c) => c.args.provider)).toEqual(["gemini", "orvane"]);
  });

  it.each([
    ["invalid_key_format: too short", "That key does not look right. Check it and paste it again."],
    ["network: timed out", "Could not save the key. Try again."],
  ])("a save failing with %s shows its text and keeps the typing", async (error, text) => {
    answerCommands(native, {
      get_active_language: { ok: "auto" },
      get_llm_settings: { ok: { provider: "orvane", keys: {} } },
      save_llm_key: { err: error },
    });
    await mount();
    await click(option("gemini"));
    const field = document.querySelector('[data-key-panel="gemini"] input') as HTMLInputElement;
    fireEvent.change(field, { target: { value: "AIza-x" } });
    await click(screen.getByText("Save"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(text));
    expect(field.value).toBe("AIza-x");
    expect(sent("set_llm_provider")).toEqual([]);
  });

  it("removing a key keeps the provider marked and opens the panel for a new key", async () => {
    answerCommands(native, {
      get_active_language: { ok: "auto" },
      get_llm_settings: { ok: openaiStored },
      remove_llm_key: { ok: { provider: "openai", keys: {} } },
    });
    await mount();
    await click(screen.getByText("Remove"));
    await waitFor(() => expect(document.querySelector('[data-key-panel="openai"] input')).not.toBeNull());
    expect(sent("remove_llm_key")).toEqual([{ cmd: "remove_llm_key", args: { provider: "openai" } }]);
    expect(marked("provider")).toEqual(["openai"]);
    expect(document.querySelector('[data-key-panel="openai"] input')).not.toBeNull();
  });
});

describe("appearance and languages", () => {
  it("theme and interface language change at once; the transcription language only once stored", async () => {
    let refuse = true;
    answerCommands(native, {
      get_active_language: { ok: "auto" },
      get_llm_settings: { ok: { provider: "orvane", keys: {} } },
      set_active_language: () => (refuse ? { err: "disk full" } : { ok: null }),
    });
    await mount();
    await click(document.querySelector('[data-options="theme"] [data-option="dark"]')!);
    expect(localStorage.getItem("orvane.theme")).toBe("dark");
    expect(marked("theme")).toEqual(["dark"]);

    const lang = document.querySelector('[data-select="transcription-language"]') as HTMLSelectElement;
    fireEvent.change(lang, { target: { value: "de" } });
    await act(settle);
    expect(lang.value).toBe("auto");
    refuse = false;
    fireEvent.change(lang, { target: { value: "de" } });
    await waitFor(() => expect(lang.value).toBe("de"));
    expect(sent("set_active_language").map((c) => c.args)).toEqual([{ language: "de" }, { language: "de" }]);

    fireEvent.change(document.querySelector('[data-select="app-language"]')!, { target: { value: "pt" } });
    await act(settle);
    expect(screen.getByText("Preferências")).not.toBeNull();
    expect(localStorage.getItem("orvane.locale")).toBe("pt");
    act(() => {
      fireEvent.change(document.querySelector('[data-select="app-language"]')!, { target: { value: "en" } });
    });
  });
});
