"""The built wheels and sdist: exactly the files their manifests list, the
license, one version (the project's), an honest platform tag, and an sdist
that installs against the library of the libkinetra1 .deb.

The suite (scripts/suites/70-python.sh) builds them and names the folder in
KINETRA_DIST_DIR, the platforms it built wheels for in KINETRA_WHEELS, the
build folders the native files came from in KINETRA_BUILD_DIRS
("platform=folder" pairs), and the folder holding the .debs in
KINETRA_DEB_DIR.
"""

import ctypes
import hashlib
import os
import re
import stat
import struct
import subprocess
import sys
import tarfile
import zipfile

import pytest

import kinetra

from conftest import SOURCE_TREE

MANIFESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "manifests")
DIST = os.environ.get("KINETRA_DIST_DIR")
WHEELS = os.environ.get("KINETRA_WHEELS", "").split()
BUILD_DIRS = dict(pair.split("=", 1) for pair in os.environ.get("KINETRA_BUILD_DIRS", "").split())
DEBS = os.environ.get("KINETRA_DEB_DIR")
LINUX = "manylinux_2_17_x86_64"
NATIVE = {
    LINUX: {"libKinetra.so.1": "libKinetra.so.1", "kinetra-sim": "tools/static/kinetra-sim"},
    "win_amd64": {"Kinetra.dll": "bin/Kinetra.dll", "kinetra-sim.exe": "bin/kinetra-sim.exe"},
    "win32": {"Kinetra.dll": "bin/Kinetra.dll", "kinetra-sim.exe": "bin/kinetra-sim.exe"},
}
PE_MACHINE = {"win_amd64": 0x8664, "win32": 0x14C}
REPOSITORY = os.path.dirname(os.path.dirname(SOURCE_TREE))
CMAKELISTS = os.path.join(REPOSITORY, "CMakeLists.txt")

needs_dist = pytest.mark.skipif(DIST is None, reason="KINETRA_DIST_DIR not set: no built wheels to check")


def manifest(name):
    with open(os.path.join(MANIFESTS, name), encoding="utf-8") as f:
        lines = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    return sorted(line.replace("{version}", kinetra.__version__) for line in lines)


def wheel_path(platform):
    return os.path.join(DIST, "kinetra-%s-py3-none-%s.whl" % (kinetra.__version__, platform))


@needs_dist
@pytest.mark.parametrize("platform", WHEELS or [LINUX])
def test_wheel_holds_exactly_its_manifest(platform):
    with zipfile.ZipFile(wheel_path(platform)) as z:
        names = sorted(z.namelist())
        wheel_meta = z.read("kinetra-%s.dist-info/WHEEL" % kinetra.__version__).decode()
        entry_points = z.read("kinetra-%s.dist-info/entry_points.txt" % kinetra.__version__).decode()
        infos = {i.filename: i for i in z.infolist()}
        native = {name: z.read("kinetra/_native/" + name) for name in NATIVE[platform]}
    assert names == manifest("wheel-%s.txt" % platform)
    assert "Root-Is-Purelib: false" in wheel_meta
    assert re.search(r"^Tag: py3-none-%s$" % platform, wheel_meta, re.M)
    assert re.search(r"^kinetra = kinetra.pytest_plugin$", entry_points, re.M)
    for name, data in native.items():
        mode = infos["kinetra/_native/" + name].external_attr >> 16
        if name == "kinetra-sim":
            assert mode & stat.S_IXUSR, "kinetra-sim stays executable"
        if platform in PE_MACHINE:
            pe = struct.unpack_from("<I", data, 0x3C)[0]
            assert data[pe:pe + 4] == b"PE\0\0"
            assert struct.unpack_from("<H", data, pe + 4)[0] == PE_MACHINE[platform]
        else:
            assert data[:4] == b"\x7fELF" and struct.unpack_from("<H", data, 18)[0] == 0x3E
        if platform in BUILD_DIRS:
            with open(os.path.join(BUILD_DIRS[platform], NATIVE[platform][name]), "rb") as f:
                built = f.read()
            assert hashlib.sha256(data).digest() == hashlib.sha256(built).digest(), (
                "%s is the build's current one" % name
            )


@needs_dist
def test_sdist_holds_exactly_its_manifest():
    path = os.path.join(DIST, "kinetra-%s.tar.gz" % kinetra.__version__)
    with tarfile.open(path) as t:
        names = sorted(m.name for m in t.getmembers() if m.isfile())
    assert names == manifest("sdist.txt")


@needs_dist
def test_the_installed_package_is_the_linux_wheel():
    with zipfile.ZipFile(wheel_path(LINUX)) as z:
        in_wheel = {n: z.read(n) for n in z.namelist() if n.startswith("kinetra/")}
    top = os.path.dirname(os.path.dirname(os.path.abspath(kinetra.__file__)))
    for name, data in in_wheel.items():
        with open(os.path.join(top, name), "rb") as f:
            assert f.read() == data, name


# ---- license and version -------------------------------------------------------

def _dist_files():
    """(name, METADATA or PKG-INFO text, LICENSE bytes) of every built distribution."""
    found = []
    for platform in WHEELS or [LINUX]:
        with zipfile.ZipFile(wheel_path(platform)) as z:
            info = "kinetra-%s.dist-info/" % kinetra.__version__
            found.append((platform, z.read(info + "METADATA").decode(), z.read(info + "LICENSE")))
    path = os.path.join(DIST, "kinetra-%s.tar.gz" % kinetra.__version__)
    with tarfile.open(path) as t:
        top = "kinetra-%s/" % kinetra.__version__
        found.append(("sdist", t.extractfile(top + "PKG-INFO").read().decode(), t.extractfile(top + "LICENSE").read()))
    return found


@needs_dist
def test_every_distribution_carries_the_license_and_says_it():
    with open(os.path.join(REPOSITORY, "LICENSE"), "rb") as f:
        license_text = f.read()
    for name, metadata, carried in _dist_files():
        assert carried == license_text, name
        assert re.search(r"^License: MIT$", metadata, re.M), name
        assert re.search(r"^Classifier: License :: OSI Approved :: MIT License$", metadata, re.M), name


@pytest.mark.skipif(not os.path.isfile(CMAKELISTS), reason="not run from the repository")
def test_the_package_has_the_projects_version():
    with open(CMAKELISTS, encoding="utf-8") as f:
        project = re.search(r"project\(\s*Kinetra\s+VERSION\s+(\S+)", f.read()).group(1)
    assert kinetra.__version__ == project
    if DIST is not None:
        for name, metadata, _ in _dist_files():
            assert re.search(r"^Version: (\S+)$", metadata, re.M).group(1) == project, name


# ---- the manylinux tag -----------------------------------------------------------

# The newest symbol version each policy allows (PEP 600, as auditwheel checks).
POLICIES = {
    "manylinux_2_17": {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)},
    "manylinux_2_28": {"GLIBC": (2, 28), "GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)},
}


def _needed_versions(path):
    """Symbol versions the file needs, read by binutils' objdump -T; {} for a
    file without a dynamic section (linked statically)."""
    done = subprocess.run(["objdump", "-T", path], capture_output=True, text=True)
    if done.returncode != 0:
        assert "not a dynamic object" in done.stderr, done.stderr
        dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
        assert "no dynamic section" in dynamic, dynamic
        return {}
    needed = {}
    for lib, version in re.findall(r"\((GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+)\)", done.stdout):
        v = tuple(int(n) for n in version.split("."))
        needed[lib] = max(needed.get(lib, ()), v)
    return needed


@needs_dist
def test_the_linux_wheel_is_tagged_with_the_lowest_manylinux_its_files_allow(tmp_path):
    with zipfile.ZipFile(wheel_path(LINUX)) as z:
        tag = re.search(r"^Tag: py3-none-(\S+)$", z.read("kinetra-%s.dist-info/WHEEL" % kinetra.__version__).decode(), re.M).group(1)
        elves = [n for n in z.namelist() if z.read(n)[:4] == b"\x7fELF"]
        z.extractall(tmp_path, elves)
    assert sorted(elves) == ["kinetra/_native/kinetra-sim", "kinetra/_native/libKinetra.so.1"]
    needed = {}
    for name in elves:
        for lib, v in _needed_versions(str(tmp_path / name)).items():
            needed[lib] = max(needed.get(lib, ()), v)
    assert needed.get("GLIBC"), "libKinetra.so.1 needs glibc symbols: objdump was read"
    fitting = [p for p, allowed in POLICIES.items() if all(v <= allowed[lib] for lib, v in needed.items())]
    assert fitting, "no manylinux policy allows %s" % needed
    assert tag == fitting[0] + "_x86_64", needed
    assert tag == LINUX, "the wheel's manylinux tag changed: %s" % needed


# ---- the sdist on a user's machine -----------------------------------------------

def _venv(tmp_path):
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(tmp_path / "venv")], check=True)
    return str(tmp_path / "venv" / "bin" / "python")


def _install_sdist(python, env):
    sdist = os.path.join(DIST, "kinetra-%s.tar.gz" % kinetra.__version__)
    return subprocess.run(
        [python, "-m", "pip", "install", "--no-index", "--no-build-isolation", "--no-cache-dir", sdist],
        capture_output=True, text=True, env=env, cwd=os.path.dirname(python), timeout=300,
    )


def _clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KINETRA_")}
    env.pop("PWD", None)
    env.update(extra)
    return env


@needs_dist
@pytest.mark.skipif(DEBS is None, reason="KINETRA_DEB_DIR not set: no .debs to install the sdist against")
def test_the_sdist_installs_and_runs_against_the_library_of_the_deb(tmp_path, kinetra_sim):
    (deb,) = [f for f in os.listdir(DEBS) if re.match(r"^libkinetra1_%s_.*\.deb$" % re.escape(kinetra.__version__), f)]
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", os.path.join(DEBS, deb), str(root)], check=True)
    (library,) = [str(p) for p in root.rglob("libKinetra.so.1")]
    python = _venv(tmp_path)
    done = _install_sdist(python, _clean_env(KINETRA_LIBRARY=library))
    assert done.returncode == 0, done.stdout + done.stderr
    script = (
        "import kinetra, sys\n"
        "with kinetra.Platform(sys.argv[1]) as p:\n"
        "    p.move_x(77)\n"
        "    print(p.library, kinetra.__version__)\n"
        "import os; print(os.path.isdir(os.path.join(os.path.dirname(kinetra.__file__), '_native')))\n"
    )
    run = subprocess.run([python, "-c", script, kinetra_sim.port], capture_output=True, text=True,
                         env=_clean_env(KINETRA_LIBRARY=library), cwd=str(tmp_path), timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [library, kinetra.__version__, "False"]
    assert kinetra_sim.wait_for_frames(1)[-1].axes["X"].target == 77


def _system_has_the_library():
    try:
        ctypes.CDLL("libKinetra.so.1")
        return True
    except OSError:
        return False


@needs_dist
@pytest.mark.parametrize("named", [True, False], ids=["named-but-missing", "none-on-the-machine"])
def test_the_sdist_without_a_library_says_what_it_needs(tmp_path, named):
    if not named and _system_has_the_library():
        pytest.skip("this machine has libKinetra.so.1 installed")
    python = _venv(tmp_path)
    missing = str(tmp_path / "nowhere" / "libKinetra.so.1")
    done = _install_sdist(python, _clean_env(KINETRA_LIBRARY=missing) if named else _clean_env())
    out = done.stdout + done.stderr
    assert done.returncode != 0, out
    assert "kinetra needs the native Kinetra library" in out, out
    for advice in ("libkinetra1 .deb", "KINETRA_LIBRARY", "KINETRA_BUILD_DIR", missing if named else "libKinetra.so.1"):
        assert advice in out, (advice, out)
