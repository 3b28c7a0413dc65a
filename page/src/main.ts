import "./styles.css";
import { sendShutdownBeacon } from "./api";
import { trackAttention } from "./attention";
import { startUp } from "./controller";

document.addEventListener("DOMContentLoaded", () => void startUp());
window.addEventListener("beforeunload", sendShutdownBeacon);
trackAttention();
