"""Profiles, waiting for arrival and the upload stream, against kinetra-sim
and its faults: every reason a wait ends with, from Python and asyncio."""

import asyncio
import copy
import json
import os
import threading
import time

import pytest

import kinetra
from kinetra import ArrivalError, Motion, MovingError, Platform, Profile, ProfileError, Reason

from conftest import SOURCE_TREE, sent_since_open

SIM_PROFILE = os.path.join(SOURCE_TREE, "..", "..", "share", "profiles", "kinetra-sim.json")


def sim_profile_json():
    with open(SIM_PROFILE) as f:
        return json.load(f)


def test_built_in_profile_is_the_shipped_file():
    assert Profile.kinetra_sim() == Profile.load(SIM_PROFILE)


def test_values_are_named_and_scaled():
    j = sim_profile_json()
    j["axes"]["x"]["scale"] = 0.01
    j["axes"]["x"]["unit"] = "mm"
    p = Profile.parse(json.dumps(j), "mm.json")
    raw = bytes([0x02]) + (-300).to_bytes(2, "little", signed=True) + (1500).to_bytes(2, "little")
    raw += (7).to_bytes(2, "little") + bytes([4, 3, 2, 1, 0, 0])
    r = p.reading(kinetra.Upload.from_bytes(raw))
    assert r.x == pytest.approx(-3.0)
    assert (r.y, r.z, r["frame"]) == (1500, 7, 0x01020304)
    assert (r.x_moving, r.y_moving, r.z_moving) == (False, True, False)
    assert r.moving()
    with pytest.raises(AttributeError):
        r.w


BAD_PROFILES = [
    (lambda j: j.update(speed=3), "speed: unknown field"),
    (lambda j: j.pop("name"), "name: missing"),
    (lambda j: j["axes"]["x"]["position"].update(offset=13), "axes.x.position.offset: must be between 0 and 12"),
    (lambda j: j["axes"]["z"]["position"].update(offset=12),
     "axes.z.position: reaches past the 13 payload bytes (offset 12 + 2 bytes)"),
    (lambda j: j["axes"]["x"]["position"].update(type="f32"),
     'axes.x.position.type: must be one of u8, i8, u16, i16, u32, i32 (not "f32")'),
    (lambda j: j["axes"]["x"].update(scale=0), "axes.x.scale: must be a number other than 0"),
    (lambda j: j["fields"].update(x_moving={"offset": 7, "type": "u8"}), "fields.x_moving: the name is taken by axis x"),
    (lambda j: j["arrival"].update(timeout=0), "arrival.timeout: must be a number above 0"),
    (lambda j: j["arrival"].update(settle_uploads=True), "arrival.settle_uploads: must be a whole number"),
    (lambda j: j["arrival"].update(start_window=60), "arrival.start_window: must not be longer than arrival.timeout"),
    (lambda j: j.update(relative_targets_add="yes"), "relative_targets_add: must be true or false"),
]


@pytest.mark.parametrize("spoil, message", BAD_PROFILES)
def test_bad_profile_names_file_field_and_fault(spoil, message):
    j = sim_profile_json()
    spoil(j)
    with pytest.raises(ProfileError) as e:
        Profile.parse(json.dumps(j), "bad.json")
    assert str(e.value) == "bad.json: " + message


def test_unreadable_profile(tmp_path):
    with pytest.raises(ProfileError, match="cannot be read"):
        Profile.load(tmp_path / "none.json")


def test_wait_returns_the_final_reading(kinetra_sim):
    with Platform(kinetra_sim.port) as p:
        p.flush()
        p.move_x(1500)
        r = p.wait(x=1500)
        assert (r.x, r.x_moving) == (1500, False)
        p.move_abs(-200, 300, 40)
        r = p.wait(x=-200, y=300, z=40)
        assert (r.x, r.y, r.z) == (-200, 300, 40) and not r.moving()


WAIT_FAULTS = [
    ({"speed": 200}, dict(y=5000, timeout=1), Reason.TIMEOUT),
    ({"args": ["--stall", "x"]}, dict(x=1500), Reason.NO_START),
    ({"args": ["--stop-short", "x:20"]}, dict(x=1500, timeout=2), Reason.NOT_SETTLED),
    ({"args": ["--jitter", "z:50"]}, dict(z=800, timeout=2), Reason.NOT_SETTLED),
    ({"args": ["--gap", "5"]}, dict(x=1500), Reason.SILENT),
]


@pytest.mark.parametrize(
    "kinetra_sim, target, reason", WAIT_FAULTS, indirect=["kinetra_sim"],
    ids=[r.value + "-" + str(i) for i, (_, _, r) in enumerate(WAIT_FAULTS)],
)
def test_each_fault_ends_the_wait_with_its_reason(kinetra_sim, target, reason):
    with Platform(kinetra_sim.port) as p:
        p.flush()
        axis, value = next((k, v) for k, v in target.items() if k != "timeout")
        {"x": p.move_x, "y": p.move_y, "z": p.move_z}[axis](value)
        with pytest.raises(ArrivalError) as e:
            p.wait(**target)
    assert e.value.reason is reason
    if reason is Reason.SILENT:
        assert e.value.uploads == 0 and e.value.last is None
    else:
        assert e.value.last is not None and e.value.uploads > 0
    if reason is Reason.NOT_SETTLED and axis == "x":
        assert e.value.last.x == 1480
    if reason is Reason.NO_START:
        assert e.value.last.x == 0


def test_a_wait_on_an_axis_the_profile_lacks_is_refused(kinetra_sim):
    j = sim_profile_json()
    del j["axes"]["y"]
    profile = Profile.parse(json.dumps(j), "xz.json")
    with Platform(kinetra_sim.port) as p:
        with pytest.raises(ValueError, match="xz.json: axes.y: missing"):
            p.wait(y=10, profile=profile)


RELATIVE_MOVES = [
    # (offsets given, the words the frame must carry per axis)
    (dict(x=150, y=-70, z=0), {"X": (150, 0, 0), "Y": (-70, 0, 0), "Z": (0, 0, 0)}),
    (dict(x=Motion(-300, aux1=5, aux2=9), z=-25), {"X": (-300, 5, 9), "Y": (0, 0, 0), "Z": (-25, 0, 0)}),
]


@pytest.mark.parametrize("offsets, words", RELATIVE_MOVES)
def test_a_relative_move_arrives_at_its_start_plus_the_offsets(kinetra_sim, offsets, words):
    start = {"x": 200, "y": -100, "z": 50}
    with Platform(kinetra_sim.port) as p:
        p.flush()
        p.move_abs(start["x"], start["y"], start["z"])
        p.wait(**start)
        r = p.move_rel_and_wait(**offsets)
        frames = kinetra_sim.frames
    assert (r.x, r.y, r.z) == tuple(start[a] + w[0] for a, w in zip("xyz", words.values()))
    assert not r.moving()
    assert frames[-1].command == "move XYZ rel"
    assert {axis: tuple(w) for axis, w in frames[-1].axes.items()} == words


def _without(change):
    def profile():
        j = sim_profile_json()
        change(j)
        return Profile.parse(json.dumps(j), "my.json")
    return profile


REFUSED_RELATIVE_WAITS = [
    (_without(lambda j: j.update(relative_targets_add=False)), dict(x=10), ProfileError,
     "my.json: relative_targets_add: not true, so where a relative move ends is not known"),
    (_without(lambda j: j.pop("relative_targets_add")), dict(z=-5), ProfileError,
     "my.json: relative_targets_add: not true"),
    (_without(lambda j: j["axes"].pop("y")), dict(x=10, y=10), ProfileError,
     "my.json: axes.y: missing, and a wait on axis y needs its position"),
    (Profile.kinetra_sim, dict(x=40000), ValueError, "x 40000 outside -32768..32767"),
]


@pytest.mark.parametrize("profile, offsets, error, message", REFUSED_RELATIVE_WAITS)
def test_a_relative_wait_that_cannot_be_judged_sends_nothing(kinetra_sim, profile, offsets, error, message):
    with Platform(kinetra_sim.port) as p:
        with pytest.raises(error) as e:
            p.move_rel_and_wait(profile=profile(), **offsets)
        assert message in str(e.value)
        assert sent_since_open(kinetra_sim, p) == []


def test_a_profile_lacking_an_axis_still_waits_on_the_others(kinetra_sim):
    profile = _without(lambda j: j["axes"].pop("y"))()
    with Platform(kinetra_sim.port) as p:
        p.flush()
        p.move_abs(-40, 0, 30)
        p.wait(x=-40, z=30)
        r = p.move_rel_and_wait(x=90, z=-60, profile=profile)
    assert (r.x, r.z) == (50, -30)


@pytest.mark.kinetra_sim(speed=200)
@pytest.mark.parametrize("axis", ["x", "y", "z"])
def test_a_relative_wait_while_an_axis_moves_is_refused_and_sends_nothing(kinetra_sim, axis):
    profile = Profile.kinetra_sim()
    with Platform(kinetra_sim.port) as p:
        {"x": p.move_x, "y": p.move_y, "z": p.move_z}[axis](400)  # two seconds of travel
        deadline = time.monotonic() + 5
        while not profile.reading(p.read_upload(fresh=True)).values[axis + "_moving"]:
            assert time.monotonic() < deadline, "the axis never started"
        with pytest.raises(MovingError) as e:
            p.move_rel_and_wait(x=10, y=10, z=10)
        assert e.value.axis == axis and e.value.reading.values[axis + "_moving"]
        assert "axis %s is moving: a relative move is waited for from rest" % axis in str(e.value)
        sent = sent_since_open(kinetra_sim, p)
    assert [f.axes for f in sent] == [{axis.upper(): (400, 0, 0)}]


def test_uploads_stop_cleanly_when_closed_from_another_thread(kinetra_sim):
    p = Platform(kinetra_sim.port)
    seen = []
    threading.Timer(0.6, p.close).start()
    for r in p.uploads(period=0.05):
        seen.append(r["frame"])
    assert p.closed
    assert len(seen) >= 3
    assert seen == sorted(seen) and len(set(seen)) == len(seen)


def test_asyncio_wait_and_stream(kinetra_sim):
    async def main():
        with Platform(kinetra_sim.port) as p:
            p.flush()
            p.move_z(900)
            reading = await asyncio.to_thread(p.wait, z=900)
            frames = []

            def collect():
                for u in p.uploads(period=0.05):
                    frames.append(u.frame)

            streaming = asyncio.create_task(asyncio.to_thread(collect))
            await asyncio.sleep(0.5)
            p.close()
            await asyncio.wait_for(streaming, timeout=5)
            return reading, frames

    reading, frames = asyncio.run(main())
    assert reading.z == 900
    assert frames and frames == sorted(frames)
