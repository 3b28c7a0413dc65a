// The page for screen-reader, keyboard and low-vision users, in Chromium:
// axe-core (from the page's own node_modules) over each main state, where
// the keyboard focus lands after each main action, and what is announced.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { after, before, describe, it } from "node:test";
import { freshUser, openPageInHost, skipReason, startStack, text } from "./harness.mjs";

const skip = skipReason();
if (skip) console.log("# skipping the page's accessibility browser tests: " + skip);

const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

// Every rule axe runs by default, the WCAG 2.2 AA ones and its best practices.
async function axeViolations(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(async () => {
    const { violations } = await window.axe.run(document);
    return violations.map((v) => ({
      rule: v.id,
      help: v.help,
      nodes: v.nodes.map((n) => n.target.join(" ") + ": " + n.failureSummary),
    }));
  });
  return result;
}

async function assertNoViolations(page, state) {
  assert.deepEqual(await axeViolations(page), [], "axe-core in the state: " + state);
}

const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

describe("accessibility in Chromium", { skip: skip ?? false }, () => {
  let stack, site, service, browser;

  before(async () => {
    stack = await startStack("taruss-a11y-");
    ({ site, service, browser } = stack);
  });
  after(async () => stack?.close());

  it("each main state passes axe-core; focus follows each main action; news is announced", async () => {
    const email = await freshUser(service, "akadalymentes");
    await service.control("offer", { email, on: true });
    let idle = 0;
    const { page } = await openPageInHost(
      browser,
      site.origin,
      { api_base_url: service.apiBase, device_uuid: "akadalymentes" },
      { agent_check: () => "", get_idle_time: () => idle, "autostart.is_enabled": () => false },
    );
    await page.locator("html[data-page=ready]").waitFor({ state: "attached" });
    await assertNoViolations(page, "signed out");

    await page.fill("#emailInput", email);
    await page.fill("#passwordInput", "rossz-jelszo");
    await page.click("#loginButton");
    await page.locator("#messageBox.error").waitFor();
    assert.equal(await page.getAttribute("#messageBox", "role"), "alert");
    await assertNoViolations(page, "error");

    await page.fill("#passwordInput", "jelszo123");
    await page.click("#loginButton");
    await page.locator("#timerPanel:not(.is-hidden)").waitFor();
    assert.equal(await page.getAttribute("#messageBox", "role"), "status");
    assert.equal(await focused(page), "companySelect", "after sign-in");
    await page.locator("#agentPanel:not(.is-hidden)").waitFor();
    await assertNoViolations(page, "signed in, assistant panel off");

    await page.click("#agentToggleButton");
    await page.locator("#agentBadge", { hasText: "Bekapcsolva" }).waitFor();
    await assertNoViolations(page, "assistant panel on");

    await page.fill("#noteInput", "Ügyfélhívás a negyedéves zárásról");
    await page.keyboard.press("Control+Enter");
    await page.locator("#statusBadge", { hasText: "REC" }).waitFor();
    assert.equal(await focused(page), "stopButton", "after a start");
    assert.equal(await text(page, "#activeMeta .active-note"), "Ügyfélhívás a negyedéves zárásról");
    await assertNoViolations(page, "measuring");

    // Away for eleven minutes, then back: the prompt comes and is told. The
    // page believes no idle time beyond its own last input, so the eleven
    // minutes pass on its clock too.
    idle = 11 * 60_000;
    await page.clock.runFor(11 * 60_000);
    idle = 1_000;
    await page.clock.runFor(3_000);
    await page.locator("#awayPanel:not(.is-hidden)").waitFor();
    assert.match(await text(page, "#announcer"), /^Távol voltál /);
    await assertNoViolations(page, "away prompt");
    await page.click("#awayKeepButton");

    // Mini: the clock is no live region, the state is; the focus stays in the panel.
    await page.click("#compactToggleButton");
    await page.locator("#miniPanel:not(.is-hidden)").waitFor();
    assert.equal(await focused(page), "miniStopButton", "after entering Mini");
    const clockLive = await page.evaluate(() => {
      const clock = document.querySelector("#miniTimerClock");
      return {
        role: clock.getAttribute("role"),
        liveAncestor: Boolean(clock.closest("[aria-live]:not([aria-live=off]), [role=status], [role=alert], [role=log]")),
      };
    });
    assert.deepEqual(clockLive, { role: "timer", liveAncestor: false });
    assert.equal(await page.getAttribute("#miniStatusText", "role"), "status");
    await assertNoViolations(page, "Mini");
    await page.click("#expandButton");
    assert.equal(await focused(page), "compactToggleButton", "after leaving Mini");

    await page.click("#stopButton");
    await page.locator("#statusBadge", { hasText: "Készenlét" }).waitFor();
    await page.locator(".recent-row.is-selected").waitFor();
    await assertNoViolations(page, "stopped, an entry selected");

    // Ctrl+Enter in the correction's note saves; the focus goes to the saved row.
    const id = await page.getAttribute(".recent-row.is-selected", "data-entry-id");
    await page.fill("#editNoteInput", "javított jegyzet");
    await page.keyboard.press("Control+Enter");
    await page.locator("#editMessage", { hasText: "Módosítás mentve." }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.entryId), id, "after a save");

    // Distinct names for the two notes, the continue buttons and the rows.
    const names = await page.evaluate(() => ({
      notes: [document.querySelector("#noteInput"), document.querySelector("#editNoteInput")].map((n) =>
        n.getAttribute("aria-label"),
      ),
      proceed: document.querySelector(".recent-continue").getAttribute("aria-label"),
    }));
    assert.notEqual(names.notes[0], names.notes[1]);
    assert.ok(names.notes.every((name) => name.startsWith("Megjegyzés")));
    const sentence = /^.+, .+, \d{4}\.\d{2}\.\d{2}\. \d{2}:\d{2}(:\d{2})?, megjegyzés: javított jegyzet, időtartam \d+:\d{2}$/;
    const rowNames = (await page.locator("#recentList").ariaSnapshot()).split("\n");
    assert.ok(rowNames.some((line) => sentence.test(/button "(.*)"/.exec(line)?.[1] ?? "")), rowNames.join("\n"));
    assert.match(names.proceed, /^Folytatás: .+ – .+$/);

    await page.click(".settings summary");
    await assertNoViolations(page, "settings");

    // The service out of reach: the badge says so, the loss is announced.
    await page.route(service.apiBase + "/**", (route) => route.abort());
    await page.click(".filter-chip[data-company-group=occasional]");
    await page.locator("#statusBadge", { hasText: "Nincs kapcsolat" }).waitFor();
    await page.locator("#messageBox.error").waitFor();
    assert.equal(await text(page, "#announcer"), "Nincs kapcsolat a Taruss szerverrel.");
    await assertNoViolations(page, "no connection");
    await page.unroute(service.apiBase + "/**");
    await page.click(".filter-chip[data-company-group=regular]");
    await page.locator("#messageBox.is-hidden").waitFor({ state: "attached" });
    assert.equal(await text(page, "#announcer"), "Újra van kapcsolat a Taruss szerverrel.");

    await page.click("#logoutButton");
    await page.locator("#loginPanel:not(.is-hidden)").waitFor();
    assert.equal(await focused(page), "emailInput", "after sign-out");
    assert.equal(await text(page, "#statusBadge"), "Kijelentkezve");
    assert.equal(await page.isVisible("#logoutButton"), false);
    await page.context().close();
  });
});
