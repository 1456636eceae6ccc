"""`kinetra serve` against kinetra-sim: every endpoint, every refusal, and for
each refusal a check that no frame reached the simulator."""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from serve_fixture import (KINETRA, LIMITS, SIM_PROFILE, Server, Simulator, read_events,
                           wait_for)

STATE_KEYS = {"port", "head", "limits", "word1", "seq", "last_error", "code"}


class ServeTestCase(unittest.TestCase):
    server_args = ()

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.sim = Simulator(os.path.join(self.scratch.name, "sim.log"))
        self.server = Server(self.sim, *self.server_args)
        wait_for(lambda: self.get("/api/v1/upload")[0] == 200, what="a first upload")

    def tearDown(self):
        self.server.stop()
        self.sim.stop()
        self.scratch.cleanup()

    def get(self, path, **kw):
        return self.server.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.server.request("POST", path, body, **kw)

    def assert_only_marker_reaches_platform(self, frames_before, headers=None):
        """Sends one good move with a target no test uses otherwise and checks
        that it is the only frame the simulator received since frames_before:
        the refused requests before it sent nothing."""
        status, _, _ = self.post("/api/v1/move", {"axis": "x", "target": 777},
                                 headers=headers)
        self.assertEqual(status, 200)
        wait_for(lambda: len(self.sim.frames()) > frames_before, what="the marker frame")
        new = self.sim.frames()[frames_before:]
        self.assertEqual(len(new), 1, "frames beyond the marker: %s" % new)
        self.assertIn("X[target 777 ", new[0])


class ApiTest(ServeTestCase):
    def test_upload_has_the_read_json_fields_and_a_growing_seq(self):
        status, first, headers = self.get("/api/v1/upload")
        self.assertEqual(status, 200)
        self.assertIn("application/json", headers["Content-Type"])
        self.assertEqual(set(first), {"byte0", "word1", "word2", "word3", "tail", "seq", "age_ms"})
        self.assertEqual(len(first["tail"]), 6)
        self.assertGreaterEqual(first["age_ms"], 0)
        later = wait_for(lambda: (lambda r: r[1] if r[1]["seq"] > first["seq"] else None)(
            self.get("/api/v1/upload")), what="a newer upload")
        self.assertGreater(later["seq"], first["seq"])

    def test_status_describes_the_platform(self):
        status, body, _ = self.get("/api/v1/status")
        self.assertEqual(status, 200)
        self.assertEqual(body["port"], self.sim.port)
        self.assertEqual(body["head"], 1)
        self.assertEqual([body["limits"][k] for k in
                          ("x_max", "x_min", "y_max", "y_min", "z_max", "z_min")],
                         [int(v) for v in LIMITS.split(",")])
        self.assertFalse(body["read_only"])
        self.assertIsNone(body["profile"])
        self.assertIsNone(body["last_error"])
        self.assertEqual(body["clients"], 0)
        self.assertRegex(body["version"], r"^\d+\.\d+\.\d+$")
        self.assertGreater(body["uploads"], 0)

    def test_moves_reach_the_platform_as_frames(self):
        cases = [
            ({"axis": "x", "target": 123, "aux1": 65535, "aux2": -1}, 12,
             "move X (0xA1) len 6 X[target 123 aux1 65535 aux2 65535]"),
            ({"axis": "z", "target": -5, "wait": False}, 12,
             "move Z (0xA3) len 6 Z[target -5 aux1 0 aux2 0]"),
            ({"mode": "abs", "x": {"target": 10}, "y": {"target": -20, "aux1": 3},
              "z": {"target": 30}}, 24, "(0xA5) len 18 X[target 10 aux1 0 aux2 0] "
                                        "Y[target -20 aux1 3 aux2 0] Z[target 30"),
            ({"mode": "rel", "x": {"target": 1}, "y": {"target": 2}, "z": {"target": 3}}, 24,
             "(0xA4) len 18 X[target 1 "),
        ]
        for body, size, logged in cases:
            with self.subTest(body=body):
                before = len(self.sim.frames())
                status, answer, _ = self.post("/api/v1/move", body)
                self.assertEqual((status, answer), (200, {"sent": size}))
                wait_for(lambda: len(self.sim.frames()) > before, what="the frame")
                self.assertIn(logged, self.sim.frames()[before])

    def test_a_move_shows_in_later_uploads(self):
        self.assertEqual(self.post("/api/v1/move", {"axis": "y", "target": 400})[0], 200)
        wait_for(lambda: self.get("/api/v1/upload")[1]["word2"] == 400, what="Y at 400")

    def test_malformed_bodies_are_refused_naming_the_field_and_send_nothing(self):
        good_xyz = {"x": {"target": 1}, "y": {"target": 1}, "z": {"target": 1}}
        cases = [
            ('{"axis": "x", "target": 1', ""),           # not JSON
            ("[1, 2]", ""),                              # not an object
            ("{}", "axis"),
            ('{"axis": "w", "target": 1}', "axis"),
            ('{"axis": 1, "target": 1}', "axis"),
            ('{"axis": "x"}', "target"),
            ('{"axis": "x", "target": "5"}', "target"),
            ('{"axis": "x", "target": true}', "target"),
            ('{"axis": "x", "target": null}', "target"),
            ('{"axis": "x", "target": 1.5}', "target"),
            ('{"axis": "x", "target": 32768}', "target"),
            ('{"axis": "x", "target": -32769}', "target"),
            ('{"axis": "x", "target": 18446744073709551615}', "target"),
            ('{"axis": "x", "target": 1, "aux1": 65536}', "aux1"),
            ('{"axis": "x", "target": 1, "aux2": -32769}', "aux2"),
            ('{"axis": "x", "target": 1, "aux1": false}', "aux1"),
            ('{"axis": "x", "target": 1, "speed": 3}', "speed"),
            ('{"axis": "x", "target": 1, "wait": true}', "wait"),  # no profile given
            ('{"axis": "x", "target": 1, "wait": "yes"}', "wait"),
            (json.dumps({"mode": "sideways", **good_xyz}), "mode"),
            (json.dumps({"mode": "abs", "x": {"target": 1}, "y": {"target": 1}}), "z"),
            (json.dumps({"mode": "abs", **good_xyz, "y": 5}), "y"),
            (json.dumps({"mode": "abs", **good_xyz, "y": {"target": "1"}}), "y.target"),
            (json.dumps({"mode": "rel", **good_xyz, "x": {"target": 1, "extra": 0}}), "x.extra"),
            (json.dumps({"mode": "rel", **good_xyz, "z": {"aux1": 1}}), "z.target"),
            (json.dumps({"mode": "abs", **good_xyz, "z": {"target": 1, "aux2": 70000}}),
             "z.aux2"),
        ]
        before = len(self.sim.frames())
        for raw, field in cases:
            with self.subTest(body=raw):
                status, answer, _ = self.post("/api/v1/move", raw=raw)
                self.assertEqual(status, 400)
                self.assertEqual(answer["field"], field)
                if field:
                    self.assertIn(field, answer["message"])
        self.assert_only_marker_reaches_platform(before)

    def test_a_move_outside_the_window_is_refused_with_the_library_message(self):
        cases = [
            ({"axis": "x", "target": 1001}, "X轴超出限位", "X axis beyond its limit"),
            ({"axis": "y", "target": -1001}, "Y轴超出限位", "Y axis beyond its limit"),
            ({"axis": "z", "target": 32767}, "Z轴超出限位", "Z axis beyond its limit"),
            ({"mode": "abs", "x": {"target": 0}, "y": {"target": 0}, "z": {"target": -2000}},
             "Z轴超出限位", "Z axis beyond its limit"),
        ]
        before = len(self.sim.frames())
        for body, message, gloss in cases:
            with self.subTest(body=body):
                status, answer, _ = self.post("/api/v1/move", body)
                self.assertEqual(status, 422)
                self.assertEqual(answer, {"code": -6, "message": message, "gloss": gloss})
        self.assertEqual(self.get("/api/v1/status")[1]["last_error"]["message"], "Z轴超出限位")
        self.assert_only_marker_reaches_platform(before)

    def test_flush_answers_and_uploads_go_on(self):
        status, answer, _ = self.post("/api/v1/flush", {})
        self.assertEqual((status, answer), (200, {"flushed": True}))
        seq = self.get("/api/v1/upload")[1]["seq"]
        wait_for(lambda: self.get("/api/v1/upload")[1]["seq"] > seq, what="uploads after flush")

    def test_every_path_of_the_openapi_file_is_served(self):
        spec = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "kinetra", "serve",
                            "openapi.yaml")
        with open(spec, encoding="utf-8") as f:
            text = f.read()
        operations = re.findall(r"^  (/api/v1/\w+):\n    (get|post):", text, re.MULTILINE)
        self.assertEqual(len(operations), 5, operations)
        for path, method in operations:
            with self.subTest(path=path, method=method):
                if path.endswith("uploads"):
                    conn, response = self.server.stream(path)
                    status = response.status
                    conn.close()
                else:
                    body = {"axis": "x", "target": 1} if path.endswith("move") else (
                        {} if method == "post" else None)
                    status = self.server.request(method.upper(), path, body)[0]
                self.assertEqual(status, 200)

    def test_unknown_paths_are_not_found(self):
        for method, path in [("GET", "/api/v1/nothing"), ("POST", "/api/v1/upload"),
                             ("GET", "/api/v1/move"), ("POST", "/api/v2/move")]:
            with self.subTest(method=method, path=path):
                body = {} if method == "POST" else None
                self.assertEqual(self.server.request(method, path, body)[0], 404)


class WaitTest(ServeTestCase):
    server_args = ("--profile", SIM_PROFILE)

    def test_a_move_with_wait_answers_when_it_has_arrived(self):
        self.assertEqual(self.get("/api/v1/status")[1]["profile"],
                         {"name": "kinetra-sim", "units": {"x": "unit", "y": "unit", "z": "unit"}})
        named = self.get("/api/v1/upload")[1]["values"]
        self.assertEqual(set(named), {"x", "x_moving", "y", "y_moving", "z", "z_moving", "frame"})
        status, answer, _ = self.post("/api/v1/move", {"axis": "x", "target": 600, "wait": True})
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["sent"], 12)
        self.assertEqual(answer["arrival"]["reason"], "arrived")
        self.assertEqual(answer["arrival"]["last"]["word1"], 600)
        self.assertEqual(answer["arrival"]["last"]["byte0"] & 1, 0)  # X no longer moving
        upload = self.get("/api/v1/upload")[1]
        self.assertEqual((upload["word1"], upload["values"]["x"]), (600, 600))

        status, answer, _ = self.post("/api/v1/move", {
            "mode": "rel", "x": {"target": -100}, "y": {"target": 50}, "z": {"target": 7},
            "wait": True})
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["arrival"]["reason"], "arrived")
        last = answer["arrival"]["last"]
        self.assertEqual((last["word1"], last["word2"], last["word3"]), (500, 50, 7))

    def test_a_refused_move_with_wait_answers_at_once(self):
        before = len(self.sim.frames())
        status, answer, _ = self.post("/api/v1/move", {"axis": "y", "target": 5000, "wait": True})
        self.assertEqual((status, answer["message"]), (422, "Y轴超出限位"))
        self.assert_only_marker_reaches_platform(before)


class StreamTest(ServeTestCase):
    def test_two_clients_each_get_every_new_upload_in_order(self):
        streams = [self.server.stream(), self.server.stream()]
        try:
            for _, response in streams:
                self.assertEqual(response.status, 200)
                self.assertIn("text/event-stream", response.getheader("Content-Type"))
            wait_for(lambda: self.get("/api/v1/status")[1]["clients"] == 2, what="2 clients")
            for _, response in streams:
                seqs = [e["seq"] for e in read_events(response, 4)]
                self.assertEqual(seqs, sorted(set(seqs)), "seq must grow: %s" % seqs)
                self.assertEqual({"byte0", "word1", "word2", "word3", "tail", "seq", "age_ms"},
                                 set(read_events(response, 1)[0]))
        finally:
            for conn, _ in streams:
                conn.close()

    def test_every_upload_reaches_every_stream_in_order(self):
        # kinetra-sim counts its uploads in the first four tail bytes. The
        # library's read keeps only the newest upload waiting and pauses
        # 100 ms when it finds none: a server that reads at the wrong moments
        # leaves gaps in the count, about every other upload at 20 a second.
        # A machine loaded far beyond its cores can hold the reader past the
        # next upload once in a while; up to one gap in ten is let pass, far
        # below the one in two of a reader out of step.
        streams = [self.server.stream(), self.server.stream()]
        try:
            for _, response in streams:
                events = read_events(response, 60)  # 3 s of uploads
                counts = [int.from_bytes(bytes(e["tail"][:4]), "little") for e in events]
                self.assertEqual(counts, sorted(set(counts)), "uploads out of order")
                missing = counts[-1] - counts[0] + 1 - len(counts)
                self.assertLessEqual(missing, 6, "uploads missing from the count: %s" % counts)
                seqs = [e["seq"] for e in events]
                self.assertEqual(seqs, list(range(seqs[0], seqs[0] + 60)))
        finally:
            for conn, _ in streams:
                conn.close()

    def test_streams_beyond_the_limit_are_refused_and_other_requests_still_answer(self):
        streams = []
        try:
            for _ in range(56):
                streams.append(self.server.stream())
                self.assertEqual(streams[-1][1].status, 200)
            conn, response = self.server.stream()
            self.assertEqual(response.status, 503)
            conn.close()
            status, body, _ = self.get("/api/v1/status")
            self.assertEqual((status, body["clients"]), (200, 56))
            self.assertEqual(self.post("/api/v1/move", {"axis": "x", "target": 9})[0], 200)
        finally:
            for conn, _ in streams:
                conn.close()

    def test_a_client_gone_mid_stream_is_let_go_and_others_go_on(self):
        gone_conn, gone = self.server.stream()
        stay_conn, stay = self.server.stream()
        read_events(gone, 1)
        gone_conn.sock.close()  # the client vanishes without a word
        gone_conn.close()
        wait_for(lambda: self.get("/api/v1/status")[1]["clients"] == 1, timeout=8,
                 what="the gone client let go")
        self.assertEqual(len(read_events(stay, 2)), 2)
        stay_conn.close()

    def test_a_platform_that_goes_silent_and_comes_back(self):
        self.sim.proc.send_signal(signal.SIGSTOP)
        try:
            wait_for(lambda: (self.get("/api/v1/status")[1]["last_error"] or {}).get("code") == -8,
                     timeout=5, what="the silence reported")
            seq = self.get("/api/v1/upload")[1]["seq"]
        finally:
            self.sim.proc.send_signal(signal.SIGCONT)
        wait_for(lambda: self.get("/api/v1/upload")[1]["seq"] > seq, what="uploads again")


class ConnectionTest(ServeTestCase):
    def test_requests_follow_one_another_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=5)
        try:
            sockets = set()
            for method, path, raw, headers, expected in [
                    ("GET", "/api/v1/status", None, {}, 200),
                    ("POST", "/api/v1/move", '{"axis": "x", "target": 3}',
                     {"Content-Type": "application/json"}, 200),
                    ("GET", "/api/v1/status", None, {"Host": "evil.example"}, 403),
                    ("HEAD", "/api/v1/upload", None, {}, 200),
                    ("GET", "/api/v1/nothing", None, {}, 404)]:
                with self.subTest(method=method, path=path):
                    conn.request(method, path, body=raw, headers=headers)
                    response = conn.getresponse()
                    body = response.read()
                    self.assertEqual(response.status, expected)
                    if method == "HEAD":
                        self.assertEqual(body, b"")
                        self.assertGreater(int(response.getheader("Content-Length")), 0)
                    sockets.add(id(conn.sock))
            self.assertEqual(len(sockets), 1, "the connection was not kept alive")
        finally:
            conn.close()

    def test_connections_beyond_the_limit_get_503_and_the_server_goes_on(self):
        idle = []
        try:
            for _ in range(64):
                idle.append(socket.create_connection(("127.0.0.1", self.server.port)))
            wait_for(lambda: self.get("/api/v1/status")[0] == 503, what="every place taken")
        finally:
            for s in idle:
                s.close()
        wait_for(lambda: self.get("/api/v1/status")[0] == 200, what="the places given back")


class TokenTest(ServeTestCase):
    server_args = ("--token", "s3cret")
    auth = {"Authorization": "Bearer s3cret"}

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.sim = Simulator(os.path.join(self.scratch.name, "sim.log"))
        self.server = Server(self.sim, *self.server_args)
        wait_for(lambda: self.get("/api/v1/upload", headers=self.auth)[0] == 200,
                 what="a first upload")

    def test_every_api_request_needs_the_token(self):
        wrong = [None, {"Authorization": "Bearer s3cre"}, {"Authorization": "Bearer s3cretX"},
                 {"Authorization": "s3cret"}, {"Authorization": "Basic s3cret"}]
        requests = [("GET", "/api/v1/upload", None), ("GET", "/api/v1/status", None),
                    ("GET", "/api/v1/uploads", None),
                    ("POST", "/api/v1/move", {"axis": "x", "target": 5}),
                    ("POST", "/api/v1/flush", {})]
        before = len(self.sim.frames())
        for method, path, body in requests:
            for headers in wrong:
                with self.subTest(method=method, path=path, headers=headers):
                    status, answer, _ = self.server.request(method, path, body, headers=headers)
                    self.assertEqual(status, 401)
                    self.assertFalse(STATE_KEYS & set(answer), answer)
        self.assertEqual(self.get("/api/v1/status", headers=self.auth)[0], 200)
        self.assert_only_marker_reaches_platform(before, headers=self.auth)

    def test_the_stream_takes_the_token_as_a_query_for_browsers(self):
        conn, response = self.server.stream("/api/v1/uploads?token=s3cret")
        self.assertEqual(response.status, 200)
        self.assertEqual(len(read_events(response, 1)), 1)
        conn.close()
        # Only the stream: the other endpoints want the header.
        self.assertEqual(self.get("/api/v1/status?token=s3cret")[0], 401)
        self.assertEqual(self.server.stream("/api/v1/uploads?token=nope")[1].status, 401)


class BrowserRulesTest(ServeTestCase):
    def test_requests_a_foreign_page_could_make_are_refused_and_send_nothing(self):
        own = "127.0.0.1:%d" % self.server.port
        move = json.dumps({"axis": "x", "target": 5})
        cases = [
            ("GET", "/api/v1/status", None, {"Host": "evil.example:%d" % self.server.port}, 403),
            ("GET", "/", None, {"Host": "127.0.0.1:1"}, 403),
            ("POST", "/api/v1/move", move, {"Host": "rebound.example"}, 403),
            ("POST", "/api/v1/move", move, {"Origin": "http://evil.example"}, 403),
            ("POST", "/api/v1/move", move, {"Origin": "null"}, 403),
            ("POST", "/api/v1/flush", "{}", {"Origin": "http://localhost:1"}, 403),
            ("POST", "/api/v1/move", move, {"Content-Type": "text/plain"}, 415),
            ("POST", "/api/v1/move", move,
             {"Content-Type": "application/x-www-form-urlencoded"}, 415),
            ("POST", "/api/v1/move", '{"axis": "x", "target": 5, "aux1": 0' + " " * 5000 + "}",
             {}, 413),
        ]
        before = len(self.sim.frames())
        for method, path, raw, headers, expected in cases:
            with self.subTest(method=method, path=path, headers=headers):
                status, answer, _ = self.server.request(method, path, raw=raw, headers=headers)
                self.assertEqual(status, expected)
                if answer is not None:
                    self.assertFalse(STATE_KEYS & set(answer), answer)
        # Media types are case-insensitive and may carry parameters.
        for media in ("application/json; charset=utf-8", "Application/JSON"):
            with self.subTest(media=media):
                self.assertEqual(self.post("/api/v1/flush", raw="{}",
                                           headers={"Content-Type": media})[0], 200)
        # The panel's own origin and loopback names are welcome.
        for host in (own, "localhost:%d" % self.server.port):
            with self.subTest(host=host):
                self.assertEqual(self.get("/api/v1/status", headers={"Host": host})[0], 200)
        self.assert_only_marker_reaches_platform(before, headers={"Origin": "http://" + own})

    def test_the_panel_is_served_whole_from_the_binary(self):
        status, _, headers = self.get("/")
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers["Content-Type"])
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])


class ReadOnlyTest(ServeTestCase):
    server_args = ("--read-only",)

    def test_state_changing_requests_are_refused_and_send_nothing(self):
        for path, body in [("/api/v1/move", {"axis": "x", "target": 5}),
                           ("/api/v1/move", {"mode": "abs", "x": {"target": 1},
                                             "y": {"target": 1}, "z": {"target": 1}}),
                           ("/api/v1/flush", {})]:
            with self.subTest(path=path, body=body):
                status, answer, _ = self.post(path, body)
                self.assertEqual(status, 403)
                self.assertIn("read-only", answer["message"])
        self.assertTrue(self.get("/api/v1/status")[1]["read_only"])
        self.assertEqual(self.get("/api/v1/upload")[0], 200)
        # Every move above returned before its answer, so a frame would be in
        # the simulator's log by the time two more uploads have come.
        seq = self.get("/api/v1/upload")[1]["seq"]
        wait_for(lambda: self.get("/api/v1/upload")[1]["seq"] >= seq + 2, what="two uploads")
        self.assertEqual(self.sim.frames(), [])


class StartupTest(unittest.TestCase):
    def run_serve(self, port, *args):
        return subprocess.run([KINETRA, "--port", port, "serve", *args], capture_output=True,
                              text=True, timeout=10)

    def test_addresses_beyond_loopback_need_a_token_and_bad_ones_are_refused(self):
        cases = [
            (["--listen", "0.0.0.0:0"], "--token"),
            (["--listen", "[::]:0"], "--token"),
            (["--listen", "192.0.2.1:8080"], "--token"),
            (["--listen", "127.0.0.1"], "HOST:PORT"),
            (["--listen", "127.0.0.1:70000"], "HOST:PORT"),
            (["--listen", "::1:80"], "HOST:PORT"),
            (["--listen", "127.0.0.1:0", "--token", ""], "empty"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                # The port is never opened: a missing one shows that too.
                done = self.run_serve("/dev/kinetra-no-such-port", *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertEqual(done.stdout, "")

    def test_a_second_server_on_the_same_port_fails_with_the_reason(self):
        with tempfile.TemporaryDirectory() as scratch:
            sim = Simulator(os.path.join(scratch, "sim.log"))
            first = Server(sim)
            try:
                done = self.run_serve(sim.port, "--listen", "127.0.0.1:0")
                self.assertEqual(done.returncode, 1)
                self.assertIn("cannot open " + sim.port, done.stderr)
                self.assertIn("unavailable", done.stderr)  # EWOULDBLOCK: the port is held
                self.assertEqual(done.stdout, "")
            finally:
                first.stop()
                sim.stop()

    def test_the_stop_file_ends_the_server_and_its_streams(self):
        with tempfile.TemporaryDirectory() as scratch:
            sim = Simulator(os.path.join(scratch, "sim.log"))
            stop_file = os.path.join(scratch, "stop")
            server = Server(sim, "--stop-file", stop_file)
            try:
                conn, stream = server.stream()
                self.assertEqual(len(read_events(stream, 1)), 1)
                open(stop_file, "w").close()
                self.assertEqual(server.proc.wait(timeout=10), 0)
                stream.read()  # returns: the stream has ended whole
                conn.close()
            finally:
                server.stop()
                sim.stop()

    def test_a_token_lets_it_listen_on_every_interface(self):
        with tempfile.TemporaryDirectory() as scratch:
            sim = Simulator(os.path.join(scratch, "sim.log"))
            proc = subprocess.Popen([KINETRA, "--port", sim.port, "serve", "--listen",
                                     "0.0.0.0:0", "--token", "t"], stdout=subprocess.PIPE,
                                    text=True)
            try:
                self.assertRegex(proc.stdout.readline(), r"^http://0\.0\.0\.0:\d+/$")
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=10), 0)
                proc.stdout.close()
                sim.stop()


if __name__ == "__main__":
    unittest.main()
