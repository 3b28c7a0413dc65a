import "./styles.css";
import { sendShutdownBeacon } from "./core/api";
import { startUp } from "./controller";
import { renderClock } from "./features/entries";
import { startPulse } from "./features/pulse";
import { els, msToNextElapsedSecond } from "./core/state";

document.addEventListener("DOMContentLoaded", () => {
  void startUp();
  // startUp has filled the element map before its first wait.
  startPulse(els.recPill, els.miniPanel, [els.recPill.querySelector("span") as HTMLElement, els.miniStateDot], {
    render: renderClock,
    msToChange: msToNextElapsedSecond,
  });
});
window.addEventListener("beforeunload", sendShutdownBeacon);
