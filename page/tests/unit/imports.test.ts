// The page's modules call one way: the floor (state, ui, api, host, defaults,
// and the assistant's scheduler, which knows no page at all) knows nothing
// above it, a feature stands on the floor only, and the controller alone
// composes the features. A module not named here counts as
// a feature, so a new one is held to the rule from its first line.
import { readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const sourceDir = resolve(__dirname, "../../src");
const floor = new Set(["state", "ui", "api", "reach", "host", "defaults", "scheduler"]);
const composers = new Set(["controller", "main"]);

function pageImports(): { from: string; to: string }[] {
  const edges: { from: string; to: string }[] = [];
  for (const file of readdirSync(sourceDir).filter((name) => name.endsWith(".ts") && !name.endsWith(".d.ts"))) {
    const from = file.replace(/\.ts$/, "");
    const { importedFiles } = ts.preProcessFile(readFileSync(resolve(sourceDir, file), "utf8"), true, true);
    for (const { fileName } of importedFiles) {
      if (fileName.startsWith("./")) edges.push({ from, to: fileName.slice(2).replace(/\.ts$/, "") });
    }
  }
  return edges;
}

describe("page module imports", () => {
  it("run from the controller down to the features and from them to the floor only", () => {
    const edges = pageImports();
    expect(edges.some((edge) => edge.from === "controller" && edge.to === "entries")).toBe(true);
    const wrong = edges
      .filter(({ from, to }) => {
        if (to === "controller") return from !== "main";
        if (floor.has(from)) return !floor.has(to);
        if (composers.has(from)) return false;
        return !floor.has(to);
      })
      .map(({ from, to }) => from + " → " + to);
    expect(wrong).toEqual([]);
  });
});
