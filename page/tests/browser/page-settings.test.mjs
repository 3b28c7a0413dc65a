// The settings panel and the Mini view in Chromium, where no host answers:
// every host call fails and the page's own fallbacks have to carry it.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { freshUser, signIn, skipReason, startStack, text } from "./harness.mjs";

const skip = skipReason();
if (skip) console.log("# skipping the page's settings browser tests: " + skip);

describe("settings and Mini view outside the program", { skip: skip ?? false }, () => {
  let stack;

  before(async () => {
    stack = await startStack("taruss-settings-");
  });
  after(async () => stack?.close());

  async function blankPage() {
    const context = await stack.browser.newContext({ viewport: { width: 410, height: 640 } });
    const page = await context.newPage();
    await page.goto(stack.site.origin + "/");
    await page.locator("html[data-page=ready]").waitFor({ state: "attached" });
    return page;
  }
  const entry = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("taruss-timer-settings") ?? "null"));

  it("without a host or an entry: defaults, a device id, and the entry never holds the token", async () => {
    const page = await blankPage();
    const first = await entry(page);
    assert.match(first.device_uuid, /^[0-9a-f-]{36}$/);
    assert.equal(first.device_name, "Linux kliens");
    assert.equal("token" in first, false);

    await page.click(".settings summary");
    await page.fill("#apiBaseInput", stack.service.apiBase + "///");
    const email = await freshUser(stack.service, "beall");
    await signIn(page, email, "jelszo123");
    const after = await entry(page);
    assert.equal(after.api_base_url, stack.service.apiBase);
    assert.equal(after.device_uuid, first.device_uuid);
    assert.equal("token" in after, false);
    const [login] = (await stack.service.requests("login.php")).slice(-1);
    assert.equal(login.fields.device_uuid, first.device_uuid);
    await page.context().close();
  });

  it("saving the panel while signed out says so and calls no service", async () => {
    const page = await blankPage();
    const before = (await stack.service.requests()).length;
    await page.click(".settings summary");
    await page.fill("#deviceNameInput", "   ");
    await page.click("#saveSettingsButton");
    assert.equal(await text(page, "#messageBox"), "Beállítások mentve.");
    assert.equal((await entry(page)).device_name, "Linux kliens");
    assert.equal((await stack.service.requests()).length, before);
    await page.context().close();
  });

  it("the start-at-log-on box snaps back with an error", async () => {
    const page = await blankPage();
    await page.click(".settings summary");
    assert.equal(await page.isChecked("#autostartInput"), true);
    await page.click("#autostartInput");
    await page.locator("#messageBox.error").waitFor();
    assert.equal(await page.isChecked("#autostartInput"), true);
    await page.context().close();
  });

  it("the Mini view shows its panel and the error about the window size", async () => {
    const page = await blankPage();
    await page.click("#compactToggleButton");
    await page.locator("#miniPanel:not(.is-hidden)").waitFor();
    assert.equal(await text(page, "#miniStatusText"), "Kijelentkezve");
    assert.equal(await page.isVisible("#messageBox.error"), true);
    for (const hidden of [".topbar", "#loginPanel", ".settings"]) assert.equal(await page.isVisible(hidden), false, hidden);
    await page.click("#expandButton");
    await page.locator("#loginPanel:not(.is-hidden)").waitFor();
    await page.context().close();
  });
});
