"""What the package does differently on Windows, checked here as far as
Linux allows: the rules and values are exercised directly, with the
Windows-only parts of Python built by hand where the test needs them. The
README lists which Windows paths have never run on Windows itself."""

import ctypes
import errno
import pickle
import signal
import subprocess
import sys

import pytest

import kinetra
from kinetra import _loader, _platform, testing

PORT_NAMES = [  # the same table as the tools' (tests/e2e/port_names_test.cpp)
    ("COM10", "\\\\.\\COM10"),  # above COM9: only the device name opens
    ("com12", "\\\\.\\com12"),  # any case
    ("COM256", "\\\\.\\COM256"),
    ("COM3", "COM3"),  # COM1..COM9 open as they are
    ("COM9", "COM9"),
    ("\\\\.\\COM10", "\\\\.\\COM10"),  # already a device name
    ("\\\\.\\CNCB0", "\\\\.\\CNCB0"),  # com0com's names
    ("CNCA0", "CNCA0"),
    ("COM", "COM"),  # no number
    ("COM01", "COM01"),  # not a COM number Windows gives
    ("COM1A", "COM1A"),
    ("COMX10", "COMX10"),
    ("COM1\u0663", "COM1\u0663"),  # an Arabic-Indic digit is no COM number
    ("/dev/ttyUSB0", "/dev/ttyUSB0"),
    ("", ""),
]


@pytest.mark.parametrize("typed, opened", PORT_NAMES)
def test_windows_opens_com_ports_above_nine_by_their_device_name(typed, opened):
    assert _platform.windows_port_name(typed) == opened


@pytest.mark.skipif(sys.platform == "win32", reason="the POSIX rule")
@pytest.mark.parametrize("typed", ["COM10", "/dev/ttyUSB0"])
def test_elsewhere_the_name_is_opened_as_typed_and_reported_as_given(typed):
    assert _platform._port_text(typed) == (typed, typed.encode())
    with pytest.raises(kinetra.PortOpenError) as info:
        kinetra.Platform("COM10" if typed == "COM10" else "/dev/kinetra-no-such-tty")
    assert info.value.errno == errno.ENOENT


@pytest.mark.parametrize(
    "windows, popen_options, stop",
    [
        (True, {"creationflags": 0x200}, 1),  # CREATE_NEW_PROCESS_GROUP; CTRL_BREAK_EVENT
        (False, {}, signal.SIGTERM),
    ],
    ids=["windows", "posix"],
)
def test_the_simulator_gets_its_own_group_and_a_stop_it_exits_cleanly_on(windows, popen_options, stop):
    assert testing._own_process_group(windows) == popen_options
    assert testing._stop_signal(windows) == stop
    if sys.platform == "win32" and windows:  # the values Python itself gives there
        assert popen_options["creationflags"] == subprocess.CREATE_NEW_PROCESS_GROUP
        assert stop == signal.CTRL_BREAK_EVENT


def test_a_stopped_simulator_exits_with_status_zero():
    sim = testing.Simulator().start()
    assert sim.stop(check=True) == 0


class WindowsPortOpenError(kinetra.PortOpenError):
    """PortOpenError as it is on Windows, where OSError keeps ``winerror`` in
    a slot of its own rather than in the instance's __dict__."""

    __slots__ = ("winerror",)


def test_the_windows_form_of_port_open_error_keeps_winerror_through_pickling():
    text = "The system cannot find the file specified."
    error = WindowsPortOpenError("COM10", 2, text, windows=True, winerror=2)
    assert "winerror" not in error.__dict__, "held in the slot, as on Windows"
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is WindowsPortOpenError
    assert (copy.winerror, copy.errno, copy.code, copy.filename) == (2, errno.ENOENT, 2, "COM10")
    assert str(copy) == str(error) == "cannot open COM10: %s [WinError 2] (no such port)" % text


@pytest.mark.parametrize(
    "record, size", [(_loader.AxisLimits, 24), (_loader.AxisMotion, 6), (_loader.AxisUpload, 13)]
)
def test_packed_records_say_their_layout(record, size):
    assert record._pack_ == 1 and record._layout_ == "ms"
    assert ctypes.sizeof(record) == size
