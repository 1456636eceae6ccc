"""Builds the kinetra wheel around an already built native library.

The package is pure Python; the wheel carries a copy of the native library
and of the simulator, taken from a CMake build folder:

  KINETRA_BUILD_DIR   the build folder (e.g. build/release, build/windows);
                      by default build/release of the repository, looked for
                      beside this file (../../build/release) and under the
                      current directory (./build/release).

A folder holding libKinetra.so.1 and tools/kinetra-sim gives a
py3-none-linux_x86_64 wheel; one holding bin/Kinetra.dll (and, when it was
built, bin/kinetra-sim.exe) gives py3-none-win_amd64. The platform tag
comes from the bundled files themselves: win_amd64 or win32 from the DLL's
header; on Linux the lowest manylinux tag whose glibc and libstdc++ allow
every symbol version the bundled ELF files require (kinetra-sim is bundled
as the build's static copy, tools/static/kinetra-sim, when there is one).

Without a build folder (an sdist installed by pip on a user's machine) the
wheel bundles nothing and is tagged py3-none-any: it uses the library the
machine has, which must then be there at build time too: KINETRA_LIBRARY
naming it, or libKinetra.so.1 from the libkinetra1 .deb (Kinetra.dll on
PATH on Windows) found by the system loader.

The version is the project's, project(VERSION) in ../../CMakeLists.txt; an
sdist carries it in its PKG-INFO.
"""

import ctypes
import os
import re
import shutil
import struct
import sys
from typing import Dict, List, NamedTuple, Optional, Tuple

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

try:  # setuptools 70.1 and later carry bdist_wheel themselves
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))


class NativeFiles(NamedTuple):
    build_dir: str
    platform: str
    files: List[Tuple[str, str]]  # (source path, name inside kinetra/_native/)


def _build_dir_candidates() -> List[Tuple[str, str]]:
    env = os.environ.get("KINETRA_BUILD_DIR")
    if env:
        return [("KINETRA_BUILD_DIR", env)]
    found = [("beside setup.py", os.path.join(HERE, "..", "..", "build", "release"))]
    # `python -m build` makes the wheel from an unpacked sdist in a temporary
    # folder; the shell's PWD still names where the command was run.
    for where, top in (("current directory", os.getcwd()), ("PWD", os.environ.get("PWD"))):
        if top:
            found.append((where, os.path.join(top, "build", "release")))
    return found


def _first(build_dir: str, names: List[str]) -> Optional[str]:
    for name in names:
        path = os.path.join(build_dir, *name.split("/"))
        if os.path.isfile(path):
            return path
    return None


def _platform_of(path: str) -> str:
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:4] == b"\x7fELF":
        machine = struct.unpack_from("<H", head, 18)[0]
        if head[4] == 2 and machine == 0x3E:
            return "x86_64"
        if head[4] == 2 and machine == 0xB7:
            return "aarch64"
        raise SystemExit("%s: ELF for machine 0x%X, class %d: no wheel tag known" % (path, machine, head[4]))
    if head[:2] == b"MZ":
        pe = struct.unpack_from("<I", head, 0x3C)[0]
        if head[pe:pe + 4] == b"PE\0\0":
            machine = struct.unpack_from("<H", head, pe + 4)[0]
            tags = {0x8664: "win_amd64", 0x14C: "win32", 0xAA64: "win_arm64"}
            if machine in tags:
                return tags[machine]
            raise SystemExit("%s: PE for machine 0x%X: no wheel tag known" % (path, machine))
    raise SystemExit("%s is neither an ELF nor a PE file" % path)


# The manylinux policies (PEP 600; the figures auditwheel checks): the
# newest symbol version each allows from glibc, libstdc++ and libgcc_s.
MANYLINUX: List[Tuple[str, Dict[str, Tuple[int, ...]]]] = [
    ("manylinux_2_17", {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}),
    ("manylinux_2_28", {"GLIBC": (2, 28), "GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)}),
    ("manylinux_2_34", {"GLIBC": (2, 34), "GLIBCXX": (3, 4, 29), "CXXABI": (1, 3, 13), "GCC": (7, 0, 0)}),
]


def _elf_version_needs(path: str) -> List[str]:
    """The symbol versions an ELF file requires (its .gnu.version_r), e.g.
    "GLIBC_2.14"; [] for a static executable."""
    with open(path, "rb") as f:
        data = f.read()
    if data[4] != 2 or data[5] != 1:
        raise SystemExit("%s: only little-endian 64-bit ELF files are bundled" % path)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    needs = []
    for _, sh_type, _, _, offset, _, link, count, _, _ in sections:
        if sh_type != 0x6FFFFFFE:  # SHT_GNU_verneed
            continue
        strings = sections[link][4]
        entry = offset
        for _ in range(count):
            _, aux_count, _, aux, next_entry = struct.unpack_from("<HHIII", data, entry)
            at = entry + aux
            for _ in range(aux_count):
                _, _, _, name, next_aux = struct.unpack_from("<IHHII", data, at)
                end = data.index(b"\0", strings + name)
                needs.append(data[strings + name:end].decode("ascii"))
                at += next_aux
            entry += next_entry
    return needs


def manylinux_tag(paths: List[str], arch: str) -> str:
    """The lowest manylinux tag that allows every version the files need."""
    needed: Dict[str, Tuple[int, ...]] = {}
    for path in paths:
        for need in _elf_version_needs(path):
            m = re.match(r"^([A-Z]+)_([0-9.]+)$", need)
            if m and m.group(1) in MANYLINUX[0][1]:
                version = tuple(int(n) for n in m.group(2).split("."))
                needed[m.group(1)] = max(needed.get(m.group(1), ()), version)
    for tag, allowed in MANYLINUX:
        if all(version <= allowed[lib] for lib, version in needed.items()):
            return "%s_%s" % (tag, arch)
    return "linux_%s" % arch  # newer than any policy known here: only the truth


_native: Optional[NativeFiles] = None


def native_files() -> NativeFiles:
    """The native files to bundle, from the first build folder that has them."""
    global _native
    if _native is not None:
        return _native
    looked = []
    for where, build_dir in _build_dir_candidates():
        build_dir = os.path.abspath(build_dir)
        so = _first(build_dir, ["libKinetra.so.1"])
        dll = _first(build_dir, ["bin/Kinetra.dll", "Kinetra.dll", "bin/Release/Kinetra.dll"])
        if so and dll:
            raise SystemExit("%s holds both libKinetra.so.1 and Kinetra.dll" % build_dir)
        if so:
            sim = _first(build_dir, ["tools/static/kinetra-sim", "tools/kinetra-sim"])
            if sim is None:
                raise SystemExit(
                    "%s has libKinetra.so.1 but no kinetra-sim: build it (cmake --build "
                    "--preset release --target Kinetra kinetra-sim-static)" % build_dir
                )
            files = [(so, "libKinetra.so.1"), (sim, "kinetra-sim")]
            tag = manylinux_tag([so, sim], _platform_of(so))
            _native = NativeFiles(build_dir, tag, files)
            return _native
        if dll:
            files = [(dll, "Kinetra.dll")]
            sim = _first(build_dir, ["bin/kinetra-sim.exe", "tools/kinetra-sim.exe"])
            if sim:
                files.append((sim, "kinetra-sim.exe"))
            _native = NativeFiles(build_dir, _platform_of(dll), files)
            return _native
        looked.append("  %s: %s" % (where, build_dir))
    if os.environ.get("KINETRA_BUILD_DIR"):
        raise SystemExit("KINETRA_BUILD_DIR=%s holds no built Kinetra library" % os.environ["KINETRA_BUILD_DIR"])
    _native = NativeFiles("", "any", [])
    _machines_library(looked)
    return _native


def _machines_library(looked: List[str]) -> None:
    """Checks that the library a wheel without native files will use is there."""
    named = os.environ.get("KINETRA_LIBRARY")
    names = [named] if named else (["Kinetra.dll"] if sys.platform == "win32" else ["libKinetra.so.1"])
    reasons = []
    for name in names:
        try:
            lib = ctypes.CDLL(name)
            lib.axis_init  # a Kinetra library, not just any file of that name
            print("no build folder: the package will use the Kinetra library %s at run time" % name)
            return
        except (OSError, AttributeError) as e:
            reasons.append("  %s: %s" % (name, e))
    raise SystemExit(
        "kinetra needs the native Kinetra library, and none was found.\n"
        "Build folders looked in:\n%s\nLibrary tried:\n%s\n"
        "Do one of these, then install again:\n"
        "  - install the libkinetra1 .deb (apt install ./libkinetra1_<version>_amd64.deb);\n"
        "  - set KINETRA_LIBRARY to the path of libKinetra.so.1 (Kinetra.dll on Windows),\n"
        "    and keep it set when the package runs;\n"
        "  - build the library (cmake --preset release && cmake --build --preset release)\n"
        "    and set KINETRA_BUILD_DIR to the build folder to bundle it."
        % ("\n".join(looked), "\n".join(reasons))
    )


def project_version() -> str:
    """project(VERSION) of the repository's CMakeLists.txt, or the version an
    sdist was made with (its PKG-INFO)."""
    pkg_info = os.path.join(HERE, "PKG-INFO")
    if os.path.isfile(pkg_info):
        with open(pkg_info, encoding="utf-8") as f:
            m = re.search(r"^Version: (\S+)$", f.read(), re.M)
        if m:
            return m.group(1)
    cmake = os.path.join(HERE, "..", "..", "CMakeLists.txt")
    if os.path.isfile(cmake):
        with open(cmake, encoding="utf-8") as f:
            m = re.search(r"project\(\s*Kinetra\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", f.read())
        if m is None:
            raise SystemExit("%s: no project(Kinetra VERSION x.y.z)" % cmake)
        return m.group(1)
    raise SystemExit("no version: neither ../../CMakeLists.txt nor PKG-INFO beside setup.py")


class BinaryDistribution(Distribution):
    """Native files inside: the wheel goes to platlib and carries a platform tag."""

    def has_ext_modules(self) -> bool:
        return bool(native_files().files)


class build_py_with_native(build_py):
    def run(self) -> None:
        super().run()
        native = native_files()
        target = os.path.join(self.build_lib, "kinetra", "_native")
        shutil.rmtree(target, ignore_errors=True)  # nothing left from another build folder
        if not native.files:
            return
        os.makedirs(target)
        for source, name in native.files:
            # copyfile follows the .so.1 link to the file itself; copymode
            # keeps kinetra-sim executable inside the wheel.
            shutil.copyfile(source, os.path.join(target, name))
            shutil.copymode(source, os.path.join(target, name))
        print("bundled from %s: %s" % (native.build_dir, ", ".join(n for _, n in native.files)))


class bdist_wheel_py3_none(bdist_wheel):
    """Tagged py3-none-PLATFORM: any Python 3 (no extension module, no ABI),
    one platform (the bundled library's)."""

    def get_tag(self) -> Tuple[str, str, str]:
        detected = native_files().platform
        if detected == "any":
            return ("py3", "none", "any")
        if self.plat_name_supplied:
            wanted = self.plat_name.replace("-", "_").replace(".", "_")
            if wanted != detected:
                raise SystemExit("--plat-name %s, but the library is built for %s" % (wanted, detected))
        return ("py3", "none", detected)


setup(
    version=project_version(),
    distclass=BinaryDistribution,
    cmdclass={"build_py": build_py_with_native, "bdist_wheel": bdist_wheel_py3_none},
)
