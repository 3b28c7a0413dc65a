// The local stand-in service for the program window tests, always with its
// test-control interface, on a fresh database in a temporary folder.
//
// Exports:
//   buildDir, serviceBinary      the testing build ($TARUSS_BUILD_DIR, else build-testing) and its service
//   cacheValue(build, name)      a CMake cache variable of a build folder, or null
//   startService({port, tls: {cert, key, ca}, updates, origins})
//                                resolves to {base, db, control(path, body?), reports(), requests(endpoint?),
//                                output(), stop()}; port 0 picks a free one
import { spawn } from "node:child_process";
import { request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export const buildDir = process.env.TARUSS_BUILD_DIR || resolve(import.meta.dirname, "../../../build-testing");
export const serviceBinary = join(buildDir, "localservice", "taruss-local-service");

export function cacheValue(build, name) {
  const file = join(build, "CMakeCache.txt");
  if (!existsSync(file)) return null;
  const line = readFileSync(file, "utf8")
    .split("\n")
    .find((l) => l.startsWith(name + ":"));
  return line === undefined ? null : line.slice(line.indexOf("=") + 1);
}

export async function startService({ port = 0, tls = null, updates = null, origins = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "taruss-e2e-service-"));
  const args = ["serve", "--db", join(dir, "db"), "--port", String(port), "--test-control"];
  if (tls) args.push("--tls-cert", tls.cert, "--tls-key", tls.key);
  if (updates) args.push("--updates", updates);
  for (const origin of origins) args.push("--allow-origin", origin);
  const child = spawn(serviceBinary, args, { stdio: ["ignore", "pipe", "pipe"] });
  let text = "";
  const exited = new Promise((done) => child.on("exit", done));
  child.stderr.on("data", (d) => (text += d));
  const base = await new Promise((done, fail) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /listening on (https?:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (match) done(match[1]);
    });
    exited.then((code) => fail(new Error(`local service ended with ${code}: ${text}`)));
  });

  // Over TLS the control interface is reached with the test CA as the only root.
  function control(path, body) {
    const url = new URL("/__control/" + path, base);
    const send = url.protocol === "https:" ? httpsRequest : httpRequest;
    const options = { method: body === undefined ? "GET" : "POST", ...(tls ? { ca: readFileSync(tls.ca) } : {}) };
    return new Promise((done, fail) => {
      const req = send(url, options, (res) => {
        let data = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (data += d));
        res.on("end", () => {
          if (res.statusCode !== 200) fail(new Error(`control ${path}: ${res.statusCode} ${data}`));
          else done(JSON.parse(data));
        });
      });
      req.on("error", fail);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  }
  return {
    base,
    db: join(dir, "db"),
    control,
    reports: () => control("reports"),
    requests: (endpoint) => control("requests" + (endpoint ? "?endpoint=" + encodeURIComponent(endpoint) : "")),
    output: () => text,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill();
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
