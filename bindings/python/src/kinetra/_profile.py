"""Platform profiles: what the 13 bytes of an upload mean, and when a move
has arrived. The same JSON files the ``kinetra`` tool reads (the schema is
``share/profiles/kinetra-profile.schema.json``; kinetra-sim's profile is
built in as ``Profile.kinetra_sim()``)."""

from __future__ import annotations

import json
import math
import re
import struct
from dataclasses import dataclass, field
import os
from typing import Any, Dict, List, Mapping, Optional, Tuple, Union

from ._types import Upload

__all__ = ["Profile", "ProfileError", "Reading", "AxisRule", "NamedField", "ArrivalRule"]

# The profile of kinetra-sim, the same text as share/profiles/kinetra-sim.json
# (a test keeps the two equal).
KINETRA_SIM_PROFILE = r"""
{
  "$schema": "kinetra-profile.schema.json",
  "name": "kinetra-sim",
  "description": "The simulated platform: byte 0 bits 0..2 say X/Y/Z are moving, words 1..3 are the positions, the tail starts with a 32-bit frame counter.",
  "axes": {
    "x": {"position": {"offset": 1, "type": "i16"}, "scale": 1, "unit": "unit", "moving": {"offset": 0, "bit": 0}},
    "y": {"position": {"offset": 3, "type": "i16"}, "scale": 1, "unit": "unit", "moving": {"offset": 0, "bit": 1}},
    "z": {"position": {"offset": 5, "type": "i16"}, "scale": 1, "unit": "unit", "moving": {"offset": 0, "bit": 2}}
  },
  "fields": {
    "frame": {"offset": 7, "type": "u32"}
  },
  "arrival": {
    "tolerance": 0,
    "settle_uploads": 3,
    "settle_time": 0,
    "start_window": 1.0,
    "timeout": 30,
    "silence": 2.0
  },
  "relative_targets_add": true
}
"""

AXES = ("x", "y", "z")
_FORMATS = {"u8": "<B", "i8": "<b", "u16": "<H", "i16": "<h", "u32": "<I", "i32": "<i"}
_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class ProfileError(ValueError):
    """A profile that cannot be used; the text names the file, the field and
    what is wrong: ``"my.json: arrival.timeout: must be a number above 0"``."""


@dataclass(frozen=True)
class ValueAt:
    offset: int
    type: str

    def read(self, raw: bytes) -> int:
        return int(struct.unpack_from(_FORMATS[self.type], raw, self.offset)[0])


@dataclass(frozen=True)
class AxisRule:
    """Where an axis's position is, its scale (unit per raw count) and unit,
    and the bit set while it moves (offset, bit) or None."""

    position: ValueAt
    scale: float = 1.0
    unit: str = ""
    moving: Optional[Tuple[int, int]] = None


@dataclass(frozen=True)
class NamedField:
    name: str
    at: ValueAt
    scale: float = 1.0
    unit: str = ""


@dataclass(frozen=True)
class ArrivalRule:
    """Tolerance in raw counts; the times in seconds."""

    tolerance: int
    timeout: float
    settle_uploads: int = 3
    settle_time: float = 0.0
    start_window: float = 1.0
    silence: float = 2.0


class _Checker:
    def __init__(self, source: str) -> None:
        self.source = source

    def fail(self, where: str, what: str) -> ProfileError:
        return ProfileError("%s: %s%s" % (self.source, where + ": " if where else "", what))

    def known(self, value: Mapping[str, Any], path: str, keys: Tuple[str, ...]) -> None:
        for key in value:
            if key not in keys:
                raise self.fail(_join(path, key), "unknown field")

    def require(self, value: Mapping[str, Any], path: str, keys: Tuple[str, ...]) -> None:
        for key in keys:
            if key not in value:
                raise self.fail(_join(path, key), "missing")

    def obj(self, value: Any, path: str, keys: Tuple[str, ...]) -> Dict[str, Any]:
        if not isinstance(value, dict):
            raise self.fail(path, "must be an object")
        self.known(value, path, keys)
        return value

    def integer(self, parent: Mapping[str, Any], key: str, path: str, lo: int, hi: int) -> int:
        v = parent[key]
        where = _join(path, key)
        if isinstance(v, bool) or not isinstance(v, int):
            raise self.fail(where, "must be a whole number")
        if not lo <= v <= hi:
            raise self.fail(where, "must be between %d and %d" % (lo, hi))
        return v

    def number(self, parent: Mapping[str, Any], key: str, path: str, above_zero: bool) -> float:
        v = parent[key]
        where = _join(path, key)
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise self.fail(where, "must be a number")
        if not math.isfinite(v) or (v <= 0 if above_zero else v < 0):
            raise self.fail(where, "must be a number above 0" if above_zero else "must be 0 or more")
        return float(v)

    def text(self, parent: Mapping[str, Any], key: str, path: str) -> str:
        v = parent[key]
        if not isinstance(v, str):
            raise self.fail(_join(path, key), "must be a string")
        return v

    def value_at(self, v: Any, path: str) -> ValueAt:
        if not isinstance(v, dict):
            raise self.fail(path, "must be an object with offset and type")
        self.known(v, path, ("offset", "type", "scale", "unit"))
        self.require(v, path, ("offset", "type"))
        offset = self.integer(v, "offset", path, 0, 12)
        kind = self.text(v, "type", path)
        if kind not in _FORMATS:
            raise self.fail(
                _join(path, "type"), 'must be one of u8, i8, u16, i16, u32, i32 (not "%s")' % kind
            )
        size = struct.calcsize(_FORMATS[kind])
        if offset + size > 13:
            raise self.fail(
                path, "reaches past the 13 payload bytes (offset %d + %d bytes)" % (offset, size)
            )
        return ValueAt(offset, kind)

    def scale(self, v: Mapping[str, Any], path: str) -> float:
        if "scale" not in v:
            return 1.0
        s = v["scale"]
        if isinstance(s, bool) or not isinstance(s, (int, float)) or not math.isfinite(s) or s == 0:
            raise self.fail(_join(path, "scale"), "must be a number other than 0")
        return float(s)


def _join(path: str, key: str) -> str:
    return key if not path else path + "." + key


@dataclass(frozen=True)
class Profile:
    """A platform profile. Load one with ``Profile.load(path)``."""

    name: str
    axes: Dict[str, AxisRule]
    arrival: ArrivalRule
    fields: Tuple[NamedField, ...] = ()
    relative_targets_add: bool = False
    source: str = field(default="", compare=False)

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> "Profile":
        """Reads and checks a profile file; ProfileError names what is wrong."""
        try:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8")
        except (OSError, UnicodeDecodeError):
            raise ProfileError("%s: cannot be read" % path) from None
        return cls.parse(text, str(path))

    @classmethod
    def kinetra_sim(cls) -> "Profile":
        """The profile of kinetra-sim."""
        return cls.parse(KINETRA_SIM_PROFILE, "built-in kinetra-sim profile")

    @classmethod
    def parse(cls, text: str, source: str = "<profile>") -> "Profile":
        """Checks a profile's JSON text; ``source`` names it in errors."""
        c = _Checker(source)
        try:
            root = json.loads(text)
        except ValueError as e:
            raise c.fail("", "not JSON: %s" % e) from None
        if not isinstance(root, dict):
            raise c.fail("", "a profile is a JSON object")
        c.known(root, "", ("$schema", "name", "description", "axes", "fields", "arrival",
                           "relative_targets_add"))
        c.require(root, "", ("name", "axes", "arrival"))
        name = c.text(root, "name", "")
        if not name:
            raise c.fail("name", "must not be empty")
        if "description" in root:
            c.text(root, "description", "")
        axes_json = c.obj(root["axes"], "axes", AXES)
        if not axes_json:
            raise c.fail("axes", "must describe at least one of x, y, z")
        axes: Dict[str, AxisRule] = {}
        for axis in AXES:
            if axis in axes_json:
                axes[axis] = _axis(c, axes_json[axis], "axes." + axis)
        fields: List[NamedField] = []
        if "fields" in root:
            if not isinstance(root["fields"], dict):
                raise c.fail("fields", "must be an object of named values")
            for key, value in root["fields"].items():
                path = "fields." + key
                if not _NAME.match(key):
                    raise c.fail(path, "a name is letters, digits and _, not starting with a digit")
                for axis in AXES:
                    if key in (axis, axis + "_moving"):
                        raise c.fail(path, "the name is taken by axis " + axis)
                at = c.value_at(value, path)
                fields.append(NamedField(key, at, c.scale(value, path),
                                         c.text(value, "unit", path) if "unit" in value else ""))
        arrival = _arrival(c, root["arrival"])
        adds = root.get("relative_targets_add", False)
        if not isinstance(adds, bool):
            raise c.fail("relative_targets_add", "must be true or false")
        return cls(name, axes, arrival, tuple(fields), adds, source)

    def values(self, upload: Upload) -> Dict[str, Union[float, bool]]:
        """The upload's named, scaled values: each axis's position, its
        ``<axis>_moving`` flag where the profile has one, then the fields."""
        out: Dict[str, Union[float, bool]] = {}
        for axis, rule in self.axes.items():
            out[axis] = rule.position.read(upload.raw) * rule.scale
            if rule.moving is not None:
                out[axis + "_moving"] = bool(upload.raw[rule.moving[0]] >> rule.moving[1] & 1)
        for f in self.fields:
            out[f.name] = f.at.read(upload.raw) * f.scale
        return out

    def reading(self, upload: Upload) -> "Reading":
        """The upload with its named values."""
        return Reading(upload, self.values(upload), self)


def _axis(c: _Checker, value: Any, path: str) -> AxisRule:
    v = c.obj(value, path, ("position", "scale", "unit", "moving"))
    c.require(v, path, ("position",))
    position = c.value_at(v["position"], path + ".position")
    if "scale" in v["position"] or "unit" in v["position"]:
        raise c.fail(path + ".position", "scale and unit belong to the axis, not its position")
    moving = None
    if "moving" in v:
        m = c.obj(v["moving"], path + ".moving", ("offset", "bit"))
        c.require(m, path + ".moving", ("offset", "bit"))
        moving = (c.integer(m, "offset", path + ".moving", 0, 12),
                  c.integer(m, "bit", path + ".moving", 0, 7))
    unit = c.text(v, "unit", path) if "unit" in v else ""
    return AxisRule(position, c.scale(v, path), unit, moving)


def _arrival(c: _Checker, value: Any) -> ArrivalRule:
    keys = ("tolerance", "settle_uploads", "settle_time", "start_window", "timeout", "silence")
    v = c.obj(value, "arrival", keys)
    c.require(v, "arrival", ("tolerance", "timeout"))
    tolerance = c.integer(v, "tolerance", "arrival", 0, 65535)
    timeout = c.number(v, "timeout", "arrival", True)
    rule = ArrivalRule(
        tolerance,
        timeout,
        c.integer(v, "settle_uploads", "arrival", 1, 1000) if "settle_uploads" in v else 3,
        c.number(v, "settle_time", "arrival", False) if "settle_time" in v else 0.0,
        c.number(v, "start_window", "arrival", True) if "start_window" in v else 1.0,
        c.number(v, "silence", "arrival", True) if "silence" in v else 2.0,
    )
    if rule.start_window > rule.timeout:
        raise c.fail("arrival.start_window", "must not be longer than arrival.timeout")
    return rule


class Reading:
    """An upload with its named, scaled values under a profile:
    ``reading.x``, ``reading["frame"]``, ``reading.values``, ``reading.upload``."""

    __slots__ = ("upload", "values", "profile")

    def __init__(self, upload: Upload, values: Dict[str, Union[float, bool]], profile: Profile) -> None:
        self.upload = upload
        self.values = values
        self.profile = profile

    def __getitem__(self, name: str) -> Union[float, bool]:
        return self.values[name]

    def __getattr__(self, name: str) -> Union[float, bool]:
        try:
            return self.values[name]
        except KeyError:
            raise AttributeError(name) from None

    def moving(self) -> bool:
        """True when any axis with a moving bit says it moves."""
        return any(v is True for k, v in self.values.items() if k.endswith("_moving"))

    def __repr__(self) -> str:
        shown = ", ".join("%s=%g" % (k, v) if not isinstance(v, bool) else "%s=%s" % (k, v)
                          for k, v in self.values.items())
        return "<kinetra.Reading %s>" % shown
