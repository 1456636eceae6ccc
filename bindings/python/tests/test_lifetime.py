"""A Platform and a Simulator own what they opened: no Python code, whether
it copies, pickles, re-initialises, shares between threads or leaves the
object to the interpreter's exit, may reach a handle that is freed or owned
by another object."""

import copy
import pickle
import subprocess
import sys
import threading
import time

import pytest

import kinetra
from kinetra import Platform
from kinetra.testing import Simulator

from conftest import WINDOW

DUPLICATIONS = [
    ("copy", copy.copy, "copied"),
    ("deepcopy", copy.deepcopy, "deep-copied"),
    ("pickle", lambda o: pickle.loads(pickle.dumps(o)), "pickled"),
    ("pickle-protocol-0", lambda o: pickle.dumps(o, protocol=0), "pickled"),
    ("deepcopy-inside-a-list", lambda o: copy.deepcopy([o]), "deep-copied"),
]


@pytest.mark.parametrize("how, duplicate, verb", DUPLICATIONS, ids=[d[0] for d in DUPLICATIONS])
def test_a_platform_is_never_duplicated_and_keeps_working(kinetra_sim, how, duplicate, verb):
    with Platform(kinetra_sim.port, limits=WINDOW) as p:
        with pytest.raises(TypeError, match=r"kinetra\.Platform .* cannot be %s" % verb):
            duplicate(p)
        assert p.move_x(5) == 12, "the original still owns its port"
        assert kinetra_sim.wait_for_frames(1)[-1].axes["X"].target == 5
    assert p.closed


@pytest.mark.parametrize("how, duplicate, verb", DUPLICATIONS, ids=[d[0] for d in DUPLICATIONS])
def test_a_simulator_is_never_duplicated(how, duplicate, verb):
    with Simulator() as sim:
        with pytest.raises(TypeError, match=r"Simulator .* cannot be %s" % verb):
            duplicate(sim)
        with Platform(sim.port) as p:
            p.move_y(3)
        assert sim.wait_for_frames(1)[-1].axes["Y"].target == 3
    assert sim.returncode == 0


def test_a_second_init_is_refused_and_the_first_port_stays_open(kinetra_sim, tmp_path):
    p = Platform(kinetra_sim.port)
    try:
        with pytest.raises(TypeError, match="only once"):
            p.__init__(kinetra_sim.port)
        with pytest.raises(TypeError, match="only once"):
            p.__init__(str(tmp_path / "no-such-port"))
        assert p.move_z(7) == 12
        assert kinetra_sim.wait_for_frames(1)[-1].axes["Z"].target == 7
    finally:
        p.close()
    with Platform(kinetra_sim.port) as again:  # the one handle was closed
        assert again.move_z(8) == 12


class QuietSubclass(Platform):
    """A subclass whose __init__ forgets to call Platform's."""

    def __init__(self, port):
        self.wanted = port


def test_a_platform_whose_init_never_ran_acts_closed(kinetra_sim):
    for p in (Platform.__new__(Platform), QuietSubclass(kinetra_sim.port)):
        assert p.closed
        for call in (lambda: p.move_x(1), lambda: p.move_abs(1, 2, 3), p.read_upload, p.flush):
            with pytest.raises(kinetra.ClosedError):
                call()
        p.close()
        assert "closed" in repr(p)


def test_threads_using_a_platform_while_another_closes_it_get_closed_error(kinetra_sim):
    """Eight threads call every method in a loop while the main thread closes
    the Platform: each call either completes or raises ClosedError, and none
    reaches the freed handle (which would crash this process)."""
    calls = [
        lambda p: p.move_x(10),
        lambda p: p.move_abs(1, 2, 3),
        lambda p: p.move_rel(-1, 0, 1),
        lambda p: p.flush(),
        lambda p: p.last_error,
        lambda p: p.read_upload(),
    ]
    for round_ in range(3):
        p = Platform(kinetra_sim.port, limits=WINDOW)
        started = threading.Barrier(9)
        outcomes = [[] for _ in range(8)]

        def hammer(index):
            call = calls[index % len(calls)]
            started.wait()
            while True:
                try:
                    call(p)
                    outcomes[index].append("ok")
                except kinetra.ClosedError:
                    outcomes[index].append("closed")
                    return
                except Exception as e:  # anything else is a fault
                    outcomes[index].append(repr(e))
                    return

        threads = [threading.Thread(target=hammer, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        started.wait()
        time.sleep(0.05 * (round_ + 1))
        p.close()
        for t in threads:
            t.join(timeout=30)
        assert not any(t.is_alive() for t in threads)
        assert [o[-1] for o in outcomes] == ["closed"] * 8, outcomes
        assert all(set(o[:-1]) <= {"ok"} for o in outcomes), outcomes
        assert sum(o.count("ok") for o in outcomes) > 0, "the threads ran before the close"
        with pytest.raises(kinetra.ClosedError):
            p.move_x(1)


def test_an_unclosed_platform_at_interpreter_exit_is_closed_quietly(kinetra_sim):
    script = (
        "import kinetra, sys\n"
        "p = kinetra.Platform(sys.argv[1])\n"
        "p.move_x(42)\n"
        "holder = [p]\n"  # still referenced when the interpreter finalises
    )
    done = subprocess.run(
        [sys.executable, "-W", "error", "-c", script, kinetra_sim.port],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert "Exception ignored" not in done.stderr and "Traceback" not in done.stderr, done.stderr
    assert kinetra_sim.wait_for_frames(1)[-1].axes["X"].target == 42
