"""A client of `kinetra serve` run under Wine (tests/windows/tools_under_wine.sh
serve): the API's main paths and refusals over real sockets, each move checked
against the frames the native kinetra-sim logged; last, the server told to
stop by its stop file while a stream and an idle connection are open.
    serve_client.py URL SIM_LOG STOP_FILE
Prints one line per check; exits 1 when any failed."""
import http.client
import json
import re
import sys
import time
import urllib.parse

url, sim_log, stop_file = sys.argv[1], sys.argv[2], sys.argv[3]
address = urllib.parse.urlsplit(url)
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def request(method, path, raw=None, headers=None):
    """(status, parsed JSON body or None)."""
    conn = http.client.HTTPConnection(address.hostname, address.port, timeout=10)
    all_headers = {"Content-Type": "application/json"} if raw is not None else {}
    all_headers.update(headers or {})
    conn.request(method, path, body=raw, headers=all_headers)
    response = conn.getresponse()
    data = response.read()
    conn.close()
    try:
        return response.status, json.loads(data.decode("utf-8"))
    except ValueError:
        return response.status, None


def frames():
    with open(sim_log, encoding="utf-8") as f:
        return [line for line in f if re.search(r" len \d+ ", line)]


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return None


first = wait_for(lambda: request("GET", "/api/v1/upload")[0] == 200)
status, upload = request("GET", "/api/v1/upload")
check(first and status == 200 and "word1" in upload and upload["seq"] > 0,
      "GET /api/v1/upload gives an upload: %s %s" % (status, upload))

before = len(frames())
status, answer = request("POST", "/api/v1/move", json.dumps({"axis": "x", "target": 321}))
check((status, answer) == (200, {"sent": 12}), "a move is sent: %s %s" % (status, answer))
check(wait_for(lambda: len(frames()) > before) and
      "X[target 321 aux1 0 aux2 0]" in frames()[before],
      "the move reached the simulator: %s" % frames()[before:])

before = len(frames())
status, answer = request("POST", "/api/v1/move", json.dumps({"axis": "x", "target": 5000}))
check(status == 422 and answer["message"] == "X轴超出限位",
      "a move beyond the limits is refused: %s %s" % (status, answer))
status, answer = request("POST", "/api/v1/move", '{"axis": "x"')
check(status == 400, "a malformed body is refused: %s %s" % (status, answer))
status, answer = request("GET", "/api/v1/status", headers={"Host": "evil.example:%d"
                                                           % address.port})
check(status == 403, "a foreign Host is refused: %s %s" % (status, answer))

conn = http.client.HTTPConnection(address.hostname, address.port, timeout=10)
conn.request("GET", "/api/v1/uploads")
stream = conn.getresponse()
events = []
while stream.status == 200 and len(events) < 2:
    line = stream.readline().decode("utf-8")
    if not line:
        break
    if line.startswith("data: "):
        events.append(json.loads(line[len("data: "):]))
conn.close()
check(len(events) == 2 and events[0]["seq"] < events[1]["seq"],
      "the upload stream delivers events: %s %s" % (stream.status, events))

# The refused requests sent nothing: by now two more uploads have come.
check(frames()[before:] == [], "the refusals sent nothing: %s" % frames()[before:])

idle = http.client.HTTPConnection(address.hostname, address.port, timeout=10)
idle.request("GET", "/api/v1/status")
response = idle.getresponse()
response.read()  # the connection stays open, idle
idle_status = response.status
conn = http.client.HTTPConnection(address.hostname, address.port, timeout=10)
conn.request("GET", "/api/v1/uploads")
stream = conn.getresponse()
stream.readline()
open(stop_file, "w").close()
try:
    stream.read()  # returns once the server has ended the stream
    ended = True
except OSError as e:
    ended = e
check(idle_status == 200 and ended is True, "the stop file ends the stream: %s" % ended)
conn.close()
idle.close()
sys.exit(1 if failures else 0)
