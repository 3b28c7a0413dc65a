// A random run: one user acts on the page in real time while the fault proxy
// delays, resets, drops, cuts or stalls the calls at random from a seed. After
// each action has settled the faults pause and what the page shows is set
// beside the service's database; where they differ (a status check that met a
// fault itself), the page gets one clean refresh (the network's return), and a
// difference after it is a finding.
//
// Exports:
//   randomRun({minutes, seed, say}) resolves to {actions, faults, stale, problems}
import { startFaultProxy, seededRandom } from "./faultProxy.mjs";
import { mismatch, pageView, serviceTruth } from "./faultChecks.mjs";
import { freshUser, openPage, signIn, startStack } from "./harness.mjs";

// The page counts a second news of a returned network within this long as the same.
const SAME_NEWS_MS = 5_000;
// How long a settled page has no call under way and no busy button.
const QUIET_MS = 400;
// Nothing the proxy does lasts longer than this; a page still busy after it is a finding.
const SETTLE_LIMIT_MS = 150_000;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function settled(page, proxy) {
  const until = Date.now() + SETTLE_LIMIT_MS;
  let quietSince = null;
  while (Date.now() < until) {
    await proxy.idle();
    const busy = await page.evaluate(() =>
      Array.from(document.querySelectorAll("button")).some((b) => (b.textContent ?? "").endsWith("...")),
    );
    if (busy) quietSince = null;
    else if (quietSince === null) quietSince = Date.now();
    else if (Date.now() - quietSince >= QUIET_MS) return true;
    await sleep(50);
  }
  return false;
}

// Clicks when the control can be clicked now; an action that does not fit the
// moment is simply skipped, as a user would.
async function tryClick(page, selector) {
  const target = page.locator(selector).first();
  if (!(await target.count()) || !(await target.isVisible()) || (await target.isDisabled())) return false;
  await target.click({ timeout: 2000 }).catch(() => undefined);
  return true;
}

// How often each action is drawn.
const WEIGHTS = { start: 3, stop: 3, edit: 2, continue: 2, group: 1, wait: 1 };

const ACTIONS = {
  async start(page, next) {
    const options = await page.locator("#companySelect option").count();
    if (options > 1 && !(await page.isDisabled("#companySelect")))
      await page.selectOption("#companySelect", { index: Math.floor(next() * options) }).catch(() => undefined);
    return tryClick(page, "#startButton");
  },
  stop: (page) => tryClick(page, "#stopButton"),
  async edit(page, next) {
    const rows = await page.locator("#recentList .recent-row").count();
    if (!rows) return false;
    await page.locator("#recentList .recent-row").nth(Math.floor(next() * rows)).click({ timeout: 2000 }).catch(() => undefined);
    if (await page.isDisabled("#editDurationInput")) return false;
    await page.fill("#editDurationInput", String(Math.floor(next() * 120)));
    return tryClick(page, "#editSubmitButton");
  },
  async continue(page, next) {
    const buttons = await page.locator("#recentList .recent-continue:not([disabled])").count();
    if (!buttons) return false;
    return tryClick(page, `#recentList .recent-continue:not([disabled]) >> nth=${Math.floor(next() * buttons)}`);
  },
  group: (page) => tryClick(page, '[data-company-group]:not(.is-active)'),
  async wait(_page, next) {
    await sleep(Math.floor(next() * 2000));
    return true;
  },
};

export async function randomRun({ minutes, seed, say = () => undefined }) {
  const stack = await startStack("taruss-fault-run-");
  const proxy = await startFaultProxy(stack.service.base);
  const problems = [];
  let actions = 0;
  // Actions after which the page needed the clean refresh to agree.
  let stale = 0;
  try {
    const email = await freshUser(stack.service, "veletlen");
    const page = await openPage(
      stack.browser,
      stack.site.origin,
      { api_base_url: proxy.apiBase, device_uuid: "fault-run" },
      undefined,
      { realClock: true },
    );
    await signIn(page, email, "jelszo123");
    const next = seededRandom(seed);
    const names = Object.entries(WEIGHTS).flatMap(([name, weight]) => Array(weight).fill(name));
    const deadline = Date.now() + minutes * 60_000;
    let lastNews = 0;
    proxy.random({ seed, rate: 0.35, maxMs: 3000 });
    while (Date.now() < deadline) {
      proxy.resume();
      const name = names[Math.floor(next() * names.length)];
      const done = await ACTIONS[name](page, next);
      if (!(await settled(page, proxy))) problems.push(`action ${actions} (${name}): the page did not settle`);
      proxy.calm();
      let found = mismatch(serviceTruth(stack.db, email), await pageView(page));
      if (found) {
        stale++;
        await sleep(Math.max(0, lastNews + SAME_NEWS_MS + 50 - Date.now()));
        await page.evaluate(() => window.dispatchEvent(new Event("online")));
        lastNews = Date.now();
        await sleep(100);
        if (!(await settled(page, proxy))) problems.push(`action ${actions} (${name}): the refresh did not settle`);
        found = mismatch(serviceTruth(stack.db, email), await pageView(page));
      }
      if (found) problems.push(`action ${actions} (${name}): ${found}`);
      if (done) say(`${actions} ${name}${found ? ": " + found : ""}`);
      actions++;
    }
    return { actions, faults: proxy.log.filter((entry) => entry.fault).length, stale, problems };
  } finally {
    await proxy.close();
    await stack.close();
  }
}
