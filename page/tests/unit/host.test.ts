// The page's map of host calls: it names exactly what the manifest grants,
// and tsc (the page build) refuses a misspelt name or a wrong argument.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { invoke, NO_HOST_MESSAGE } from "../../src/core/host";

function grantedNames(): string[] {
  const manifest = readFileSync(resolve(__dirname, "../../../manifest/manifest.h"), "utf8");
  return ["granted_commands", "granted_facility_ops"].flatMap((list) => {
    const body = manifest.match(new RegExp(list + "\\[\\] = \\{([^}]*)\\}"))?.[1] ?? "";
    return [...body.matchAll(/"([^"]+)"/g)].map((m) => m[1]);
  });
}

function mappedNames(): string[] {
  const file = resolve(__dirname, "../../src/core/host.ts");
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.ES2022);
  const map = source.statements.find(
    (s): s is ts.InterfaceDeclaration => ts.isInterfaceDeclaration(s) && s.name.text === "HostCalls",
  );
  return (map?.members ?? []).map((m) => (m.name as ts.Identifier | ts.StringLiteral).text);
}

// Never run: what tsc must refuse.
export function refusedByTheCompiler(): void {
  // @ts-expect-error a misspelt command
  void invoke("set_compact_mod", { compact: true, alwaysOnTop: true });
  // @ts-expect-error a missing argument
  void invoke("set_compact_mode", { compact: true });
  // @ts-expect-error a wrongly typed argument
  void invoke("set_always_on_top", { enabled: "yes" });
  // @ts-expect-error arguments where the command takes none
  void invoke("agent_run", { step: "claude" });
  // @ts-expect-error no arguments where the command needs them
  void invoke("agent_fix");
  // @ts-expect-error the reply's type is the command's
  const idle: string = null as unknown as Awaited<ReturnType<typeof invoke<"get_idle_time">>>;
  void idle;
}

describe("host calls", () => {
  it("map exactly the names the manifest grants", () => {
    const granted = grantedNames();
    expect(granted).toContain("set_compact_mode");
    expect(granted).toContain("autostart.is_enabled");
    expect(mappedNames().sort()).toEqual(granted.sort());
  });

  it("fail at once outside the host, without arguments or with them", async () => {
    await expect(invoke("needs_install")).rejects.toThrow(NO_HOST_MESSAGE);
    await expect(invoke("set_always_on_top", { enabled: true })).rejects.toThrow(NO_HOST_MESSAGE);
  });
});
