"""The package's types reach a user's own `mypy --strict` run: a script
outside the package, checked against the installed package, sees every
public name with its type, and a type error in it is reported."""

import os
import subprocess
import sys
import textwrap

import pytest

import kinetra

USER_SCRIPT = textwrap.dedent(
    """
    import kinetra
    from kinetra.testing import Simulator, Frame

    def run(port: str) -> int:
        limits: kinetra.Limits = kinetra.Limits(1000, -1000, 1000, -1000, 500, 0)
        with kinetra.Platform(port, limits=limits) as p:
            sent: int = p.move_x(500, 200, 50) + p.move_abs(1, kinetra.Motion(2, aux1=3), 4)
            upload: kinetra.Upload = p.read_upload(fresh=True)
            word: int = upload.word1
            try:
                p.move_rel(0, 0, 0)
            except kinetra.LimitError as e:
                axis: str = e.axis
            except kinetra.PortOpenError as e:
                winerror: "int | None" = e.winerror
            except kinetra.KinetraError as e:
                code: int = e.code
        return sent + word

    def frames(sim: Simulator) -> "list[Frame]":
        return sim.wait_for_frames(1)

    {extra}
    """
)

# (what the line does, the line, what mypy must say about it)
ERRORS = [
    ("move returns int, not str", 'wrong: str = kinetra.Platform("p").move_y(1)', "Incompatible types in assignment"),
    ("target must be int", 'kinetra.Platform("p").move_z("far")', 'Argument 1 to "move_z" of "Platform" has incompatible type "str"'),
    ("no such attribute", "kinetra.Platform('p').teleport()", '"Platform" has no attribute "teleport"'),
    ("read_upload's flag is keyword-only", "kinetra.Platform('p').read_upload(True)", "Too many positional arguments"),
    ("an exception's field", "bad: str = kinetra.IncompleteWrite(1, 12).written", "Incompatible types in assignment"),
]
CLEAN_LINE = "names: list[str] = kinetra.__all__"


def _mypy_strict(tmp_path, extra_lines):
    script = tmp_path / "user_script.py"
    text = USER_SCRIPT.format(extra="\n".join([CLEAN_LINE] + extra_lines))
    script.write_text(text, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         "--python-executable", sys.executable, str(script)],
        cwd=str(tmp_path), capture_output=True, text=True, timeout=300,
    )
    out = done.stdout + done.stderr
    assert "No module named mypy" not in out, "mypy is not installed (scripts/packages/python.txt)"
    assert "not defined" not in out and "missing library stubs" not in out, out
    assert 'error: Name "kinetra.' not in out, out
    first_extra = text.splitlines().index(CLEAN_LINE) + 2  # mypy counts from 1
    return done.returncode, out, first_extra


def test_a_users_mypy_strict_sees_the_packages_types(tmp_path):
    returncode, out, _ = _mypy_strict(tmp_path, [])
    assert returncode == 0, out


def test_a_users_mypy_strict_reports_each_type_error_at_its_line(tmp_path):
    returncode, out, first = _mypy_strict(tmp_path, [line for _, line, _ in ERRORS])
    assert returncode == 1, out
    for offset, (what, _, message) in enumerate(ERRORS):
        at = "user_script.py:%d: error: " % (first + offset)
        reported = [line for line in out.splitlines() if line.startswith(at)]
        assert reported and message in reported[0], (what, out)
    assert out.count(": error: ") == len(ERRORS), "only the deliberate errors: %s" % out


def test_all_names_every_public_name_and_only_those():
    public = {n for n in vars(kinetra) if not n.startswith("_") and n not in ("annotations",)}
    modules = {n for n in public if type(getattr(kinetra, n)).__name__ == "module"}
    assert sorted(kinetra.__all__) == sorted(public - modules)
    assert len(set(kinetra.__all__)) == len(kinetra.__all__)
