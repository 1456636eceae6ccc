"""kinetra-sim and `kinetra serve` as real processes, and a small HTTP client."""
import http.client
import json
import os
import re
import signal
import subprocess
import time

KINETRA = os.environ["KINETRA_EXE"]
KINETRA_SIM = os.environ["KINETRA_SIM_EXE"]
LIMITS = "1000,-1000,1000,-1000,1000,-1000"
SIM_PROFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "share",
                           "profiles", "kinetra-sim.json")
FRAME_LINE = re.compile(r" len \d+ ")


def wait_for(predicate, timeout=5.0, what="a condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Simulator:
    """kinetra-sim on a pseudo-terminal; its log names every frame it receives."""

    def __init__(self, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w+")
        self.proc = subprocess.Popen([KINETRA_SIM], stdout=subprocess.PIPE, stderr=self.log,
                                     text=True)
        self.port = self.proc.stdout.readline().strip()
        if not self.port:
            raise AssertionError("kinetra-sim printed no port")

    def frames(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [line for line in f if FRAME_LINE.search(line)]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=5)
        self.proc.stdout.close()
        self.log.close()


class Server:
    """`kinetra --port SIM serve ...`; the URL is the first line it prints."""

    def __init__(self, sim, *args, limits=LIMITS):
        command = [KINETRA, "--port", sim.port]
        if limits:
            command += ["--limits", limits]
        command += ["serve", "--listen", "127.0.0.1:0", *args]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.url = self.proc.stdout.readline().strip()
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/", self.url)
        if not match:
            self.proc.kill()
            raise AssertionError("serve printed %r first; stderr: %s"
                                 % (self.url, self.proc.stderr.read()))
        self.port = int(match.group(1))

    def request(self, method, path, body=None, headers=None, raw=None):
        """(status, parsed JSON body or None, response headers)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        all_headers = {}
        if body is not None or raw is not None:
            all_headers["Content-Type"] = "application/json"
        all_headers.update(headers or {})
        payload = raw if raw is not None else (json.dumps(body) if body is not None else None)
        conn.request(method, path, body=payload, headers=all_headers)
        response = conn.getresponse()
        data = response.read()
        conn.close()
        try:
            parsed = json.loads(data.decode("utf-8")) if data else None
        except ValueError:
            parsed = None
        return response.status, parsed, dict(response.getheaders())

    def stream(self, path="/api/v1/uploads", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        conn.request("GET", path, headers=headers or {})
        response = conn.getresponse()
        return conn, response

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def read_events(response, count):
    """The next `count` SSE data events of a stream, parsed."""
    events = []
    while len(events) < count:
        line = response.readline().decode("utf-8")
        if not line:
            raise AssertionError("the stream ended")
        if line.startswith("data: "):
            events.append(json.loads(line[len("data: "):]))
    return events
