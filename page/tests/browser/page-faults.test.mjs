// The page in Chromium against the local service through the fault proxy:
// one scripted ordering per fault, each checked against the service's database.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startFaultProxy } from "./faultProxy.mjs";
import { mismatch, pageView, serviceTruth } from "./faultChecks.mjs";
import { freshUser, openPage, signIn, skipReason, startStack, text } from "./harness.mjs";

const skip = skipReason();
if (skip) console.log("# skipping the fault-proxy orderings: " + skip);

describe("orderings through the fault proxy", { skip: skip ?? false }, () => {
  let stack, proxy;

  before(async () => {
    stack = await startStack("taruss-faults-");
    proxy = await startFaultProxy(stack.service.base);
  });
  after(async () => {
    await proxy?.close();
    await stack?.close();
  });

  async function signedIn(name) {
    proxy.clear();
    const email = await freshUser(stack.service, name);
    const page = await openPage(stack.browser, stack.site.origin, { api_base_url: proxy.apiBase, device_uuid: "fault-" + name });
    await signIn(page, email, "jelszo123");
    return { page, email, agrees: async () => assert.equal(mismatch(serviceTruth(stack.db, email), await pageView(page)), null) };
  }

  const badge = (page, label) => page.locator("#statusBadge", { hasText: label }).waitFor();
  // The page's time moved on a second at a time, each second's calls answered
  // before the next, so that no time limit passes while an answer is on its way.
  async function pass(page, ms) {
    for (let t = 0; t < ms; t += 1000) {
      await page.clock.runFor(1000);
      await new Promise((r) => setTimeout(r, 5));
      await proxy.idle();
    }
  }

  it("a cut-off start answer is not applied: the page asks for the status at once and shows the running measurement", async () => {
    const { page, agrees } = await signedIn("vagott");
    proxy.script("start.php", { kind: "cut" });
    await page.click("#startButton");
    await badge(page, "REC");
    assert.ok((await page.locator("#companySelect option").count()) > 1, "the companies stay");
    assert.equal(await text(page, "#messageBox"), "Az időmérés elindult.");
    await agrees();
    await page.context().close();
  });

  it("a start held past the time limit keeps the lock until it lands, so nothing runs unseen", async () => {
    const { page, agrees } = await signedIn("kesett");
    const held = proxy.hold("start.php");
    await page.click("#startButton");
    await held.arrival;
    await page.clock.runFor(24_000);
    assert.match(await text(page, "#messageBox"), /nem válaszolt időben\. Megvárjuk a válaszát/);
    // Unlike before, the start is not given up: no second one can be made meanwhile.
    assert.equal(await page.isDisabled("#startButton"), true);
    assert.equal(await text(page, "#startButton"), "Indítás...");
    const before = (await stack.service.requests("start.php")).length;
    held.pass();
    held.send();
    await badge(page, "REC");
    assert.equal((await stack.service.requests("start.php")).length, before + 1, "one start reached the service");
    await agrees();
    await page.context().close();
  });

  it("a stop without a connection is kept, shown stopped, and on the return stopped and corrected to the press", async () => {
    const { page, email, agrees } = await signedIn("kapcsolat");
    await page.click("#startButton");
    await badge(page, "REC");
    await stack.service.control("clock", { advance_seconds: 600 });
    await pass(page, 60_000);
    await page.locator("#timerClock", { hasText: /^0:1\d:\d\d$/ }).waitFor();
    proxy.outage(true);
    await page.click("#stopButton");
    await page.locator("#messageBox", { hasText: "elküldjük, amint újra van kapcsolat." }).waitFor();
    proxy.outage(false);
    const [kept] = (await pageView(page)).kept;
    assert.equal(kept.kind, "stop");
    assert.ok(serviceTruth(stack.db, email).running, "the service still runs it");
    await agrees();

    await stack.service.control("clock", { advance_seconds: 1200 });
    await pass(page, 60_000);
    await page.locator("#messageBox", { hasText: "kapcsolat nélkül leállított mérést" }).waitFor();
    const truth = serviceTruth(stack.db, email);
    assert.equal(truth.running, null);
    assert.equal(truth.recent[0].id, kept.entryId);
    assert.equal(truth.recent[0].full_time, Math.floor(kept.seconds / 60));
    assert.equal((await stack.service.requests("stop.php")).filter((r) => r.fields.entry_id === kept.entryId).length, 1);
    await agrees();
    await page.context().close();
  });

  it("a row chosen while a stop is pending stays chosen when the stop's answer lands", async () => {
    const { page, agrees } = await signedIn("sor");
    await page.click("#startButton");
    await badge(page, "REC");
    await page.click("#stopButton");
    await badge(page, "Készenlét");
    await page.click("#startButton");
    await badge(page, "REC");
    const first = await page.getAttribute("#recentList .recent-row", "data-entry-id");
    const held = proxy.hold("stop.php");
    await page.click("#stopButton");
    await held.arrival;
    await page.click(`[data-entry-id="${first}"]`);
    await page.fill("#editDurationInput", "30");
    held.pass();
    held.send();
    await badge(page, "Készenlét");
    assert.equal(await page.inputValue("#editEntryId"), first);
    assert.equal(await page.inputValue("#editDurationInput"), "30");
    await agrees();
    await page.context().close();
  });

  it("Folytatás on an Eseti row while Normál is chosen switches the group and starts", async () => {
    const { page, email } = await signedIn("eseti");
    await page.click('[data-company-group="occasional"]');
    await page.locator("#companySelect option", { hasText: "Horváth Pékség Bt." }).waitFor({ state: "attached" });
    await page.selectOption("#companySelect", { label: "Horváth Pékség Bt." });
    await page.click("#startButton");
    await badge(page, "REC");
    await page.click("#stopButton");
    await badge(page, "Készenlét");
    await page.click('[data-company-group="regular"]');
    await page.locator("#companySelect option", { hasText: "Kovács és Társa Kft." }).waitFor({ state: "attached" });
    await page.click("#recentList .recent-continue");
    await badge(page, "REC");
    assert.equal(serviceTruth(stack.db, email).running.company_name, "Horváth Pékség Bt.");
    await page.context().close();
  });
});
