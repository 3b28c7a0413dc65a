// What the user sees of messages and refusals in Chromium, outside the
// program: the message box over the page (full view, scrolled, and the Mini
// view's 260 × 150 window), Hungarian texts for a lost network and for the
// form fields' own checks.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { freshUser, loginToken, openPage, skipReason, startStack, text } from "./harness.mjs";

const skip = skipReason();
if (skip) console.log("# skipping the page's message browser tests: " + skip);

const UNREACHABLE_TEXT = "Nem érhető el a Taruss szerver. Ellenőrizd az internetkapcsolatot, majd próbáld újra.";

describe("messages and notices in Chromium", { skip: skip ?? false }, () => {
  let stack, site, service, browser;

  before(async () => {
    stack = await startStack("taruss-messages-");
    ({ site, service, browser } = stack);
  });
  after(async () => stack?.close());

  const box = (page, selector) => page.locator(selector).boundingBox();
  const viewport = (page) => page.evaluate(() => ({ width: innerWidth, height: innerHeight }));
  const inside = (rect, view) =>
    rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= view.width && rect.y + rect.height <= view.height;

  it("a message moves no control and shows in the window however far the page is scrolled", async () => {
    const page = await openPage(
      browser,
      site.origin,
      { api_base_url: service.apiBase, device_uuid: "uzenet" },
      { width: 410, height: 400 },
    );
    const controls = ["#loginButton", "#emailInput", ".settings summary"];
    const before = await Promise.all(controls.map((selector) => box(page, selector)));
    await page.click(".settings summary");
    await page.locator("#saveSettingsButton").scrollIntoViewIfNeeded();
    const scrolled = await page.evaluate(() => scrollY);
    assert.ok(scrolled > 0, "the open settings make the page scroll");
    const save = await box(page, "#saveSettingsButton");
    await page.click("#saveSettingsButton");
    assert.equal(await text(page, "#messageBox"), "Beállítások mentve.");
    assert.ok(inside(await box(page, "#messageBox"), await viewport(page)), "the message is in the window");
    assert.deepEqual(await box(page, "#saveSettingsButton"), save);
    assert.equal(await page.evaluate(() => scrollY), scrolled);
    // Clicks go through the message to what lies below it.
    const under = await page.evaluate(() => {
      const rect = document.querySelector("#messageBox").getBoundingClientRect();
      return document.elementFromPoint(rect.x + 5, rect.y + 5)?.id ?? "";
    });
    assert.notEqual(under, "messageBox");

    await page.clock.runFor(5_000);
    assert.equal(await page.isVisible("#messageBox"), false);
    await page.evaluate(() => scrollTo(0, 0));
    assert.deepEqual(await Promise.all(controls.map((selector) => box(page, selector))), before);
    await page.context().close();
  });

  it("in the Mini view's 260 × 150 window a message leaves Stop and Teljes in the window and uncovered", async () => {
    const email = await freshUser(service, "mini");
    const token = await loginToken(service, email, "jelszo123");
    const page = await openPage(
      browser,
      site.origin,
      { api_base_url: service.apiBase, device_uuid: "mini", token },
      { width: 260, height: 150 },
    );
    await page.locator("#timerPanel:not(.is-hidden)").waitFor();
    await page.click("#startButton");
    await page.locator("#statusBadge", { hasText: "REC" }).waitFor();
    await page.evaluate(() => scrollTo(0, 0));
    await page.click("#compactToggleButton");
    // Outside the program the window cannot shrink, so the Mini view says so.
    await page.locator("#messageBox.error").waitFor();
    const view = await viewport(page);
    const message = await box(page, "#messageBox");
    assert.ok(inside(message, view), "the message is in the window");
    for (const selector of ["#miniStopButton", "#expandButton"]) {
      const button = await box(page, selector);
      assert.ok(inside(button, view), selector + " is in the window");
      assert.ok(message.y + message.height <= button.y, selector + " is not covered");
    }
    await page.click("#miniStopButton");
    await page.locator("#miniStatusText", { hasText: "Nem mér" }).waitFor();
    await page.context().close();
  });

  it("a service that cannot be reached is told in Hungarian", async () => {
    const page = await openPage(browser, site.origin, { api_base_url: "http://127.0.0.1:9/api", device_uuid: "halozat" });
    await page.fill("#emailInput", "valaki@teszt.hu");
    await page.fill("#passwordInput", "jelszo");
    await page.click("#loginButton");
    await page.locator("#messageBox.error").waitFor();
    assert.equal(await text(page, "#messageBox"), UNREACHABLE_TEXT);
    await page.context().close();
  });

  it("the fields' own checks speak Hungarian, and a notice left over does not hold back a valid form", async () => {
    const email = await freshUser(service, "ellenor");
    const token = await loginToken(service, email, "jelszo123");
    const signedOut = await openPage(browser, site.origin, { api_base_url: service.apiBase, device_uuid: "ellenor" });
    const notice = (page, selector) => page.locator(selector).evaluate((field) => field.validationMessage);
    await signedOut.click("#loginButton");
    assert.equal(await notice(signedOut, "#emailInput"), "Add meg az e-mail címedet.");
    await signedOut.fill("#emailInput", "nem-cim");
    await signedOut.click("#loginButton");
    assert.equal(await notice(signedOut, "#emailInput"), "Adj meg egy érvényes e-mail címet, például nev@ceg.hu.");
    assert.equal(await notice(signedOut, "#passwordInput"), "Add meg a jelszavadat.");
    await signedOut.context().close();

    const page = await openPage(browser, site.origin, { api_base_url: service.apiBase, device_uuid: "ellenor", token });
    await page.locator("#timerPanel:not(.is-hidden)").waitFor();
    for (let i = 0; i < 2; i++) {
      await page.click("#startButton");
      await page.locator("#statusBadge", { hasText: "REC" }).waitFor();
      await page.click("#stopButton");
      await page.locator("#statusBadge", { hasText: "Készenlét" }).waitFor();
    }
    const rows = await page.locator(".recent-row").evaluateAll((all) => all.map((row) => row.dataset.entryId));
    for (const value of ["1441", "-1", "2.5"]) {
      await page.fill("#editDurationInput", value);
      await page.click("#editSubmitButton");
      assert.equal(await notice(page, "#editDurationInput"), "Egész számot adj meg 0 és 1440 között.", value);
    }
    // Choosing another row sets the field without typing; the form goes through.
    await page.click(`[data-entry-id="${rows[1]}"]`);
    await page.click("#editSubmitButton");
    await page.locator("#editMessage", { hasText: "Módosítás mentve." }).waitFor();
    assert.equal((await service.requests("update_entry.php")).length > 0, true);
    await page.context().close();
  });
});
