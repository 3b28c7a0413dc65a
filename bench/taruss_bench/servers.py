"""Servers on loopback: the local stand-in service, the proxy that notes when
it answered, and the built page served to Chromium."""

import http.client
import http.server
import json
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

DEMO_EMAIL, DEMO_PASSWORD = "demo@taruss.hu", "demo1234"


class Quiet(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve(handler):
    server = Quiet(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class NoDelayConnection(http.client.HTTPConnection):
    """The proxy's own hop adds no delayed-ACK wait of its own to an answer."""

    def connect(self):
        super().connect()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class ServiceProxy:
    """Stands between the subjects and the local service and notes when the
    service has answered the first app_start.php of a run: the moment the
    signed-in page is there, seen from outside."""

    HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "proxy-connection"}

    def __init__(self, service_port):
        self.first_app_start = None
        self.calls = []
        self.lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                # Headers and body leave in two writes: without this the body
                # of a kept-alive answer waits for the peer's delayed ACK.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items() if k.lower() not in proxy.HOP}
                # A connection of its own for each call: a kept-alive one would
                # time the stand-in service's socket options (a delayed ACK on
                # its second answer), not the subject.
                conn = NoDelayConnection("127.0.0.1", service_port, timeout=30)
                try:
                    conn.request(self.command, self.path, body=body, headers=headers)
                    answer = conn.getresponse()
                    data = answer.read()
                except (http.client.HTTPException, OSError):
                    self.send_error(502)
                    return
                finally:
                    conn.close()
                try:
                    self.send_response(answer.status, answer.reason)
                    for k, v in answer.getheaders():
                        if k.lower() not in proxy.HOP:
                            self.send_header(k, v)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(data)
                    self.wfile.flush()
                except OSError:
                    self.close_connection = True  # a close-down notice may leave before its answer
                now = time.monotonic()
                endpoint = self.path.split("?")[0].rsplit("/", 1)[-1]
                with proxy.lock:
                    proxy.calls.append((now, self.command, endpoint, answer.status))
                    if self.command == "POST" and endpoint == "app_start.php" and proxy.first_app_start is None:
                        proxy.first_app_start = now

            do_GET = do_POST = do_OPTIONS = do_HEAD = do_PUT = do_DELETE = do_PATCH = forward

        self.server = serve(Handler)
        self.port = self.server.server_address[1]

    def reset(self):
        with self.lock:
            self.first_app_start = None
            self.calls = []

    def calls_since(self, t0):
        """The service calls of this run: ms after the start, method, endpoint, status."""
        with self.lock:
            return [(round((t - t0) * 1000), method, endpoint, status) for t, method, endpoint, status in self.calls]

    def ready_at(self):
        with self.lock:
            return self.first_app_start


class PageServer:
    """The built page on loopback for Chromium, and a seed document on the same
    origin that writes the page's browser-storage settings entry (token and
    service address) and then reports back, so that a throw-away first start
    leaves the profile as an installed app's would be."""

    def __init__(self, page_dir):
        self.settings = {}
        self.seeded = threading.Event()
        pages = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(page_dir), **kwargs)

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?")[0]
                if path == "/seeded":
                    pages.seeded.set()
                    body = b""
                elif path == "/seed.html":
                    entry = json.dumps(json.dumps(pages.settings))
                    body = ("<!doctype html><meta charset=utf-8><script>"
                            f"localStorage.setItem('taruss-timer-settings', {entry});"
                            "fetch('/seeded');</script>").encode()
                else:
                    return super().do_GET()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = serve(Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"


# --- the environment --------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """The local stand-in service with a measurement running."""

    def __init__(self, binary, work, allow_origin, log_file):
        self.port = free_port()
        self.proc = subprocess.Popen([str(binary), "serve", "--db", str(work / "service.db"), "--port",
                                      str(self.port), "--allow-origin", allow_origin],
                                     stdout=log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the local service did not start; see its log")
                time.sleep(0.05)
        self.base = f"http://127.0.0.1:{self.port}/app/timer/api"
        self.token = None

    def call(self, endpoint, fields):
        body = dict(fields, company_group="regular")
        headers = {"Content-Type": "application/json"}
        if self.token:
            body["token"] = self.token
            headers["Authorization"] = "Bearer " + self.token
        request = urllib.request.Request(f"{self.base}/{endpoint}", data=json.dumps(body).encode(),
                                         headers=headers, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, json.loads(answer.read() or b"{}")
        except urllib.error.HTTPError as error:
            return error.code, {}

    def ensure_running_measurement(self, device_uuid):
        """Signed in with a measurement running, as a user leaves it all day;
        the page's close-down notice of the previous run may have ended it."""
        status, answer = (401, {}) if not self.token else self.call("status.php", {})
        if status == 401:
            self.token = None
            status, answer = self.call("login.php", {"email": DEMO_EMAIL, "password": DEMO_PASSWORD,
                                                     "device_name": "bench", "device_uuid": device_uuid,
                                                     "app_version": "bench"})
            if status != 200 or not answer.get("token"):
                raise RuntimeError(f"login.php at the local service failed ({status})")
            self.token = answer["token"]
        if not answer.get("active_entry"):
            company = (answer.get("companies") or [{}])[0].get("id", 0)
            task = (answer.get("task_types") or [{}])[0].get("id", 0)
            status, answer = self.call("start.php", {"company_id": company, "task_type_id": task,
                                                     "note": "benchmark"})
            if status != 200 or not answer.get("active_entry"):
                raise RuntimeError(f"start.php at the local service failed ({status})")

    def ensure_no_measurement(self, device_uuid):
        """Signed in with nothing running: the program at rest."""
        self.ensure_running_measurement(device_uuid)
        status, answer = self.call("status.php", {})
        entry = (answer.get("active_entry") or {}).get("id")
        if entry:
            status, answer = self.call("stop.php", {"entry_id": entry})
            if status != 200 or answer.get("active_entry"):
                raise RuntimeError(f"stop.php at the local service failed ({status})")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
