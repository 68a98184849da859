/// <reference types="vite/client" />
import { describe, expect, it } from "vitest";
import { fill, keysOf, lookup } from "./dictionary";
import { en } from "./en";
import { createLocaleStore, initialLocale } from "./locale";
import { pt } from "./pt";

// Every source file of the page but the tests, as text.
const sources = import.meta.glob(["../**/*.ts", "../**/*.tsx", "!../**/*.test.*"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

describe("dictionaries", () => {
  it("hold exactly the same keys, none of them empty", () => {
    expect(keysOf(pt).sort()).toEqual(keysOf(en).sort());
    for (const key of keysOf(en)) {
      expect(lookup(en, key), key).not.toBe("");
      expect(lookup(pt, key), key).not.toBe("");
    }
  });

  it("have a text for every key the code looks up", () => {
    const all = new Set(keysOf(en));
    const used = new Set<string>();
    for (const text of Object.values(sources)) {
      for (const m of text.matchAll(/\bt\("([A-Za-z.]+)"/g)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(5);
    for (const key of used) expect(all.has(key), key).toBe(true);
  });

  it("keep the quoted texts", () => {
    const rows: [string, string, string][] = [
      ["sync.pending", "{n} pending", "{n} pendente(s)"],
      ["meetingDetail.speakerThem", "Them", "Eles"],
      ["share.viewCountOne", "viewed {n} time", "visto {n} vez"],
      ["settings.languages.ja", "日本語", "日本語"],
      ["settings.languages.auto", "Auto-detect", "Detecção automática"],
      ["palette.placeholder", "Search meetings...", "Buscar reuniões..."],
      [
        "contexts.deleteConfirm",
        'Delete "{name}"? Notes inside it are kept and go back to All notes.',
        'Apagar "{name}"? As notas continuam existindo e voltam pra Todas as notas.',
      ],
    ];
    for (const [key, english, portuguese] of rows) {
      expect(lookup(en, key)).toBe(english);
      expect(lookup(pt, key)).toBe(portuguese);
    }
  });
});

// The audio of a meeting goes to the transcription service when it stops and stays on the
// computer for 30 days (for re-transcription) before it is deleted: the privacy texts say
// so, in both languages, and keep the rest of what they said.
describe("privacy texts", () => {
  const says = {
    en: { service: /goes to the transcription service/, kept: /kept on this computer for 30 days for re-transcription, then deleted/ },
    pt: { service: /vai pro serviço de transcrição/, kept: /guardado neste computador por 30 dias pra poder transcrever de novo.*apagado/ },
  };
  const untrue = /nothing leaves|don't save|discarded|nada sai|não guarda|descartado/;
  it.each([
    ["en", "home.heroBody", "Press start before your meeting begins. Orvane captures your system audio and microphone locally — "],
    ["pt", "home.heroBody", "Aperte iniciar antes da reunião começar. O Orvane grava o áudio do sistema e o microfone aqui no seu computador — "],
    ["en", "settings.preferences.privacy", "Transcripts and summaries sync encrypted to your account so your meeting history follows you across devices."],
    ["pt", "settings.preferences.privacy", "Transcrições e resumos sincronizam criptografados com sua conta, então seu histórico de reuniões te acompanha em qualquer dispositivo."],
  ] as const)("%s %s says where the audio goes and how long it stays", (locale, key, kept) => {
    const text = lookup(locale === "en" ? en : pt, key);
    expect(text).toMatch(says[locale].service);
    expect(text).toMatch(says[locale].kept);
    expect(text).not.toMatch(untrue);
    expect(text).toContain(kept);
  });
});

describe("lookup and placeholders", () => {
  it.each([
    ["sync.pending", "{n} pending"],
    ["settings.about", "settings.about"], // a group
    ["no.such.key", "no.such.key"],
    ["sync.pending.deeper", "sync.pending.deeper"],
    ["toString", "toString"], // never an inherited member
  ])("%s gives %s", (key, text) => expect(lookup(en, key)).toBe(text));

  it.each([
    [{ n: 0 }, "0 pending"],
    [{ n: "" }, " pending"],
    [{ n: null }, "{n} pending"],
    [{}, "{n} pending"],
    [undefined, "{n} pending"],
  ])("fills %j", (values, text) => expect(fill("{n} pending", values as never)).toBe(text));
});

describe("locale", () => {
  it.each([
    [null, "pt-BR", "pt"],
    [null, "pt-PT", "pt"],
    [null, "en-US", "en"],
    [null, "fr-FR", "en"],
    [null, undefined, "en"],
    ["es", "pt-BR", "pt"],
    ["en", "pt-BR", "en"],
    ["pt", "en-US", "pt"],
  ])("stored %s with browser %s gives %s", (stored, browser, locale) =>
    expect(initialLocale(stored, browser)).toBe(locale),
  );

  it("switches, stores and notifies once per change; plural picks One only for 1", () => {
    const stored: string[] = [];
    const store = createLocaleStore("en", (l) => stored.push(l));
    let notified = 0;
    store.subscribe(() => notified++);
    store.set("en");
    expect(notified).toBe(0);
    store.set("pt");
    expect([notified, stored, store.t("nav.signOut")]).toEqual([1, ["pt"], "Sair"]);
    expect([0, 1, 2].map((n) => store.plural("share.viewCount", n))).toEqual([
      "visto 0 vezes",
      "visto 1 vez",
      "visto 2 vezes",
    ]);
  });
});
