// A short random run through the fault proxy, seeded so that a finding can be
// run again (TARUSS_FAULT_SEED, TARUSS_FAULT_MINUTES); the long run is fault-run.mjs.
import assert from "node:assert/strict";
import { test } from "node:test";
import { randomRun } from "./faultRun.mjs";
import { skipReason } from "./harness.mjs";

const skip = skipReason();
const seed = Number(process.env.TARUSS_FAULT_SEED ?? 2029);
const minutes = Number(process.env.TARUSS_FAULT_MINUTES ?? 2);

test(`a ${minutes}-minute random run (seed ${seed}): the page agrees with the service after every action`, { skip: skip ?? false, timeout: (minutes + 5) * 60_000 }, async () => {
  const run = await randomRun({ minutes, seed });
  console.log(`# ${run.actions} actions, ${run.faults} faults injected`);
  assert.deepEqual(run.problems, []);
  assert.ok(run.faults > 0, "faults were injected");
});
