// What the user sees of messages and refusals in Chromium, outside the
// program: the message slot (full view, scrolled, and the Mini view's
// 260 × 150 window), Hungarian texts for a lost network and for the form
// fields' own checks.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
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

  const overlaps = (a, b) =>
    a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

  // Where each visible control, the clocks and the badge are, in the window,
  // and whether a click reaches each.
  const layout = (page, selectors) =>
    page.evaluate((list) => {
      const out = {};
      for (const selector of list) {
        for (const [i, element] of document.querySelectorAll(selector).entries()) {
          const rect = element.getBoundingClientRect();
          if (rect.width === 0 || rect.height === 0) continue;
          // Whether a click at its middle reaches it (it is not scrolled under the header).
          const hit = document.elementFromPoint(rect.x + rect.width / 2, rect.y + rect.height / 2);
          const reachable = Boolean(hit && element.contains(hit));
          out[selector + "#" + i] = { x: rect.x, y: rect.y, width: rect.width, height: rect.height, reachable };
        }
      }
      return out;
    }, selectors);

  // What a click at the message's middle would meet.
  const underMessage = (page) =>
    page.evaluate(() => {
      const rect = document.querySelector("#messageBox").getBoundingClientRect();
      const hit = document.elementFromPoint(rect.x + rect.width / 2, rect.y + rect.height / 2);
      return Boolean(hit?.closest("#messageBox"));
    });

  // The message shows, covers none of them, moves none of them and takes its clicks itself.
  async function assertMessageInPlace(page, selectors, before, label) {
    const view = await viewport(page);
    const message = await box(page, "#messageBox");
    assert.ok(inside(message, view), label + ": the message is in the window");
    const now = await layout(page, selectors);
    assert.deepEqual(now, before, label + ": nothing moved");
    for (const [name, rect] of Object.entries(now)) {
      if (rect.reachable) assert.ok(!overlaps(message, rect), label + ": " + name + " is not covered");
    }
    assert.ok(await underMessage(page), label + ": a click on the message meets the message");
  }

  const FULL_VIEW = [
    "#statusBadge", "#compactToggleButton", "#timerClock", "#stopButton", "#startButton", ".filter-chip",
    "#companySelect", "#taskSelect", "#noteInput", ".recent-row", ".recent-continue", ".settings summary",
    "#saveSettingsButton", "#logoutButton",
  ];
  // Two closed measurements in the recent list.
  async function measureTwice(page) {
    for (let i = 0; i < 2; i++) {
      await page.click("#startButton");
      await page.locator("#statusBadge", { hasText: "REC" }).waitFor();
      await page.click("#stopButton");
      await page.locator("#statusBadge", { hasText: "Készenlét" }).waitFor();
    }
  }

  const MINI_VIEW = ["#miniStatusText", "#miniTimerClock", "#miniStateDot", "#miniStopButton", "#expandButton"];

  it("in the full view a message, short or long, scrolled or not, covers and moves nothing", async () => {
    const email = await freshUser(service, "hely");
    const token = await loginToken(service, email, "jelszo123");
    const page = await openPage(browser, site.origin, { api_base_url: service.apiBase, device_uuid: "hely", token });
    await page.locator("#timerPanel:not(.is-hidden)").waitFor();
    await measureTwice(page);
    await page.clock.runFor(5_000);
    await page.evaluate(() => scrollTo(0, 0));
    const before = await layout(page, FULL_VIEW);

    // A short one, at the top.
    await page.click(".settings summary");
    await page.locator("#saveSettingsButton").scrollIntoViewIfNeeded();
    const opened = await layout(page, FULL_VIEW);
    await page.click("#saveSettingsButton");
    assert.equal(await text(page, "#messageBox"), "Beállítások mentve.");
    await assertMessageInPlace(page, FULL_VIEW, opened, "short");
    // Clicking it changes nothing: no hidden button is pressed.
    await page.click("#messageBox");
    assert.equal(await page.evaluate(() => document.body.classList.contains("is-compact")), false);

    // A long one, with the page scrolled to its end.
    await page.evaluate(() => scrollTo(0, document.body.scrollHeight));
    assert.ok(await page.evaluate(() => scrollY > 0), "the page scrolls");
    const scrolled = await layout(page, FULL_VIEW);
    const long = "A szolgáltatás most karbantartás miatt nem fogad kéréseket. ".repeat(4).trim();
    await page.route(service.apiBase + "/**", (route) =>
      route.fulfill({
        status: 503,
        headers: { "Access-Control-Allow-Origin": site.origin, "Content-Type": "application/json" },
        body: JSON.stringify({ success: false, message: long }),
      }),
    );
    await page.click("#saveSettingsButton");
    await page.locator("#messageBox.error").waitFor();
    assert.equal(await text(page, "#messageBox"), long);
    assert.equal(await page.getAttribute("#messageBox", "title"), long, "the whole text is in the title");
    await assertMessageInPlace(page, FULL_VIEW, scrolled, "long, scrolled");
    await page.unroute(service.apiBase + "/**");

    // Without a message the slot keeps its height.
    await page.click(".settings summary");
    await page.evaluate(() => scrollTo(0, 0));
    // Past the five seconds, short of the heartbeat and the refresh.
    await page.clock.runFor(6_000);
    assert.equal(await page.isVisible("#messageBox"), false);
    assert.deepEqual(await layout(page, FULL_VIEW), before);
    await page.context().close();
  });

  it("in the Mini view's 260 × 150 window a message covers and moves neither the state, the clock nor a button", async () => {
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
    const shown = await layout(page, MINI_VIEW);
    assert.equal(Object.keys(shown).length, MINI_VIEW.length);
    for (const [name, rect] of Object.entries(shown)) {
      assert.ok(inside(rect, await viewport(page)), name + " is in the window");
    }
    await assertMessageInPlace(page, MINI_VIEW, shown, "Mini");
    await page.click("#messageBox");
    assert.equal(await page.evaluate(() => document.body.classList.contains("is-compact")), true);
    // Past the five seconds, short of the heartbeat and the refresh.
    await page.clock.runFor(6_000);
    assert.equal(await page.isVisible("#messageBox"), false);
    assert.deepEqual(await layout(page, MINI_VIEW), shown);
    await page.click("#miniStopButton");
    await page.locator("#miniStatusText", { hasText: "Nem mér" }).waitFor();
    await page.context().close();
  });

  it("long names: the select ends them in an ellipsis, a recent row keeps its start time and duration whole", async () => {
    const long = "Kovács és Társa Könyvelő, Adótanácsadó és Bérszámfejtő Korlátolt Felelősségű Társaság";
    execFileSync("sqlite3", [stack.db, `UPDATE companies SET company_name = '${long}' WHERE id = (SELECT MIN(id) FROM companies)`]);
    const email = await freshUser(service, "hosszu");
    const token = await loginToken(service, email, "jelszo123");
    const page = await openPage(browser, site.origin, { api_base_url: service.apiBase, device_uuid: "hosszu", token });
    await page.locator("#timerPanel:not(.is-hidden)").waitFor();
    await page.selectOption("#companySelect", { label: await page.evaluate(() => document.querySelector("#companySelect option").label) });
    const chosen = await page.evaluate(() => {
      const option = document.querySelector("#companySelect").selectedOptions[0];
      return { text: option.textContent, label: option.label, title: option.title, name: option.getAttribute("aria-label") };
    });
    assert.equal(chosen.text, long);
    assert.match(chosen.label, /^Kovács és Társa .+…$/);
    assert.ok(chosen.label.length < long.length);
    assert.deepEqual([chosen.title, chosen.name], [long, long]);

    await page.fill("#noteInput", "Negyedéves zárás, a bérszámfejtés egyeztetése az ügyféllel");
    await page.click("#startButton");
    await page.locator("#statusBadge", { hasText: "REC" }).waitFor();
    await page.click("#stopButton");
    await page.locator("#statusBadge", { hasText: "Készenlét" }).waitFor();
    const row = await page.evaluate(() => {
      const cut = (element) => element.scrollWidth > element.clientWidth;
      const first = document.querySelector(".recent-row");
      return {
        start: first.querySelector(".recent-when > span").firstChild.textContent,
        startCut: cut(first.querySelector(".recent-when > span")),
        durationCut: cut(first.querySelector("b")),
        title: first.title,
        proceed: first.nextElementSibling.title,
      };
    });
    assert.match(row.start, /^\d{4}\.\d{2}\.\d{2}\. \d{2}:\d{2}(:\d{2})?$/);
    assert.deepEqual([row.startCut, row.durationCut], [false, false]);
    assert.ok(row.title.includes(long) && row.title.includes("Negyedéves zárás, a bérszámfejtés egyeztetése az ügyféllel"));
    // The tooltip of "Folytatás" is as narrow as its longest name.
    const lines = row.proceed.split("\n");
    assert.deepEqual([lines.length, lines.at(-1)], [3, long]);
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
    await measureTwice(page);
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
