"""Drive a Kinetra three-axis motion platform from Python.

A thin, typed layer over the native library (``libKinetra.so.1`` /
``Kinetra.dll``) through ctypes::

    import kinetra

    with kinetra.Platform("/dev/ttyUSB0", limits=kinetra.Limits(1000, -1000, 1000, -1000, 500, 0)) as p:
        p.move_x(500, 200, 50)
        p.move_abs(10, kinetra.Motion(20, aux1=5), 30)
        print(p.read_upload(fresh=True))

The library is loaded at the first Platform, not at import. ``kinetra.testing``
runs the simulator ``kinetra-sim`` for tests; installing the package also
gives pytest a ``kinetra_sim`` fixture.
"""

from importlib import metadata as _metadata

from ._errors import (
    AXIS_E_FRAME,
    AXIS_E_NULL,
    AXIS_E_REFUSED,
    AXIS_E_SILENT,
    AXIS_OK,
    ClosedError,
    CrcError,
    FrameError,
    IncompleteWrite,
    KinetraError,
    LimitError,
    NoUploadFrame,
    PortOpenError,
    SendError,
    ShortPayload,
    SilentError,
)
from ._loader import LibraryError
from ._platform import Platform
from ._types import Limits, Motion, Upload
from ._profile import Profile, ProfileError, Reading
from ._arrival import ArrivalError, MovingError, Reason

try:  # the installed distribution's, which setup.py took from CMake's project(VERSION)
    __version__: str = _metadata.version("kinetra")
except _metadata.PackageNotFoundError:  # imported from a source tree, never installed
    __version__ = "0+unknown"

# A literal list: type checkers read it as written, and a name missing from
# it is invisible to a user's `mypy --strict` (tests/test_typing.py).
__all__ = [
    "Platform",
    "Limits",
    "Motion",
    "Upload",
    "LibraryError",
    "AXIS_OK",
    "AXIS_E_NULL",
    "AXIS_E_REFUSED",
    "AXIS_E_FRAME",
    "AXIS_E_SILENT",
    "KinetraError",
    "LimitError",
    "SendError",
    "IncompleteWrite",
    "FrameError",
    "NoUploadFrame",
    "CrcError",
    "ShortPayload",
    "SilentError",
    "PortOpenError",
    "ClosedError",
    "Profile",
    "ProfileError",
    "Reading",
    "ArrivalError",
    "MovingError",
    "Reason",
]
