// The recording dot's pulse in Chromium, on real timers: it runs while the
// window has no focus and in the Mini view, and no script writes an inline style.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { freshUser, loginToken, skipReason, startStack } from "./harness.mjs";

const skip = skipReason();
if (skip) console.log("# skipping the pulse browser tests: " + skip);

// Records, from the first script on, every frame class the dots take (with
// its time) and every write of a style attribute anywhere in the document.
function recorder() {
  window.__pulse = { frames: [], styleWrites: 0 };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.attributeName === "style") window.__pulse.styleWrites++;
      else if (r.target.id === "miniStateDot" || r.target.parentElement?.id === "recPill") {
        const frame = /\brec-pulse-(\d)\b/.exec(r.target.className)?.[1] ?? "0";
        window.__pulse.frames.push([r.target.id || "rec", Number(frame), performance.now()]);
      }
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ["class", "style"] });
}

describe("the recording pulse in Chromium", { skip: skip ?? false }, () => {
  let stack;
  before(async () => {
    stack = await startStack("taruss-pulse-");
  });
  after(async () => stack?.close());

  it("pulses at ten frames a second, focused or not, in the full and the Mini view, through classes alone", async () => {
    const email = await freshUser(stack.service, "pulzus");
    const token = await loginToken(stack.service, email, "jelszo123");
    const status = await (await fetch(stack.service.apiBase + "/status.php", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
      body: JSON.stringify({ token, company_group: "regular" }),
    })).json();
    await fetch(stack.service.apiBase + "/start.php", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
      body: JSON.stringify({ token, company_group: "regular", company_id: status.companies[0].id,
        task_type_id: status.task_types[0].id, note: "" }),
    });

    const context = await stack.browser.newContext({ viewport: { width: 410, height: 640 } });
    await context.addInitScript(recorder);
    const page = await context.newPage();
    await page.goto(stack.site.origin + "/__blank");
    await page.evaluate((value) => localStorage.setItem("taruss-timer-settings", JSON.stringify(value)),
      { api_base_url: stack.service.apiBase, token, device_uuid: "teszt-eszkoz" });
    await page.goto(stack.site.origin + "/");
    await page.locator("#recPill:not(.is-hidden)").waitFor();

    // Another window takes the focus; the browser's own focus, not the
    // automation's stand-in that keeps every page focused.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Emulation.setFocusEmulationEnabled", { enabled: false });
    const other = await context.newPage();
    await other.goto(stack.site.origin + "/__blank");
    await other.bringToFront();

    const sample = async (dot) => {
      const from = await page.evaluate(() => performance.now());
      await new Promise((done) => setTimeout(done, 3000));
      return page.evaluate(
        ({ dot, from }) => ({
          focused: document.hasFocus(),
          frames: window.__pulse.frames.filter(([id, , t]) => id === dot && t >= from),
        }),
        { dot, from },
      );
    };
    const check = ({ focused, frames }, where) => {
      assert.equal(focused, false, where + ": the page has no focus");
      const rings = frames.filter(([, frame]) => frame > 0);
      // Two cycles of 1.4 s in 3 s: seven ring frames each, 100 ms apart.
      assert.ok(rings.length >= 14, `${where}: ${rings.length} ring frames in 3 s`);
      for (let i = 1; i < frames.length; i++) {
        const [, frame, t] = frames[i];
        if (frame > 1) assert.ok(t - frames[i - 1][2] < 160, `${where}: ${Math.round(t - frames[i - 1][2])} ms to frame ${frame}`);
      }
    };

    check(await sample("rec"), "full view");
    // Clicked from a script, so that the click does not bring the focus back.
    await page.evaluate(() => document.getElementById("compactToggleButton").click());
    await page.locator("body.is-compact").waitFor({ state: "attached" });
    check(await sample("miniStateDot"), "Mini view");

    assert.equal(await page.evaluate(() => window.__pulse.styleWrites), 0, "style attributes written");
    assert.equal(await page.locator("[style]").count(), 0);
    await context.close();
  });
});
