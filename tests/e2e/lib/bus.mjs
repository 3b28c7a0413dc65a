// A private D-Bus for the window tests and the stand-ins that serve on it.
//
// Exports:
//   startPrivateBus()             resolves to {address, stop()}: a bus of its own in a temporary folder
//   startStandIn(binary, address) resolves, once it prints "ready", to {output(), ask(command, answer),
//                                 waitLine(test, what), stop()}; ask sends one line and resolves to the
//                                 first later line that is `answer` or starts with `answer `
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { waitFor } from "./program.mjs";

export async function startPrivateBus() {
  const dir = mkdtempSync(join(tmpdir(), "taruss-e2e-bus-"));
  const socket = join(dir, "socket");
  writeFileSync(
    join(dir, "bus.conf"),
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=${socket}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy></busconfig>\n`,
  );
  const daemon = spawn("dbus-daemon", ["--config-file=" + join(dir, "bus.conf"), "--nofork", "--nopidfile"], {
    stdio: "ignore",
  });
  await waitFor(() => existsSync(socket), { what: "the private bus" });
  return {
    address: "unix:path=" + socket,
    stop() {
      daemon.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function startStandIn(binary, address) {
  const child = spawn(binary, [address], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (d) => (out += d));
  await waitFor(() => out.includes("ready\n"), { what: "the stand-in " + binary });
  // The complete lines printed since `from`.
  const lines = (from) => out.slice(from).split("\n").slice(0, -1);
  return {
    output: () => out,
    ask(command, answer) {
      const from = out.length;
      child.stdin.write(command + "\n");
      return waitFor(() => lines(from).find((line) => line.startsWith(answer + " ") || line === answer), {
        what: `the answer to "${command}"`,
      });
    },
    // The first line from now on for which `test` holds.
    waitLine(test, what) {
      const from = out.length;
      return waitFor(() => lines(from).find(test), { what });
    },
    stop: () => child.kill(),
  };
}
