// @vitest-environment node
/// <reference types="vite/client" />
// The folders of the page's code depend downward only. Every import between files of src/
// (static, `export ... from`, `import()`) must be one the table below allows, and the
// folders' imports must form no cycle.
import ts from "typescript";
import { describe, expect, it } from "vitest";

// Rows run from the top of the page's code to the bottom. A folder may import its own files
// and any folder of a lower row; folders of one row import one another only where
// `sideways` says so. The tests' shared helpers (`testHelpers`) are for test files only, in
// whichever folder, and themselves import only what `imports` names.
const LAYERS = {
  rows: [
    ["app"],
    ["library", "folders", "templates", "recording", "settings", "update", "account"],
    ["api"],
    ["analytics", "editor"],
    ["ipc", "i18n", "styles"],
    ["common"],
  ],
  sideways: {
    library: ["folders", "templates"],
    recording: ["folders"],
    settings: ["account", "update", "templates"],
  } as Record<string, readonly string[]>,
  testHelpers: { folder: "test", imports: ["ipc"] },
} as const;

type Import = { file: string; line: number; specifier: string };

// The import specifiers of one file, with the line each is on.
function importsOf(file: string, text: string): Import[] {
  const kind = file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, kind);
  const found: Import[] = [];
  const add = (node: ts.Node) => {
    if (!ts.isStringLiteralLike(node)) return;
    const line = source.getLineAndCharacterOfPosition(node.getStart(source)).line + 1;
    found.push({ file, line, specifier: node.text });
  };
  const visit = (node: ts.Node) => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier) {
      add(node.moduleSpecifier);
    } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword) {
      if (node.arguments.length > 0) add(node.arguments[0]);
    } else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument)) {
      add(node.argument.literal);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

// The path (from src/) a relative specifier of `file` names, or null when it leaves src/.
function resolve(file: string, specifier: string): string | null {
  const parts = file.split("/").slice(0, -1);
  for (const part of specifier.split("/")) {
    if (part === "..") {
      if (parts.length === 0) return null;
      parts.pop();
    } else if (part !== ".") {
      parts.push(part);
    }
  }
  return parts.join("/");
}

// A file's folder: the first part of its path under src/, "." for a file directly in src/.
const folderOf = (path: string) => (path.includes("/") ? path.slice(0, path.indexOf("/")) : ".");
// The folder of an import's target: a bare name is a folder's index unless a file of that
// name lies directly in src/.
function targetFolder(target: string, sources: Record<string, string>): string {
  if (target.includes("/")) return folderOf(target);
  const file = /\.\w+$/.test(target) || [".ts", ".tsx"].some((ext) => target + ext in sources);
  return file ? "." : target;
}
const isTest = (path: string) => /\.test\.tsx?$/.test(path);

function rowOf(folder: string): number {
  return LAYERS.rows.findIndex((row) => (row as readonly string[]).includes(folder));
}

function allowed(from: string, to: string, fromTest: boolean): boolean {
  const helpers = LAYERS.testHelpers;
  if (to === helpers.folder) return fromTest || from === helpers.folder;
  if (from === helpers.folder) return (helpers.imports as readonly string[]).includes(to);
  const [a, b] = [rowOf(from), rowOf(to)];
  if (a < 0 || b < 0) return false;
  if (from === to) return true;
  if (a === b) return (LAYERS.sideways[from] ?? []).includes(to);
  return a < b;
}

// The folders that import one another round a cycle: each strongly connected group of the
// folder graph with more than one folder, its folders in order.
function cycles(edges: Map<string, Set<string>>): string[] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const groups: string[] = [];
  const visit = (folder: string) => {
    index.set(folder, index.size);
    low.set(folder, index.get(folder)!);
    stack.push(folder);
    for (const next of edges.get(folder) ?? []) {
      if (!index.has(next)) {
        visit(next);
        low.set(folder, Math.min(low.get(folder)!, low.get(next)!));
      } else if (stack.includes(next)) {
        low.set(folder, Math.min(low.get(folder)!, index.get(next)!));
      }
    }
    if (low.get(folder) !== index.get(folder)) return;
    const group = stack.splice(stack.indexOf(folder));
    if (group.length > 1) groups.push(group.sort().join(", "));
  };
  for (const folder of [...edges.keys()].sort()) if (!index.has(folder)) visit(folder);
  return groups.sort();
}

// Every import the table does not allow ("file:line imports X"), then every folder cycle.
// Test files are left out of the cycles: nothing imports them.
function check(sources: Record<string, string>): string[] {
  const problems: string[] = [];
  const edges = new Map<string, Set<string>>();
  for (const [file, text] of Object.entries(sources)) {
    for (const imp of importsOf(file, text)) {
      if (!imp.specifier.startsWith(".")) continue;
      const target = resolve(file, imp.specifier);
      const [from, to] = [folderOf(file), target === null ? null : targetFolder(target, sources)];
      if (to === null || !allowed(from, to, isTest(file))) {
        problems.push(`${file}:${imp.line} imports ${imp.specifier}`);
      }
      if (to !== null && to !== from && !isTest(file)) {
        if (!edges.has(from)) edges.set(from, new Set());
        edges.get(from)!.add(to);
      }
    }
  }
  return [...problems, ...cycles(edges).map((c) => `folders in a cycle: ${c}`)];
}

// Every source file as text; the glob leaves out this file, which imports nothing of src/.
const glob = import.meta.glob(["./**/*.ts", "./**/*.tsx"], { query: "?raw", import: "default", eager: true });
const tree = Object.fromEntries(Object.entries(glob).map(([path, text]) => [path.slice(2), text as string]));

describe("folder layering", () => {
  it("reads the whole tree", () => {
    expect(Object.keys(tree)).toContain("ipc/bridge.ts");
    expect(Object.keys(tree).length).toBeGreaterThan(50);
  });

  it("holds for every import under src/", () => {
    expect(check(tree)).toEqual([]);
  });

  it.each<{ name: string; files: Record<string, string>; problems: string[] }>([
    { name: "down a row", files: { "api/a.ts": 'import { x } from "../ipc/b";' }, problems: [] },
    {
      name: "up a row",
      files: { "ipc/a.ts": 'import { x } from "../api/b";' },
      problems: ["ipc/a.ts:1 imports ../api/b"],
    },
    {
      name: "sideways as listed, and not as not listed",
      files: {
        "library/a.ts": 'import "../folders/b";',
        "folders/b.ts": '\n\nexport { y } from "../library/a";',
      },
      problems: ["folders/b.ts:3 imports ../library/a", "folders in a cycle: folders, library"],
    },
    {
      name: "a folder's index, and a file directly in src/",
      files: { "app/a.ts": 'import "../ipc";', "common/b.ts": 'import "../ipc";\nimport "../prefs";', "prefs.ts": "" },
      problems: ["common/b.ts:1 imports ../ipc", "common/b.ts:2 imports ../prefs"],
    },
    {
      name: "a dynamic import and an import type",
      files: { "common/a.ts": 'const v = () => import("../app/v");\ntype T = typeof import("../styles/t");' },
      problems: ["common/a.ts:1 imports ../app/v", "common/a.ts:2 imports ../styles/t"],
    },
    {
      name: "an import inside a comment or a text is none",
      files: { "common/a.ts": '// import "../app/x";\nconst s = \'import("../app/y")\';' },
      problems: [],
    },
    {
      name: "the tests' helpers from a test file only",
      files: {
        "ipc/a.test.ts": 'import "../test/fake";',
        "ipc/b.ts": 'import "../test/fake";',
        "test/fake.ts": 'import "../ipc/b";\nimport "../api/c";',
      },
      problems: ["ipc/b.ts:1 imports ../test/fake", "test/fake.ts:2 imports ../api/c", "folders in a cycle: ipc, test"],
    },
    {
      name: "a folder outside the table, a file directly in src/, and a way out of src/",
      files: { "shell/a.ts": 'import "../common/b";', "c.ts": 'import "./common/b";\nimport "../x";' },
      problems: ["shell/a.ts:1 imports ../common/b", "c.ts:1 imports ./common/b", "c.ts:2 imports ../x"],
    },
  ])("flags $name", ({ files, problems }) => {
    expect(check(files)).toEqual(problems);
  });
});
