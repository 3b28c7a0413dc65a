// The benchmark in its quick mode: one run of every subject, checking that
// each figure is produced. Speed is the benchmark's business, so nothing here
// compares a figure with a limit.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = process.env.TARUSS_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const build = process.env.TARUSS_BUILD_DIR ?? path.join(root, "build-testing");

const subjects = ["program", "bare-never", "bare-default", "chromium"];
const figures = ["mapped_ms", "ready_ms", "rss_mb", "pss_mb", "cpu_pct", "gone_ms", "processes"];

function run(args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn("python3", args, { cwd: root, env, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.on("error", reject);
    child.on("close", (code) => resolve({ code, stdout, stderr }));
  });
}

test("the quick benchmark produces every figure, ratio and size", { timeout: 600_000 }, async () => {
  const dir = await mkdtemp(path.join(tmpdir(), "bench-quick-"));
  try {
    const json = path.join(dir, "bench.json");
    const env = { ...process.env, TARUSS_BUILD_DIR: build, HOME: dir };
    const { code, stdout, stderr } = await run(["bench/run.py", "--quick", "--json", json], env);
    assert.equal(code, 0, stderr);
    const out = JSON.parse(await readFile(json, "utf8"));

    for (const subject of subjects) {
      const [figuresOfRun] = out.results[subject].runs;
      for (const figure of figures) {
        assert.ok(Number.isFinite(figuresOfRun[figure]), `${subject}: ${figure} is ${figuresOfRun[figure]}\n${stderr}`);
      }
    }
    for (const figure of figures) {
      for (const other of ["bare-never", "chromium"]) {
        assert.ok(Number.isFinite(out.ratios[figure][other]), `ratio ${figure} ÷ ${other}`);
      }
    }
    for (const size of ["program_stripped", "script", "style"]) {
      assert.ok(out.sizes[size] > 0, `size ${size}`);
    }
    // The printed report ends with the ratios.
    assert.match(stdout, /arányok[\s\S]*bezárás → minden folyamat vége/);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
