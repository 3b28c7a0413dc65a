// The long random run through the fault proxy, outside the test command:
//   node page/tests/browser/fault-run.mjs [--minutes 30] [--seed N]
// Prints every action and finding; exits 1 when the page and the service disagreed.
import { parseArgs } from "node:util";
import { randomRun } from "./faultRun.mjs";
import { skipReason } from "./harness.mjs";

const { values } = parseArgs({ options: { minutes: { type: "string", default: "30" }, seed: { type: "string" } } });
const reason = skipReason();
if (reason) {
  console.error(reason);
  process.exit(2);
}
const seed = values.seed === undefined ? Date.now() % 1_000_000 : Number(values.seed);
console.log(`seed ${seed}, ${values.minutes} minutes`);
const run = await randomRun({ minutes: Number(values.minutes), seed, say: (line) => console.log(line) });
console.log(`${run.actions} actions, ${run.faults} faults injected, ${run.stale} needed a refresh, ${run.problems.length} findings`);
for (const problem of run.problems) console.log("FINDING " + problem);
process.exit(run.problems.length ? 1 : 0);
