"""Waiting for a move to arrive, and reading uploads as a stream, under a
platform profile's rule. The same rule as ``kinetra move ... --wait``."""

from __future__ import annotations

import enum
import time
from typing import TYPE_CHECKING, Dict, Iterator, Optional, Union

from ._errors import ClosedError, FrameError, SilentError
from ._profile import AXES, Profile, ProfileError, Reading
from ._types import INT16, Motion, checked

if TYPE_CHECKING:
    from ._platform import Platform

__all__ = ["Reason", "ArrivalError", "MovingError", "wait_for_arrival", "move_rel_and_wait", "uploads"]


class Reason(str, enum.Enum):
    """Why a wait ended (the ``kinetra`` tool's exit status in brackets)."""

    ARRIVED = "arrived"  # (0) at the target and settled
    TIMEOUT = "timeout"  # (3) still travelling when the time ran out
    NO_START = "no-start"  # (4) never moved, not at the target, within the start window
    NOT_SETTLED = "not-settled"  # (5) stopped off target, or never held it, when time ran out
    SILENT = "silent"  # (6) no good upload for longer than the rule allows


class ArrivalError(Exception):
    """A wait that did not end with arrival: ``reason`` (a Reason), ``last``
    (the last Reading seen, or None), ``seconds`` taken, ``uploads`` read."""

    def __init__(self, reason: Reason, last: Optional[Reading], seconds: float, uploads: int) -> None:
        self.reason = reason
        self.last = last
        self.seconds = seconds
        self.uploads = uploads
        super().__init__(
            "%s after %.2f s, %d uploads; last: %r" % (reason.value, seconds, uploads, last)
        )


class MovingError(RuntimeError):
    """A relative move that cannot be waited for because the platform is
    still moving (``axis``: the first axis whose moving bit is set): where
    it ends is known only from rest. Nothing was sent."""

    def __init__(self, axis: str, reading: Reading) -> None:
        self.axis = axis
        self.reading = reading
        super().__init__(
            "axis %s is moving: a relative move is waited for from rest; nothing sent" % axis
        )


def _targets(profile: Profile, targets: Dict[str, int]) -> Dict[str, int]:
    for axis in targets:
        if axis not in AXES:
            raise ValueError("axis %r: expected x, y or z" % axis)
        if axis not in profile.axes:
            raise ValueError(
                "%s: axes.%s: missing, and a wait on axis %s needs its position"
                % (profile.source, axis, axis)
            )
    if not targets:
        raise ValueError("give at least one target: wait(x=..., y=..., z=...)")
    return targets


def wait_for_arrival(
    platform: "Platform",
    targets: Dict[str, int],
    profile: Optional[Profile] = None,
    timeout: Optional[float] = None,
) -> Reading:
    """Reads uploads until every axis in ``targets`` (raw targets, as given
    to the move) has held its target under the profile's rule; returns the
    final Reading, or raises ArrivalError with the reason."""
    profile = profile or Profile.kinetra_sim()
    _targets(profile, targets)
    rule = profile.arrival
    limit = rule.timeout if timeout is None else timeout
    start = time.monotonic()
    last_good = start
    first: Optional[Reading] = None
    last: Optional[Reading] = None
    started = ever_on_target = last_moving = False
    streak = 0
    streak_start = start
    count = 0

    def end(reason: Reason) -> ArrivalError:
        return ArrivalError(reason, last, time.monotonic() - start, count)

    while True:
        if time.monotonic() - start >= limit:
            if first is None:
                raise end(Reason.SILENT)
            if not started and not ever_on_target:
                raise end(Reason.NO_START)
            raise end(Reason.TIMEOUT if last_moving else Reason.NOT_SETTLED)
        try:
            reading: Optional[Reading] = profile.reading(platform.read_upload())
        except (SilentError, FrameError):
            reading = None
        now = time.monotonic()
        if reading is not None:
            moving = changed = False
            on_target = True
            for axis, target in targets.items():
                rule_axis = profile.axes[axis]
                at = rule_axis.position.read(reading.upload.raw)
                if rule_axis.moving is not None:
                    axis_moving = bool(reading.values[axis + "_moving"])
                else:
                    axis_moving = last is not None and rule_axis.position.read(last.upload.raw) != at
                moving = moving or axis_moving
                changed = changed or (
                    first is not None and rule_axis.position.read(first.upload.raw) != at
                )
                on_target = on_target and not axis_moving and abs(at - target) <= rule.tolerance
            if first is None:
                first = reading
            last, last_good = reading, now
            count += 1
            last_moving = moving
            started = started or moving or changed
            if on_target:
                ever_on_target = True
                if streak == 0:
                    streak_start = now
                streak += 1
                if streak >= rule.settle_uploads and now - streak_start >= rule.settle_time:
                    return reading
            else:
                streak = 0
        elif now - last_good > rule.silence:
            raise end(Reason.SILENT)
        if first is not None and not started and not ever_on_target and now - start > rule.start_window:
            raise end(Reason.NO_START)


def _offsets(moves: Dict[str, Union[int, Motion]]) -> Dict[str, int]:
    return {
        axis: move.target if isinstance(move, Motion) else checked(axis, move, INT16)
        for axis, move in moves.items()
    }


def _check_relative(profile: Profile, offsets: Dict[str, int]) -> None:
    """Refuses, before the port is touched, a relative wait the profile
    cannot judge."""
    if not profile.relative_targets_add:
        raise ProfileError(
            "%s: relative_targets_add: not true, so where a relative move ends is not "
            "known and it cannot be waited for; nothing sent" % profile.source
        )
    for axis, offset in offsets.items():
        if axis not in profile.axes and offset != 0:
            raise ProfileError(
                "%s: axes.%s: missing, and a wait on axis %s needs its position; nothing sent"
                % (profile.source, axis, axis)
            )


def relative_targets(profile: Profile, before: Reading, offsets: Dict[str, int]) -> Dict[str, int]:
    """Where a relative move from rest at ``before`` ends: each axis the
    profile describes at its position plus its offset (held to int16, as
    the platform's words are). MovingError when an axis's moving bit is set."""
    _check_relative(profile, offsets)
    targets: Dict[str, int] = {}
    for axis in (a for a in AXES if a in profile.axes):
        rule = profile.axes[axis]
        if rule.moving is not None and before.values[axis + "_moving"]:
            raise MovingError(axis, before)
        at = rule.position.read(before.upload.raw)
        targets[axis] = max(INT16[0], min(INT16[1], at + offsets.get(axis, 0)))
    return _targets(profile, targets)


def move_rel_and_wait(
    platform: "Platform",
    moves: Dict[str, Union[int, Motion]],
    profile: Optional[Profile] = None,
    timeout: Optional[float] = None,
) -> Reading:
    """Reads where the platform is at rest, sends the relative move and waits
    for the position plus the offsets (see Platform.move_rel_and_wait)."""
    profile = profile or Profile.kinetra_sim()
    offsets = _offsets(moves)
    _check_relative(profile, offsets)
    before = profile.reading(platform.read_upload(fresh=True))
    targets = relative_targets(profile, before, offsets)
    platform.move_rel(moves["x"], moves["y"], moves["z"])
    return wait_for_arrival(platform, targets, profile, timeout)


def uploads(platform: "Platform", period: float = 0.0, profile: Optional[Profile] = None) -> Iterator[Reading]:
    """Yields a Reading per upload read, ``period`` seconds apart at most
    (0: as fast as the platform sends), until the platform is closed (from
    any thread), then stops. SilentError and FrameError are raised as they
    come; the iteration can go on after them."""
    profile = profile or Profile.kinetra_sim()
    next_at = time.monotonic()
    while not platform.closed:
        try:
            upload = platform.read_upload()
        except ClosedError:
            return
        yield profile.reading(upload)
        if period > 0:
            next_at += period
            pause = next_at - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            else:
                next_at = time.monotonic()
