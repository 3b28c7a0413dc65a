import "./styles.css";
import { sendShutdownBeacon } from "./api";
import { startUp } from "./controller";
import { renderClock } from "./entries";
import { startPulse } from "./pulse";
import { els } from "./state";

document.addEventListener("DOMContentLoaded", () => {
  void startUp();
  // startUp has filled the element map before its first wait. The clock's
  // tick still writes it too, for the seconds that fall in the pulse's rest.
  startPulse(
    els.recPill,
    els.miniPanel,
    [els.recPill.querySelector("span") as HTMLElement, els.miniStateDot],
    renderClock,
  );
});
window.addEventListener("beforeunload", sendShutdownBeacon);
