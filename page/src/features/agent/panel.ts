// The "MI-kollégák" panel: draws the scheduler's view, offers the one missing
// setup step, the on/off switch, and wakes the assistant once per sign-in.
import { apiRequest } from "../../core/api";
import { invoke } from "../../core/host";
import { createAgentScheduler, isSetupCode, type SetupCode } from "./scheduler";
import { els, state } from "../../core/state";
import { showMessage } from "../../core/ui";

const TRIES_KEY = "taruss-agent-tries";

export const setupStepTexts: Record<SetupCode, { text: string; button: string; busy: string }> = {
  claude: {
    text: "Ezen a gépen még nincs Claude. Kattints a gombra, és az app telepíti. Néhány percig tart.",
    button: "Claude telepítése",
    busy: "A Claude telepítése folyamatban van. Néhány percig is eltarthat, hagyd nyitva az appot.",
  },
  belepes: {
    text: "Lépj be a Claude-ba a saját előfizetéseddel. A gombra megnyílik a böngésző, ott kell jóváhagynod.",
    button: "Belépés a Claude-ba",
    busy: "Lépj be a megnyílt böngészőablakban, aztán gyere vissza ide.",
  },
  kapcsolat: {
    text: "Engedélyezd, hogy a Claude elérje a Tarusst. A gombra megnyílik a böngésző, ott lépj be a Tarussba, és engedélyezd a hozzáférést.",
    button: "Összekötés a Taruss-szal",
    busy: "Engedélyezd a hozzáférést a megnyílt böngészőablakban, aztán gyere vissza ide.",
  },
};

const ACTION_FAILED_TEXT =
  "Ez a lépés most nem sikerült. Próbáld újra; ha többször sem megy, szólj a Taruss ügyfélszolgálatnak.";

export const agentScheduler = createAgentScheduler({
  poll: (fields) => apiRequest("agent_poll.php", fields),
  check: () => invoke("agent_check"),
  fix: (step) => invoke("agent_fix", { step }),
  run: () => invoke("agent_run"),
  enabled: () =>
    state.settings.agent_enabled &&
    Boolean(state.settings.token) &&
    agentScheduler.view.available &&
    !state.updating,
  load: () => {
    const text = localStorage.getItem(TRIES_KEY);
    return text === null ? null : JSON.parse(text);
  },
  save: (record) => {
    try {
      localStorage.setItem(TRIES_KEY, JSON.stringify(record));
    } catch {
      // Storage full or unavailable: the record lives on in the scheduler.
    }
  },
  now: Date.now,
  changed: () => renderAgentPanel(),
});

type Look = { badge: string; style: string; sentence: string };

function chooseLook(on: boolean, missing: SetupCode | null, stepRunning: boolean): Look {
  const view = agentScheduler.view;
  if (!on) {
    return {
      badge: "Kikapcsolva",
      style: "",
      sentence:
        view.busy === "fut"
          ? "Kikapcsoltad. A Claude még befejezi, amit elkezdett, utána újat nem indít."
          : "Ha bekapcsolod, az Iroda oldalon kiadott feladatokat a saját Claude-od ezen a gépen magától elvégzi.",
    };
  }
  if (view.busy === "fut") {
    return {
      badge: "Dolgozik",
      style: "recording",
      sentence:
        "A Claude most dolgozik a feladataidon. Az eredményt az Iroda oldalon látod. Addig ne lépj ki az appból.",
    };
  }
  if (view.busy === "ellenorzes") {
    return { badge: "Ellenőrzés", style: "", sentence: "Megnézem, minden megvan-e a gépen. Ez fél percig is eltarthat." };
  }
  if (stepRunning) {
    return { badge: "Beállítás", style: "warning", sentence: setupStepTexts[view.busy as SetupCode].busy };
  }
  if (missing) return { badge: "Egy lépés hiányzik", style: "warning", sentence: setupStepTexts[missing].text };
  if (view.offline) {
    return { badge: "Nincs kapcsolat", style: "warning", sentence: "Az app most nem éri el a Tarusst. Magától újra próbálja." };
  }
  if (view.error === "futas") {
    return {
      badge: "Figyelmet kér",
      style: "warning",
      sentence:
        "A Claude legutóbb hibával állt le. Lehet, hogy elfogyott a Claude-kereted. Az app később újra próbálja, összesen négyszer.",
    };
  }
  if (view.error === "maradt") {
    return {
      badge: "Figyelmet kér",
      style: "warning",
      sentence: "A Claude legutóbb lefutott, de a feladatot nem vette fel. Az app később újra próbálja, összesen négyszer.",
    };
  }
  return {
    badge: "Bekapcsolva",
    style: "ready",
    sentence:
      "Az app kétpercenként megnézi, adtál-e feladatot az Iroda oldalon. Ha igen, elindítja a Claude-ot. Ez a gép legyen bekapcsolva, és az app fusson.",
  };
}

// Made on first use: the locale data it loads costs the web process a few
// megabytes, and most sessions never show a last run.
let lastRunFormat: Intl.DateTimeFormat | null = null;

function formatLastRun(at: number): string {
  lastRunFormat ??= new Intl.DateTimeFormat("hu-HU", { dateStyle: "short", timeStyle: "short", hourCycle: "h23" });
  return lastRunFormat.format(new Date(at));
}

export function renderAgentPanel(): void {
  const view = agentScheduler.view;
  const on = state.settings.agent_enabled;
  const missing = on && view.busy === "" && isSetupCode(view.error) ? view.error : null;
  const stepRunning = isSetupCode(view.busy);
  const look = chooseLook(on, missing, stepRunning);

  els.agentPanel.classList.toggle("is-hidden", !view.available);
  els.agentBadge.textContent = look.badge;
  els.agentBadge.className = look.style ? "status-pill " + look.style : "status-pill";
  els.agentText.textContent = look.sentence;

  els.agentFixButton.textContent = missing ? setupStepTexts[missing].button : "";
  els.agentFixButton.classList.toggle("is-hidden", !missing);
  els.agentCancelButton.classList.toggle("is-hidden", !stepRunning);
  els.agentCheckButton.classList.toggle("is-hidden", !missing);

  els.agentToggleButton.textContent = on ? "Kikapcsolás" : "Bekapcsolás";
  els.agentToggleButton.className = on ? "btn muted" : "btn primary";
  els.agentToggleButton.disabled = stepRunning || view.busy === "ellenorzes";

  els.agentLast.classList.toggle("is-hidden", view.lastText === "");
  if (view.lastText !== "") {
    els.agentLastTitle.textContent = "Legutóbbi futás: " + formatLastRun(view.lastAt);
    els.agentLastText.textContent = view.lastText;
  }
}

// Set when the user cancels the running setup step, until the next action.
let stepCancelled = false;

export async function runAgentAction(action: () => Promise<unknown>): Promise<void> {
  stepCancelled = false;
  try {
    await action();
  } catch (error) {
    // A step the user cancelled ends in a failure that is no news to them.
    if (stepCancelled) return;
    console.error("MI-kollégák:", error);
    showMessage(ACTION_FAILED_TEXT, "error");
  }
}

// The on/off switch; the page hands it the way the settings record is saved.
export async function toggleAgent(saveSettings: () => Promise<void>): Promise<void> {
  const on = !state.settings.agent_enabled;
  state.settings.agent_enabled = on;
  await saveSettings();
  renderAgentPanel();
  if (on) await runAgentAction(() => agentScheduler.verify());
  else await agentScheduler.off();
}

// Runs after every applied status answer; acts once per token.
export async function onTokenApplied(): Promise<void> {
  if (state.agentToken === state.settings.token) return;
  state.agentToken = state.settings.token;
  await agentScheduler.info();
  if (state.settings.agent_enabled && agentScheduler.view.available) {
    await runAgentAction(() => agentScheduler.verify());
  }
}

export async function agentTimerBody(): Promise<void> {
  if (state.settings.token && !agentScheduler.view.available) await agentScheduler.info();
  await agentScheduler.tick();
}

export async function cancelAgentStep(): Promise<void> {
  stepCancelled = true;
  try {
    await invoke("agent_cancel");
  } catch {
    // The step then runs on and its end is shown as usual.
  }
}
