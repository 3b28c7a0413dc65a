// What the page shows set beside what the local service's database holds,
// for the fault-proxy runs.
//
// Exports:
//   serviceTruth(db, email)   {running: {id, company_name} | null, recent: [{id, full_time}]} from the database
//   pageView(page)            {running, company, recent: [{id, minutes}], kept} from the page
//   mismatch(truth, view)     a text saying where they differ, or null
//   query(db, sql)            the rows a statement gives, as objects
import { spawnSync } from "node:child_process";

export function query(db, sql) {
  const result = spawnSync("sqlite3", ["-json", db, sql], { encoding: "utf8" });
  if (result.status !== 0) throw new Error("sqlite3: " + result.stderr);
  return result.stdout.trim() === "" ? [] : JSON.parse(result.stdout);
}

export function serviceTruth(db, email) {
  const user = `(SELECT id FROM users WHERE email = '${email.replace(/'/g, "''")}')`;
  const [running] = query(
    db,
    `SELECT e.id, c.company_name FROM entries e JOIN companies c ON c.id = e.company_id WHERE e.user_id = ${user} AND e.end_time IS NULL`,
  );
  const recent = query(
    db,
    `SELECT id, full_time FROM entries WHERE user_id = ${user} AND end_time IS NOT NULL ORDER BY end_time DESC, id DESC LIMIT 5`,
  );
  return { running: running ?? null, recent };
}

export function pageView(page) {
  return page.evaluate(() => {
    const minutes = (text) => {
      const [h, m] = text.split(":").map(Number);
      return h * 60 + m;
    };
    return {
      running: !document.querySelector("#stopButton").classList.contains("is-hidden"),
      company: document.querySelector("#activeMeta").firstChild?.textContent ?? "",
      recent: Array.from(document.querySelectorAll("#recentList .recent-row")).map((row) => ({
        id: Number(row.dataset.entryId),
        minutes: minutes(row.querySelector("b").textContent),
      })),
      kept: JSON.parse(localStorage.getItem("taruss-pending-changes") ?? "[]"),
    };
  });
}

export function mismatch(truth, view) {
  const keptStop = view.kept.find((change) => change.kind === "stop");
  const shownRunning = view.running;
  const running = Boolean(truth.running) && !(keptStop && keptStop.entryId === truth.running.id);
  if (shownRunning !== running) return `the page shows ${shownRunning ? "a running" : "no running"} measurement, the service ${running ? "has one" : "has none"}`;
  if (running && view.company !== truth.running.company_name) return `the page shows ${view.company}, the service runs ${truth.running.company_name}`;
  const want = truth.recent.map((e) => ({ id: e.id, minutes: e.full_time ?? 0 }));
  if (JSON.stringify(view.recent) !== JSON.stringify(want))
    return `the recent rows ${JSON.stringify(view.recent)} are not the service's ${JSON.stringify(want)}`;
  return null;
}
