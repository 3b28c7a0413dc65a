// A https server on localhost for the download time limits under wine, with a
// throw-away CA of its own (made by scripts/make-test-ca.sh into DIR):
//   /hello    a short answer at once;
//   /trickle  its headers, then its body at one byte a second;
//   /silent   nothing at all, not even headers.
// It writes its port to DIR/port when it listens, and ends when that file is
// gone (the test is over) or after two minutes, whichever comes first.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const [dir, makeCa] = process.argv.slice(2);
execFileSync('bash', [makeCa, dir], { stdio: 'ignore' });

const server = https.createServer(
  { key: readFileSync(path.join(dir, 'server.key')), cert: readFileSync(path.join(dir, 'server.pem')) },
  (request, response) => {
    if (request.url === '/hello') {
      response.writeHead(200, { 'Content-Type': 'text/plain' });
      response.end('szia');
    } else if (request.url === '/trickle') {
      response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': '1000' });
      response.flushHeaders();
      const drip = setInterval(() => response.write('x'), 1000);
      response.on('close', () => clearInterval(drip));
    }
    // Anything else hears nothing until the client gives up.
  },
);

const portFile = path.join(dir, 'port');
function ready() {
  writeFileSync(`${portFile}.new`, String(server.address().port));
  renameSync(`${portFile}.new`, portFile);
  setInterval(() => existsSync(portFile) || process.exit(0), 500);
}
setTimeout(() => process.exit(0), 120_000);
// Both loopbacks, whichever "localhost" resolves to; IPv4 alone where the
// machine has no IPv6.
server.once('error', () => server.listen(0, '127.0.0.1', ready));
server.listen({ port: 0, host: '::', ipv6Only: false }, ready);
