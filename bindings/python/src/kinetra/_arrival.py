"""Waiting for a move to arrive, and reading uploads as a stream, under a
platform profile's rule. The same rule as ``kinetra move ... --wait``."""

from __future__ import annotations

import enum
import time
from typing import TYPE_CHECKING, Dict, Iterator, Optional

from ._errors import ClosedError, FrameError, SilentError
from ._profile import AXES, Profile, Reading

if TYPE_CHECKING:
    from ._platform import Platform

__all__ = ["Reason", "ArrivalError", "wait_for_arrival", "uploads"]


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
