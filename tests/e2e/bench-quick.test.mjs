// The benchmark in its quick mode: one run of every subject and a one-minute
// soak, checking that each figure is produced. Speed is the benchmark's
// business, so nothing here compares a figure with a limit.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = process.env.TARUSS_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const build = process.env.TARUSS_BUILD_DIR ?? path.join(root, "build-testing");

const subjects = ["program", "program-idle", "bare-never", "bare-pulse", "chromium"];
const figures = ["mapped_ms", "ready_ms", "rss_mb", "pss_mb", "cpu_focused_pct", "cpu_pct", "gone_ms", "processes"];
const ratioColumns = { "bare-never": ["ready_ms", "pss_mb", "gone_ms"], "bare-pulse": ["cpu_focused_pct"], chromium: figures };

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

test("the quick benchmark produces every figure, ratio, size and the soak's samples and plot", { timeout: 600_000 }, async () => {
  const dir = await mkdtemp(path.join(tmpdir(), "bench-quick-"));
  try {
    const json = path.join(dir, "bench.json");
    const env = { ...process.env, TARUSS_BUILD_DIR: build, HOME: dir };
    const plot = path.join(dir, "soak.svg");
    const { code, stdout, stderr } = await run(["bench/run.py", "--quick", "--json", json, "--plot", plot], env);
    assert.equal(code, 0, stderr);
    const out = JSON.parse(await readFile(json, "utf8"));

    for (const subject of subjects) {
      const [figuresOfRun] = out.results[subject].runs;
      for (const figure of figures) {
        assert.ok(Number.isFinite(figuresOfRun[figure]), `${subject}: ${figure} is ${figuresOfRun[figure]}\n${stderr}`);
      }
    }
    for (const [other, withRatio] of Object.entries(ratioColumns)) {
      for (const figure of withRatio) {
        assert.ok(Number.isFinite(out.ratios[figure][other]), `ratio ${figure} ÷ ${other}`);
      }
    }
    for (const size of ["program_stripped", "script", "style"]) {
      assert.ok(out.sizes[size] > 0, `size ${size}`);
    }
    // A minute of the program signed in and measuring, sampled every 10 s.
    const { samples, growth_mb_h: growth } = out.soak;
    assert.ok(samples.length >= 6, `soak samples: ${samples.length}`);
    for (const sample of samples) {
      for (const key of ["pss_mb", "anon_mb", "web_anon_mb", "processes"]) {
        assert.ok(Number.isFinite(sample[key]) && sample[key] > 0, `soak ${key} at ${sample.t} s: ${sample[key]}`);
      }
    }
    for (const key of ["pss_mb", "anon_mb", "web_anon_mb"]) assert.ok(Number.isFinite(growth[key]), `growth ${key}`);
    assert.match(await readFile(plot, "utf8"), /^<svg[\s\S]*<polyline[\s\S]*<\/svg>\n$/);
    // The ratios come before the soak's figures; each part is printed.
    assert.match(stdout, /arányok[\s\S]*bezárás → minden folyamat vége[\s\S]*kitartás:[\s\S]*folyamatok: /);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
