// The built page in Chromium against the local stand-in service, with a
// stand-in for the host's relay: host commands are answered by this test
// process, so the assistant's runs and the update facility can be scripted.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { freshUser, loginToken, openPageInHost, skipReason, startStack, text } from "./harness.mjs";

const skip = skipReason();
if (skip) console.log("# skipping the assistant and update browser tests: " + skip);

describe("assistant and update flows in Chromium", { skip: skip ?? false }, () => {
  let stack, site, service, browser;

  before(async () => {
    stack = await startStack("taruss-features-");
    ({ site, service, browser } = stack);
  });
  after(async () => {
    await stack?.close();
  });

  const openWithHost = (settings, handlers) => openPageInHost(browser, site.origin, settings, handlers);

  async function reportsOf(email) {
    const all = await service.control("reports");
    return all.filter((r) => r.email === email).map(({ action, error, running, detail }) =>
      detail === undefined ? { action, error, running } : { action, error, running, detail },
    );
  }

  it("runs queued work, reports in order, and shows the last run", async () => {
    const email = await freshUser(service, "asszisztens");
    await service.control("offer", { email, on: true });
    await service.control("queue", { email, action: "add", item: "feladat:1" });
    const token = await loginToken(service, email, "jelszo123");

    let runs = 0;
    const { page } = await openWithHost(
      { api_base_url: service.apiBase, token, device_uuid: "teszt-eszkoz", agent_enabled: true },
      {
        agent_check: () => "",
        agent_run: async () => {
          runs++;
          if (runs === 1) {
            await service.control("queue", { email, action: "remove", item: "feladat:1" });
            return { ok: true, text: "Kész: 1 feladat." };
          }
          return { ok: false, text: "Elfogyott a keret." };
        },
      },
    );
    await page.locator("#agentLast:not(.is-hidden)").waitFor();
    assert.equal(await text(page, "#agentLastText"), "Kész: 1 feladat.");
    assert.equal(await text(page, "#agentBadge"), "Bekapcsolva");
    assert.deepEqual(await reportsOf(email), [
      { action: "info", error: "", running: false },
      { action: "poll", error: "", running: false },
      { action: "poll", error: "", running: true },
      { action: "poll", error: "", running: false },
    ]);

    // A failing run on the next beat is reported with its text and shown.
    await service.control("queue", { email, action: "add", item: "feladat:2" });
    // The first run's last report may still be on its way back when the beat
    // comes; that beat then passes and the next one takes the item.
    const failed = page.locator("#agentBadge", { hasText: "Figyelmet kér" });
    for (let beat = 0; beat < 3 && !(await failed.isVisible()); beat++) {
      await page.clock.runFor(120_000);
      await failed.waitFor({ timeout: 5_000 }).catch(() => {});
    }
    await failed.waitFor({ timeout: 1_000 });
    assert.equal(await text(page, "#agentLastText"), "Elfogyott a keret.");
    assert.deepEqual((await reportsOf(email)).slice(4), [
      { action: "poll", error: "", running: false },
      { action: "poll", error: "", running: true },
      { action: "poll", error: "futas", running: false, detail: "Elfogyott a keret." },
    ]);
  });

  it("the panel's shown buttons keep their spacing with hidden ones between them", async () => {
    const email = await freshUser(service, "terkoz");
    await service.control("offer", { email, on: true });
    const token = await loginToken(service, email, "jelszo123");
    const { page } = await openWithHost(
      { api_base_url: service.apiBase, token, device_uuid: "teszt-terkoz", agent_enabled: true },
      { agent_check: () => "belepes" },
    );
    await page.locator("#agentCheckButton:not(.is-hidden)").waitFor();
    assert.equal(await page.isVisible("#agentCancelButton"), false);
    assert.equal(await page.isVisible("#agentLast"), false);
    const [fix, check, toggle] = await Promise.all(
      ["#agentFixButton", "#agentCheckButton", "#agentToggleButton"].map((id) => page.locator(id).boundingBox()),
    );
    assert.equal(check.y - (fix.y + fix.height), 8, "fix → check, a hidden cancel between");
    assert.equal(toggle.y - (check.y + check.height), 8, "check → toggle, the hidden last run between");
  });

  it("installs an untried update at start-up while signed out, shows progress, and offers a retry on failure", async () => {
    let finish;
    const installing = new Promise((resolve) => (finish = resolve));
    const { page, calls } = await openWithHost(
      { api_base_url: service.apiBase, device_uuid: "teszt-frissites" },
      {
        "updater.check": () => ({ version: "0.3.0" }),
        "updater.download_and_install": async () => {
          await installing;
          throw new Error("Az aláírás nem érvényes.");
        },
      },
    );
    await page.locator("#updateBar:not(.is-hidden)").waitFor();
    await page.evaluate(() => window.tarussTestEvent("updater.progress", { downloaded: 3000, total: 4000 }));
    assert.equal(await text(page, "#updateText"), "Frissítés folyamatban, az app mindjárt újraindul… 75%");
    assert.equal(await page.locator("#updateButton").isDisabled(), true);
    assert.equal(await page.evaluate(() => localStorage.getItem("taruss-update-tried")), JSON.stringify("0.3.0"));

    finish();
    await page.locator("#updateText", { hasText: "A frissítés nem sikerült. Próbáld újra." }).waitFor();
    assert.equal(await page.locator("#updateButton").isDisabled(), false);
    assert.equal(calls.filter((c) => c === "restart_app").length, 0);
  });
});
