// The page's modules call one way, and the folders say which way: core/
// knows nothing above it, a feature (a module in features/, or a folder there
// for a feature of several modules) stands on core and on its own modules
// only, and the controller and main alone compose the features. A new module
// is held to the rule by the folder it is put in.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, relative, resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const sourceDir = resolve(__dirname, "../../src");

function sources(): string[] {
  return readdirSync(sourceDir, { recursive: true, encoding: "utf8" })
    .filter((name) => name.endsWith(".ts") && !name.endsWith(".d.ts"))
    .map((name) => name.split("\\").join("/"));
}

function pageImports(): { from: string; to: string }[] {
  const edges: { from: string; to: string }[] = [];
  for (const file of sources()) {
    const from = file.replace(/\.ts$/, "");
    const { importedFiles } = ts.preProcessFile(readFileSync(resolve(sourceDir, file), "utf8"), true, true);
    for (const { fileName } of importedFiles) {
      if (!fileName.startsWith(".")) continue;
      const target = resolve(sourceDir, dirname(file), fileName.replace(/\.(ts|css)$/, ""));
      edges.push({ from, to: relative(sourceDir, target).split("\\").join("/") });
    }
  }
  return edges;
}

// "core", "features/<feature>" or the module's own name on top.
function layerOf(module: string): string {
  const [top, second] = module.split("/");
  if (top === "core") return "core";
  if (top === "features") return "features/" + second;
  return module;
}

describe("page module imports", () => {
  it("run from the controller down to the features and from them to core only", () => {
    const edges = pageImports();
    expect(edges.some((edge) => edge.from === "controller" && edge.to === "features/entries")).toBe(true);
    const wrong = edges
      .filter(({ from, to }) => {
        const [source, target] = [layerOf(from), layerOf(to)];
        if (to === "controller") return from !== "main";
        if (source === "core") return target !== "core";
        if (source.startsWith("features/")) return target !== "core" && target !== source;
        return false;
      })
      .map(({ from, to }) => from + " → " + to);
    expect(wrong).toEqual([]);
  });

  it("leave only the controller and main on top", () => {
    expect(sources().filter((file) => !file.includes("/"))).toEqual(["controller.ts", "main.ts"]);
  });
});
