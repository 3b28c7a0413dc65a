// The page in Chromium against the local service through the fault proxy:
// one scripted ordering per fault, each checked against the service's database.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startFaultProxy } from "./faultProxy.mjs";
import { mismatch, pageView, query, serviceTruth } from "./faultChecks.mjs";
import { freshUser, loginToken, openPage, openPageInHost, signIn, skipReason, startStack, text } from "./harness.mjs";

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

  // In the stand-in host when `handlers` are given (its idle time, say).
  async function signedIn(name, handlers) {
    proxy.clear();
    const email = await freshUser(stack.service, name);
    const settings = { api_base_url: proxy.apiBase, device_uuid: "fault-" + name };
    const page = handlers
      ? (await openPageInHost(stack.browser, stack.site.origin, settings, handlers)).page
      : await openPage(stack.browser, stack.site.origin, settings);
    await page.locator("html[data-page=ready]").waitFor({ state: "attached" });
    await signIn(page, email, "jelszo123");
    return { page, email, agrees: async () => assert.equal(mismatch(serviceTruth(stack.db, email), await pageView(page)), null) };
  }

  const badge = (page, label) => page.locator("#statusBadge", { hasText: label }).waitFor();
  // The page's time moved on a second at a time, each second's calls answered
  // before the next, so that no time limit passes while an answer is on its way.
  // `eachSecond` runs before every second, to move the service's clock or the idle time along.
  async function pass(page, ms, eachSecond = async () => undefined) {
    for (let t = 0; t < ms; t += 1000) {
      await eachSecond();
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

  const runningId = (email) => serviceTruth(stack.db, email).running?.id;

  // A user in the stand-in host who has just started a measurement (`entry`),
  // away from keyboard and mouse when the test
  // says so; the service's clock, the page's and the idle time move on
  // together, a second at a time; `claim` makes the host report a fixed idle
  // time instead (null: the true one). The prompt comes after five idle minutes.
  async function awayUser(name) {
    let idle = 0;
    let away = false;
    let claimed = null;
    const user = await signedIn(name, { get_idle_time: () => idle });
    await user.page.evaluate(() => localStorage.setItem("taruss-away-minutes", "5"));
    await user.page.click("#startButton");
    await badge(user.page, "REC");
    const live = (ms) =>
      pass(user.page, ms, async () => {
        await stack.service.control("clock", { advance_seconds: 1 });
        idle = claimed ?? (away ? idle + 1000 : 0);
      });
    return { ...user, entry: runningId(user.email), live, leave: () => (away = true), comeBack: () => (away = false), claim: (ms) => (claimed = ms) };
  }

  // The same user on another device, straight to the service.
  async function elsewhere(email, endpoint, fields) {
    const token = await loginToken(stack.service, email, "jelszo123");
    const res = await fetch(stack.service.apiBase + "/" + endpoint, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
      body: JSON.stringify({ token, ...fields }),
    });
    assert.equal(res.status, 200, endpoint + " elsewhere");
  }

  const promptShown = (page) => page.locator("#awayPanel:not(.is-hidden)").waitFor();

  it("an absence that began in a measurement stopped elsewhere offers nothing against the one started there", async () => {
    const { page, email, agrees, entry: first, live, leave, comeBack } = await awayUser("masutt");
    await live(60_000);
    leave();
    // Long enough for the page to note the absence while the first still runs.
    await live(330_000);
    await elsewhere(email, "stop.php", { entry_id: first });
    await elsewhere(email, "start.php", { company_id: 1, task_type_id: 1, note: "" });
    const second = runningId(email);
    await live(180_000);
    comeBack();
    await live(5_000);
    await promptShown(page);
    assert.match(await text(page, "#awayText"), /Az akkor futó mérés már nem fut, ezért nem vonunk le belőle semmit\.$/);
    assert.equal(await page.isVisible("#awayStopButton"), false);
    assert.equal(runningId(email), second, "the second still runs");
    for (const endpoint of ["stop.php", "update_entry.php"])
      assert.deepEqual((await stack.service.requests(endpoint)).filter((r) => Number(r.fields.entry_id) === second), [], endpoint);
    await agrees();
    await page.context().close();
  });

  it("an idle time beyond the last input the page saw is not believed: no prompt, nothing cut", async () => {
    const { page, email, agrees, entry, live, claim } = await awayUser("hihetetlen");
    claim(2 ** 64 - 1);
    for (let minute = 0; minute < 8; minute++) {
      await page.mouse.move(20 + minute, 20);
      await live(60_000);
    }
    claim(null);
    await live(5_000);
    assert.equal(await page.isVisible("#awayPanel"), false);
    assert.equal(runningId(email), entry);
    assert.deepEqual((await stack.service.requests("update_entry.php")).filter((r) => Number(r.fields.entry_id) === entry), []);
    await agrees();
    await page.context().close();
  });

  // Two and a half minutes worked, six away: the stop keeps the two whole
  // minutes worked, or, where the correction is refused, the service's own
  // reckoning of the whole (eight minutes and more).
  const stopped = "Az időmérés leállt a távollét kezdetén.";
  const awayStops = [
    {
      name: "its answer lost (the service stopped it, the page never heard)",
      user: "elveszett",
      before: () => proxy.script("stop.php", { kind: "reset" }, 2),
      met: "reset",
      message: stopped,
      minutes: (recorded) => recorded === 2,
    },
    {
      name: "the wall clock set back between the prompt and the click",
      user: "visszaallitott",
      before: async (page) => page.clock.setSystemTime((await page.evaluate(() => Date.now())) - 100 * 60_000),
      message: stopped,
      minutes: (recorded) => recorded === 2,
    },
    {
      name: "the correction refused",
      user: "elutasitott",
      before: () => stack.service.control("arm", { endpoint: "update_entry.php", fail_message: "Adatbázis hiba." }),
      message: "Az időmérés leállt, de az idejét nem sikerült javítani.",
      minutes: (recorded) => recorded >= 8,
    },
  ];
  for (const { name, user, before, met, message, minutes } of awayStops) {
    it("Leállítás a távollét kezdetén with " + name + " stops it and says so", async () => {
      const { page, email, agrees, entry, live, leave, comeBack } = await awayUser(user);
      await live(150_000);
      leave();
      await live(360_000);
      comeBack();
      await live(5_000);
      await promptShown(page);
      await before(page);
      await page.click("#awayStopButton");
      await badge(page, "Készenlét");
      await page.locator("#awayStopButton:not([disabled])").waitFor({ state: "attached" });
      await proxy.idle();
      assert.equal(await text(page, "#messageBox"), message);
      if (met) assert.ok(proxy.log.some((call) => call.endpoint === "stop.php" && call.fault === met), "the stop met its fault");
      const truth = serviceTruth(stack.db, email);
      assert.equal(truth.running, null);
      assert.equal(truth.recent[0].id, entry);
      assert.ok(minutes(truth.recent[0].full_time), "recorded " + truth.recent[0].full_time + " minutes");
      await agrees();
      await page.context().close();
    });
  }

  it("Folytatás on a row whose company shares its name with another fills the form, keeps the typed note and lets the user choose", async () => {
    // Two companies of one name, at the end of the list, so that no other ordering meets them.
    const twin = "Kettős Név Kft.";
    query(stack.db, `INSERT INTO companies (company_name, company_group, sort_order) VALUES ('${twin}', 'regular', 90), ('${twin}', 'regular', 91)`);
    const [, second] = query(stack.db, `SELECT id FROM companies WHERE company_name = '${twin}' ORDER BY sort_order`).map((row) => String(row.id));
    const { page, email, agrees } = await signedIn("azonos");
    await page.selectOption("#companySelect", second);
    await page.click("#startButton");
    await badge(page, "REC");
    await page.click("#stopButton");
    await badge(page, "Készenlét");
    await page.fill("#noteInput", "Saját jegyzet");
    await page.click("#recentList .recent-continue");
    await page.locator("#messageBox", { hasText: `Nem indult el: több „${twin}” nevű cég is van.` }).waitFor();
    assert.equal(serviceTruth(stack.db, email).running, null, "nothing started");
    assert.equal(await page.inputValue("#noteInput"), "Saját jegyzet");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "companySelect");
    await agrees();

    await page.selectOption("#companySelect", second);
    await page.click("#startButton");
    await badge(page, "REC");
    const [running] = query(stack.db, `SELECT company_id, note FROM entries WHERE id = ${runningId(email)}`);
    assert.deepEqual(running, { company_id: Number(second), note: "Saját jegyzet" });
    await agrees();
    await page.context().close();
  });
});
