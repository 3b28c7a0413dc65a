import "./styles.css";
import { sendShutdownBeacon } from "./api";
import { startUp } from "./controller";
import { startPulse } from "./pulse";
import { els } from "./state";

document.addEventListener("DOMContentLoaded", () => {
  void startUp();
  // startUp has filled the element map before its first wait.
  startPulse(els.recPill, els.miniPanel, [els.recPill.querySelector("span") as HTMLElement, els.miniStateDot]);
});
window.addEventListener("beforeunload", sendShutdownBeacon);
