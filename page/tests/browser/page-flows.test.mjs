// The timer page in Chromium, outside the program, against the local
// stand-in service on loopback.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { freshUser, loginToken, openPage, signIn, skipReason, startStack, text } from "./harness.mjs";

const skip = skipReason();
if (skip) console.log("# skipping the page's browser tests: " + skip);

describe("timer page in Chromium", { skip: skip ?? false }, () => {
  let stack, site, service, browser;

  before(async () => {
    stack = await startStack("taruss-page-");
    ({ site, service, browser } = stack);
  });
  after(async () => stack?.close());

  const settings = (extra = {}) => ({ api_base_url: service.apiBase, device_uuid: "browser-test", ...extra });

  it("signs in, starts, stops, corrects, uses the Mini panel, switches group and signs out", async () => {
    const email = await freshUser(service, "fo");
    const page = await openPage(browser, site.origin, settings());
    assert.equal(await text(page, "#userLabel"), "Nincs bejelentkezve");
    await signIn(page, email, "jelszo123");
    assert.equal(await text(page, "#userLabel"), "Teszt fo");
    assert.equal(await text(page, "#statusBadge"), "Készenlét");

    await page.selectOption("#companySelect", { label: "Nagy Könyvelőiroda Bt." });
    await page.selectOption("#taskSelect", { label: "Adóbevallás" });
    await page.fill("#noteInput", "  áfa bevallás  ");
    await page.click("#startButton");
    await page.locator("#statusBadge", { hasText: "REC" }).waitFor();
    const [start] = await service.requests("start.php");
    assert.equal(start.fields.note, "áfa bevallás");
    assert.equal(start.fields.company_group, "regular");
    assert.equal(typeof start.fields.company_id, "number");
    assert.equal(start.bearer, true);
    assert.equal(await page.inputValue("#noteInput"), "");
    assert.match(await page.innerText("#activeMeta"), /Nagy Könyvelőiroda Bt\.\s+Adóbevallás/);

    // The tick timer's phase is not tied to the start, so the last tick lands within the fifth second.
    await page.clock.runFor(5_000);
    assert.match(await text(page, "#timerClock"), /^0:00:0[4-6]$/);

    await page.click("#stopButton");
    await page.locator("#statusBadge", { hasText: "Készenlét" }).waitFor();
    assert.equal(await text(page, "#messageBox"), "Az időmérés leállt.");
    const stoppedId = await page.inputValue("#editEntryId");
    assert.ok(Number(stoppedId) > 0);
    assert.equal(await page.getAttribute(`[data-entry-id="${stoppedId}"]`, "aria-pressed"), "true");

    await page.fill("#editDurationInput", "42");
    await page.fill("#editNoteInput", "javított jegyzet");
    await page.click("#editSubmitButton");
    await page.locator("#editMessage", { hasText: "Módosítás mentve." }).waitFor();
    assert.equal(await text(page, `[data-entry-id="${stoppedId}"] b`), "0:42");
    const [edit] = await service.requests("update_entry.php");
    assert.deepEqual([edit.fields.entry_id, edit.fields.duration_minutes, edit.fields.note], [Number(stoppedId), 42, "javított jegyzet"]);

    // A duration out of range is refused by the field itself.
    await page.click(`[data-entry-id="${stoppedId}"]`);
    await page.fill("#editDurationInput", "1441");
    await page.click("#editSubmitButton");
    assert.equal((await service.requests("update_entry.php")).length, 1, "nothing sent for 1441 minutes");

    await page.click("#startButton");
    await page.locator("#statusBadge", { hasText: "REC" }).waitFor();
    await page.click("#compactToggleButton");
    await page.locator("#miniPanel:not(.is-hidden)").waitFor();
    assert.equal(await text(page, "#miniStatusText"), "Mérés fut");
    assert.equal(await page.isVisible("#timerPanel"), false);
    assert.equal(await page.isVisible("#messageBox"), true, "the error about the window size shows in the Mini view");
    await page.click("#miniStopButton");
    await page.locator("#miniStatusText", { hasText: "Nem mér" }).waitFor();
    assert.equal(await page.isDisabled("#miniStopButton"), true);
    await page.click("#expandButton");
    await page.locator("#timerPanel:not(.is-hidden)").waitFor();

    await page.click('[data-company-group="occasional"]');
    await page.locator("#companySelect option", { hasText: "Horváth Pékség Bt." }).waitFor({ state: "attached" });
    assert.equal(await page.getAttribute('[data-company-group="occasional"]', "aria-pressed"), "true");

    await page.click(".settings summary");
    await page.click("#logoutButton");
    await page.locator("#loginPanel:not(.is-hidden)").waitFor();
    assert.equal(await text(page, "#statusBadge"), "Kijelentkezve");
    assert.equal((await service.requests("logout.php")).length, 1);
    await page.context().close();
  });

  it("with a stored token and the service down shows the form and the error, then the timer view on the first good refresh", async () => {
    const token = await loginToken(service);
    await service.control("arm", { endpoint: "app_start.php", status: 503, html: "<h1>Service Unavailable</h1>" });
    await service.control("arm", { endpoint: "status.php", status: 503, html: "<h1>Service Unavailable</h1>" });
    const page = await openPage(browser, site.origin, settings({ token }));
    await page.locator("#messageBox", { hasText: "Szerverhiba (503)" }).waitFor();
    assert.equal(await page.isVisible("#loginPanel"), true);
    assert.equal(await text(page, "#statusBadge"), "Kijelentkezve");

    await page.clock.runFor(60_000);
    await page.locator("#timerPanel:not(.is-hidden)").waitFor();
    assert.notEqual(await text(page, "#userLabel"), "Nincs bejelentkezve");
    const refreshes = await service.requests("status.php");
    assert.ok(refreshes.at(-1).token_valid, "the kept token was used");
    await page.context().close();
  });

  it("a 401 on the minute refresh signs out without a message", async () => {
    const email = await freshUser(service, "lejart");
    const page = await openPage(browser, site.origin, settings());
    await signIn(page, email, "jelszo123");
    await page.clock.runFor(10_000);
    await service.control("arm", { endpoint: "status.php", status: 401, fail_message: "A munkamenet lejárt." });
    await page.clock.runFor(60_000);
    await page.locator("#loginPanel:not(.is-hidden)").waitFor();
    assert.equal(await page.getAttribute("#messageBox", "class"), "message is-hidden");
    assert.notEqual(await text(page, "#messageBox"), "A munkamenet lejárt.");
    await page.context().close();
  });

  it("shows a company named with markup literally", async () => {
    const name = `<b>&"x'`;
    const sql = `INSERT INTO companies (company_name, company_group, sort_order) VALUES ('${name.replace(/'/g, "''")}', 'regular', 0);`;
    const inserted = spawnSync("sqlite3", [stack.db, sql], { encoding: "utf8" });
    assert.equal(inserted.status, 0, inserted.stderr);

    const email = await freshUser(service, "jelek");
    const page = await openPage(browser, site.origin, settings());
    await signIn(page, email, "jelszo123");
    await page.selectOption("#companySelect", { label: name });
    await page.click("#startButton");
    await page.locator("#statusBadge", { hasText: "REC" }).waitFor();
    assert.equal(await page.locator("#activeMeta b").count(), 0);
    assert.match(await page.innerText("#activeMeta"), /^<b>&"x'/);
    await page.click("#stopButton");
    await page.locator("#statusBadge", { hasText: "Készenlét" }).waitFor();
    assert.equal(await page.locator("#recentList .recent-row small b").count(), 0);
    assert.match(await page.innerText("#recentList"), /<b>&"x'/);
    assert.match(await page.innerText("#editTarget"), /^<b>&"x' – /);
    await page.context().close();
  });

  it("a second change while a stop is under way is refused and sends nothing", async () => {
    const email = await freshUser(service, "zar");
    const page = await openPage(browser, site.origin, settings());
    await signIn(page, email, "jelszo123");
    await page.click("#startButton");
    await page.locator("#statusBadge", { hasText: "REC" }).waitFor();
    await page.click("#stopButton");
    await page.locator("#statusBadge", { hasText: "Készenlét" }).waitFor();
    await page.click("#startButton");
    await page.locator("#statusBadge", { hasText: "REC" }).waitFor();

    const editsBefore = (await service.requests("update_entry.php")).length;
    const stopsBefore = (await service.requests("stop.php")).length;
    await service.control("arm", { endpoint: "stop.php", delay_ms: 1500 });
    await page.click("#stopButton");
    await page.locator("#stopButton", { hasText: "Leállítás..." }).waitFor();
    await page.click("#editSubmitButton");
    await page.locator("#messageBox", { hasText: "Egy másik időmérő művelet még folyamatban van." }).waitFor();
    await page.locator("#statusBadge", { hasText: "Készenlét" }).waitFor();
    assert.equal((await service.requests("update_entry.php")).length, editsBefore);
    assert.equal((await service.requests("stop.php")).length, stopsBefore + 1);
    await page.context().close();
  });
});
