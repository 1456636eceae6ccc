#!/usr/bin/python3
"""Move latency through `kinetra serve`, and every upload reaching its streams.

    bench/serve_latency.py [--build build/release] [--moves 600] [--clients 20]
                           [--seconds 10] [--compare OTHER_KINETRA --compare-label TEXT]
                           [--doc FILE] [--json FILE] [--quick]

The script plays the platform on a pseudo-terminal pair: it writes a 19-byte
upload frame every 50 ms (its tail a 32-bit counter, as kinetra-sim's) and
timestamps every move frame the host sends, as it arrives on the master.

1. Move latency: the time from sending POST /api/v1/move to a running
   `kinetra serve` to the move frame arriving on the wire, while uploads
   stream at 20 a second; median and p99. Baseline, in the same run and
   interleaved sample by sample: axis_x_move through libKinetra (ctypes) on a
   pty pair of its own, uploads streaming there too, same timer, same reader.
   Moves are sent at random moments, so they meet the reader at every phase.
   (No uploads on the baseline's line: with nobody reading them they would
   only fill the pty.)
2. Streams: N clients on /api/v1/uploads for S seconds; for each, the uploads
   it missed (gaps in the counter) and the time from an upload's write to its
   event reaching the client.
3. The server's CPU time (user + system, /proc) per second of streaming.

--compare runs 1 to 3 on a second kinetra binary too (the one before a change),
in the same run. Standard library only. --quick proves that it runs; its
figures mean nothing. --doc replaces the section between the markers below.
"""

import argparse
import ctypes
import datetime
import http.client
import json
import os
import platform
import random
import re
import statistics
import struct
import subprocess
import sys
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from doc_section import replace_section  # noqa: E402

ROOT = os.path.dirname(HERE)
BEGIN = "<!-- written by bench/serve_latency.py --doc: begin -->"
END = "<!-- written by bench/serve_latency.py --doc: end -->"
UPLOAD_PERIOD = 0.050
GOAL_P99_MS = 5.0


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def upload_frame(counter):
    payload = struct.pack("<BhhhIH", 0, 0, 0, 0, counter & 0xFFFFFFFF, 0)
    body = bytes([0x7A, 0x01, len(payload), 0xF5]) + payload
    return body + struct.pack("<H", crc16_modbus(body))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


class FakePlatform:
    """The master side of a pty pair: uploads out every 50 ms, move frames in."""

    def __init__(self, uploads=True):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # no echo of uploads before the host sets the line
        self.port = os.ttyname(self.slave)
        self.written = {}  # counter -> perf_counter when written
        self.last_write = time.perf_counter()
        self.late = 0  # uploads written over 25 ms late
        self.arrivals = {}  # move target -> perf_counter when its frame arrived
        self.arrived = threading.Condition()
        self.stopping = False
        self.threads = [threading.Thread(target=self._read, daemon=True)]
        if uploads:
            self.threads.append(threading.Thread(target=self._upload, daemon=True))
        for t in self.threads:
            t.start()

    def _upload(self):
        counter = 0
        due = time.perf_counter()
        while not self.stopping:
            due += UPLOAD_PERIOD
            time.sleep(max(0.0, due - time.perf_counter()))
            now = time.perf_counter()
            if now - due > UPLOAD_PERIOD / 2:
                # Woken late (a loaded machine): no burst to catch up, as
                # kinetra-sim; a burst would be two uploads in one read.
                self.late += 1
                due = now
            self.written[counter] = self.last_write = now
            try:
                os.write(self.master, upload_frame(counter))
            except OSError:
                return
            counter += 1

    def _read(self):
        pending = b""
        while not self.stopping:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            now = time.perf_counter()
            pending += chunk
            while len(pending) >= 12:  # single-axis moves: 12 bytes, target at 4..5
                frame, pending = pending[:12], pending[12:]
                target = struct.unpack_from("<h", frame, 4)[0]
                with self.arrived:
                    self.arrivals[target] = now
                    self.arrived.notify_all()

    def arrival_of(self, target, timeout=2.0):
        with self.arrived:
            self.arrived.wait_for(lambda: target in self.arrivals, timeout)
            return self.arrivals.pop(target, None)

    def close(self):
        self.stopping = True
        os.close(self.slave)
        os.close(self.master)


class Serve:
    """`kinetra --port PTY serve` on a free loopback port."""

    def __init__(self, exe, port):
        self.proc = subprocess.Popen([exe, "--port", port, "serve", "--listen", "127.0.0.1:0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/", self.proc.stdout.readline().strip())
        if not match:
            self.proc.kill()
            raise SystemExit("%s serve printed no URL" % exe)
        self.http_port = int(match.group(1))
        self.conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=5)

    def move(self, target):
        body = json.dumps({"axis": "x", "target": target})
        self.conn.request("POST", "/api/v1/move", body=body,
                          headers={"Content-Type": "application/json"})
        response = self.conn.getresponse()
        response.read()
        if response.status != 200:
            raise SystemExit("move refused: %d" % response.status)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid, encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Direct:
    """libKinetra through ctypes on a handle of its own."""

    def __init__(self, lib_path, port):
        self.lib = ctypes.CDLL(lib_path)
        self.lib.axis_init.restype = ctypes.c_void_p
        self.lib.axis_init.argtypes = [ctypes.c_char_p, ctypes.c_uint8, ctypes.c_void_p]
        self.lib.axis_x_move.argtypes = [ctypes.c_void_p, ctypes.c_int16, ctypes.c_uint16,
                                         ctypes.c_uint16]
        self.lib.axis_close.argtypes = [ctypes.c_void_p]
        self.handle = self.lib.axis_init(port.encode(), 0x01, None)
        if not self.handle:
            raise SystemExit("axis_init failed on " + port)

    def move(self, target):
        if self.lib.axis_x_move(self.handle, target, 0, 0) != 12:
            raise SystemExit("axis_x_move failed")

    def stop(self):
        self.lib.axis_close(self.handle)


def latencies(paths, moves):
    """Sample by sample in turn on every path: {name: [ms, ...]} for the
    latencies and for the moments in the upload period they started."""
    samples = {name: [] for name in paths}
    phases = {name: [] for name in paths}  # ms since the line's last upload
    for i in range(moves):
        target = i % 1800 - 900
        for name, (mover, line) in paths.items():
            time.sleep(random.uniform(0, UPLOAD_PERIOD))
            start = time.perf_counter()
            phase = (start - line.last_write) * 1e3
            mover.move(target)
            arrived = line.arrival_of(target)
            if arrived is None:
                raise SystemExit("%s: move frame %d never arrived" % (name, target))
            samples[name].append((arrived - start) * 1e3)
            phases[name].append(phase)
    return samples, phases


def follow_stream(http_port, seconds, line, result):
    conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=5)
    conn.request("GET", "/api/v1/uploads")
    response = conn.getresponse()
    counters, delays, ages = [], [], []
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        text = response.readline().decode("utf-8")
        if not text:
            break
        if text.startswith("data: "):
            event = json.loads(text[len("data: "):])
            counter = struct.unpack("<I", bytes(event["tail"][:4]))[0]
            counters.append(counter)
            # The first event is whatever upload was newest at the connect.
            if len(counters) > 1 and counter in line.written:
                delays.append((time.perf_counter() - line.written[counter]) * 1e3)
                ages.append(event["age_ms"])
    conn.close()
    missed = sum(b - a - 1 for a, b in zip(counters, counters[1:]) if b > a)
    result.append({"received": len(counters), "missed": missed, "delays": delays, "ages": ages})


def streams(serve, line, clients, seconds):
    results = []
    threads = [threading.Thread(target=follow_stream, args=(serve.http_port, seconds, line, results))
               for _ in range(clients)]
    cpu_before, wall_before = serve.cpu_seconds(), time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cpu = (serve.cpu_seconds() - cpu_before) / (time.perf_counter() - wall_before)
    delays = [d for r in results for d in r["delays"]]
    ages = [a for r in results for a in r["ages"]]
    return {"clients": len(results), "seconds": seconds,
            "received": [r["received"] for r in results],
            "missed": [r["missed"] for r in results],
            "delay_median_ms": statistics.median(delays) if delays else None,
            "delay_p99_ms": percentile(delays, 99) if delays else None,
            "age_p99_ms": percentile(ages, 99) if ages else None,
            "cpu_percent": cpu * 100, "late_uploads": line.late}


def idle_cpu(serve, seconds):
    before, wall = serve.cpu_seconds(), time.perf_counter()
    time.sleep(seconds)
    return (serve.cpu_seconds() - before) / (time.perf_counter() - wall) * 100


def measure(exes, lib_path, moves, clients, seconds):
    lines = {name: FakePlatform() for name in exes}
    lines["direct"] = FakePlatform(uploads=False)  # nobody would read them there
    servers = {name: Serve(exe, lines[name].port) for name, exe in exes.items()}
    direct = Direct(lib_path, lines["direct"].port)
    try:
        time.sleep(1.0)  # a few uploads for every server first
        paths = {name: (servers[name], lines[name]) for name in exes}
        paths["direct"] = (direct, lines["direct"])
        samples, phases = latencies(paths, moves)
        out = {"moves": moves, "latency": {}, "streams": {}, "idle_cpu_percent": {}}
        for name, ms in samples.items():
            slowest = sorted(zip(ms, phases[name]))[-max(1, len(ms) // 100):]
            out["latency"][name] = {"median_ms": statistics.median(ms),
                                    "p95_ms": percentile(ms, 95),
                                    "p99_ms": percentile(ms, 99), "max_ms": max(ms),
                                    "slowest_after_upload": sum(0 <= p < 5 for _, p in slowest),
                                    "slowest": len(slowest),
                                    "samples_ms": ms, "phase_ms": phases[name]}
        for name, serve in servers.items():
            out["idle_cpu_percent"][name] = idle_cpu(serve, min(seconds, 5))
            out["streams"][name] = streams(serve, lines[name], clients, seconds)
        return out
    finally:
        direct.stop()
        for serve in servers.values():
            serve.stop()
        for line in lines.values():
            line.close()


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return "%s, %d cores, %s, Python %s" % (cpu, os.cpu_count() or 0, platform.platform(),
                                          platform.python_version())


def doc_section(r):
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    base = r["latency"]["direct"]
    L = [BEGIN, "## `kinetra serve`: move latency and upload streams", "",
         "Measured %s UTC by `bench/serve_latency.py` on %s; load average %s (a shared"
         % (date, r["machine"], r["load"]),
         "machine: other builds ran beside it), the script and the servers at niceness %d."
         % r["niceness"], "",
         "The script plays the platform on a pty pair: a 19-byte upload every 50 ms, and a",
         "timestamp for every move frame as it arrives on the master. A move's latency runs",
         "from sending `POST /api/v1/move` (one kept-alive connection) to its frame arriving;",
         "the baseline is `axis_x_move` through libKinetra (ctypes) on a pty pair of its own",
         "(no uploads there: nobody would read them),",
         "timed by the same reader, interleaved sample by sample. %d moves a path, each at a"
         % r["moves"],
         "random moment of the upload period; a reader in the way would show as slow moves",
         "piled up just after an upload (10 % of moves start there by chance).", "",
         "| Path | Median | p95 | p99 | Max | p99 against the direct call "
         "| Slowest 1 % sent within 5 ms after an upload |", "|---|---|---|---|---|---|---|"]
    for name, v in r["latency"].items():
        L.append("| %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %s | %s |" % (
            r["labels"][name], v["median_ms"], v["p95_ms"], v["p99_ms"], v["max_ms"],
            "baseline" if name == "direct" else "%.1fx (+%.2f ms)" % (
                v["p99_ms"] / base["p99_ms"], v["p99_ms"] - base["p99_ms"]),
            "no uploads" if name == "direct" else "%d of %d" % (v["slowest_after_upload"],
                                                                v["slowest"])))
    L += ["", "Streams: %d clients on `/api/v1/uploads` for %g s each, at 20 uploads a second."
          % (r["clients"], r["seconds"]), "",
          "| Server | Events per client (min-max) | Missed uploads per client (max, total) "
          "| Upload to client, median / p99 | of which in the server (`age_ms`), p99 "
          "| Server CPU streaming | Server CPU, no client |",
          "|---|---|---|---|---|---|---|"]
    for name, s in r["streams"].items():
        L.append("| %s | %d-%d | %d, %d | %.1f / %.1f ms | %d ms | %.1f %% | %.2f %% |" % (
            r["labels"][name], min(s["received"]), max(s["received"]), max(s["missed"]),
            sum(s["missed"]), s["delay_median_ms"] or 0, s["delay_p99_ms"] or 0,
            s["age_p99_ms"] or 0,
            s["cpu_percent"], r["idle_cpu_percent"][name]))
    L += ["", "Uploads the script itself wrote over 25 ms late (the machine's load; each late one",
          "is written alone, not in a burst): %s." % "; ".join(
              "%d on the line of %s" % (s["late_uploads"], r["labels"][name])
              for name, s in r["streams"].items())]
    L += ["", "How the server reads: the library's read returns at once when an upload waits, but",
          "pauses 100 ms when it finds the port empty and keeps only the newest upload of what",
          "waits. Read without pause (\"before\"), the reader lands in that pause about once an",
          "upload: half the uploads are lost and a move waits behind the pause. The reader now",
          "waits off the handle in `poll()` on a second, never-read descriptor of the port",
          "and reads only when bytes wait (after up to 2 ms more when fewer than a whole",
          "upload's 19 bytes are in, as on a line paced like kinetra-sim's): every read finds",
          "its upload and holds the handle for microseconds. Its cost is one wake-up and one",
          "short read per upload: the server's CPU with no client above, and the upload-to-client",
          "latency (write on the master to the event parsed by a client, the first event of each",
          "stream left out; `age_ms` is the part from the server's read to its sending the event).",
          "CPU time comes from /proc in clock ticks of 10 ms: 0.20 % with no client is one tick",
          "in 5 s."]
    serve = r["latency"]["serve"]
    L += ["", "Goal: move p99 through the server under %g ms: %.2f ms, %s; every upload to every"
          % (GOAL_P99_MS, serve["p99_ms"], "met" if serve["p99_ms"] < GOAL_P99_MS else "NOT met"),
          "stream: %s." % ("met" if max(r["streams"]["serve"]["missed"]) == 0 else "NOT met"),
          END]
    return "\n".join(L) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--compare", help="a second kinetra binary to measure in the same run")
    ap.add_argument("--compare-label", default="before",
                    help="what the second binary is, for the table")
    ap.add_argument("--moves", type=int, default=600)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--json", help="also write the results here")
    ap.add_argument("--doc", help="write the results' section into this Markdown file")
    ap.add_argument("--quick", action="store_true", help="seconds, to prove that it runs")
    args = ap.parse_args()
    if args.quick:
        args.moves, args.clients, args.seconds = 20, 3, 1.5
    build = os.path.abspath(args.build)
    exes = {"serve": os.path.join(build, "tools", "kinetra")}
    labels = {"serve": "`kinetra serve`", "direct": "direct `axis_x_move` (baseline)"}
    if args.compare:
        exes["compare"] = os.path.abspath(args.compare)
        labels["compare"] = "`kinetra serve`, %s" % args.compare_label
    lib = os.path.join(build, "libKinetra.so")
    for p in list(exes.values()) + [lib]:
        if not os.path.exists(p):
            raise SystemExit("%s is missing: build first (cmake --build --preset release)" % p)
    r = measure(exes, lib, args.moves, args.clients, args.seconds)
    r.update({"labels": labels, "clients": args.clients, "seconds": args.seconds,
              "machine": machine(), "load": "%.2f %.2f %.2f" % os.getloadavg(),
              "niceness": os.nice(0)})
    section = doc_section(r)
    print(section)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(r, f, indent=1)
    if args.doc:
        replace_section(args.doc, BEGIN, END, section)
    missed = max(r["streams"]["serve"]["missed"])
    if min(r["streams"]["serve"]["received"]) == 0:
        raise SystemExit("a stream received nothing")
    if not args.quick and missed:
        print("a stream missed uploads: %d" % missed)


if __name__ == "__main__":
    main()
