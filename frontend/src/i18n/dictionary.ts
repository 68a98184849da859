// The shape both dictionaries share, and the lookups into them. A key is a dotted path
// ("sync.pending"); a key that does not end on a text shows as the key itself.
import { en } from "./en";

type Widen<T> = { [K in keyof T]: T[K] extends string ? string : Widen<T[K]> };
export type Dictionary = Widen<typeof en>;
export type Tree = { readonly [key: string]: string | Tree };
export type Values = Record<string, unknown>;

// Walks `dict` along the parts of `key`; no fallback to another language.
export function lookup(dict: Tree, key: string): string {
  let node: string | Tree | undefined = dict;
  for (const part of key.split(".")) {
    if (node === undefined || typeof node === "string" || !Object.hasOwn(node, part)) return key;
    node = node[part];
  }
  return typeof node === "string" ? node : key;
}

// Fills "{name}" placeholders whose value is present and not null; others stay as written.
export function fill(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    const value = Object.hasOwn(values, name) ? values[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}

// Every key (dotted path) that ends on a text.
export function keysOf(dict: Tree, prefix = ""): string[] {
  return Object.entries(dict).flatMap(([k, v]) =>
    typeof v === "string" ? [prefix + k] : keysOf(v, `${prefix}${k}.`),
  );
}
