// The page by keyboard in Chromium: the e-mail field focused at start, Enter
// signs in, Ctrl+Enter in the note starts, "Folytatás" reached by Tab after
// its row starts the row's measurement again, Escape leaves the Mini view.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { freshUser, openPage, skipReason, startStack, text } from "./harness.mjs";

const skip = skipReason();
if (skip) console.log("# skipping the page's keyboard test: " + skip);

describe("the page by keyboard", { skip: skip ?? false }, () => {
  let stack;
  before(async () => {
    stack = await startStack("taruss-keyboard-");
  });
  after(async () => stack?.close());

  const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || "");

  it("signs in, starts, continues and leaves the Mini view without the mouse", async () => {
    const { site, service, browser } = stack;
    const email = await freshUser(service, "bill");
    const page = await openPage(browser, site.origin, { api_base_url: service.apiBase, device_uuid: "keyboard-test" });

    assert.equal(await focused(page), "emailInput");
    await page.keyboard.type(email);
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "passwordInput");
    await page.keyboard.type("jelszo123");
    await page.keyboard.press("Enter");
    await page.locator("#timerPanel:not(.is-hidden)").waitFor();

    await page.focus("#noteInput");
    await page.keyboard.type("első sor");
    await page.keyboard.press("Enter");
    await page.keyboard.type("második sor");
    assert.equal((await service.requests("start.php")).length, 0, "Enter alone is a new line");
    await page.keyboard.press("Control+Enter");
    await page.locator("#statusBadge", { hasText: "REC" }).waitFor();
    const [first] = await service.requests("start.php");
    assert.equal(first.fields.note, "első sor\nmásodik sor");

    await page.click("#stopButton");
    await page.locator("#statusBadge", { hasText: "Készenlét" }).waitFor();
    // The row, then its own "Folytatás".
    await page.focus(".recent-row");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "recent-continue");
    await page.keyboard.press("Enter");
    await page.locator("#statusBadge", { hasText: "REC" }).waitFor();
    const [, again] = await service.requests("start.php");
    for (const field of ["company_id", "task_type_id", "note"]) assert.deepEqual(again.fields[field], first.fields[field]);
    assert.equal(await text(page, "#messageBox"), "Az időmérés elindult.");

    await page.click("#compactToggleButton");
    await page.locator("body.is-compact").waitFor();
    await page.keyboard.press("Escape");
    await page.locator("body:not(.is-compact)").waitFor();
  });
});
