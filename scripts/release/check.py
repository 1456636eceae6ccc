#!/usr/bin/env python3
"""Checks a release folder: exactly the files of scripts/release/manifest.txt,
every artifact carrying the project's version inside it (not only in its
name), and SHA256SUMS listing every other file with a checksum that verifies.

    check.py FOLDER              prints each problem; exit status 1 if any
    check.py --self-test FOLDER  damages copies of FOLDER in the ways a bad
                                 release would be wrong and expects check.py
                                 to report each one
"""

import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MANIFEST = os.path.join(TOP, "scripts", "release", "manifest.txt")


def project_version():
    with open(os.path.join(TOP, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(\s*Kinetra\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def condition_holds(condition):
    kind, _, name = condition.partition(" ")
    if kind == "preset":
        for path in [os.path.join(TOP, "CMakePresets.json")] + glob.glob(os.path.join(TOP, "cmake", "presets", "*.json")):
            with open(path, encoding="utf-8") as f:
                if any(p.get("name") == name for p in json.load(f).get("configurePresets", [])):
                    return True
        return False
    if kind == "dotnet-symbols":
        with open(os.path.join(TOP, "bindings", "dotnet", "src", "Kinetra.Net", "Kinetra.Net.csproj"), encoding="utf-8") as f:
            text = f.read()
        return bool(re.search(r"<IncludeSymbols>\s*true\s*</IncludeSymbols>", text, re.I))
    raise SystemExit("%s: unknown condition %r" % (MANIFEST, condition))


def expected_files(version):
    names = []
    with open(MANIFEST, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, _, condition = line.partition("  if ")
            if not condition or condition_holds(condition.strip()):
                names.append(name.strip().replace("{version}", version))
    return sorted(names)


# ---- the version inside each kind of artifact ------------------------------------

def _utf16(text):
    return text.encode("utf-16-le")


def _pe_versions_ok(data, version):
    """A Windows module's VERSIONINFO, when it has one, names the version."""
    if _utf16("ProductVersion") not in data:
        return True
    return _utf16(version) in data


def versions_in_zip(path, version):
    stem = os.path.basename(path)[: -len(".zip")]
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        wrong = [n for n in names if not n.startswith(stem + "/")]
        if wrong:
            yield "%s: entries outside %s/: %s" % (path, stem, wrong[:3])
        modules = [n for n in names if n.lower().endswith((".dll", ".exe"))]
        if not modules:
            yield "%s: no Windows module inside" % path
        for n in modules:
            if not _pe_versions_ok(z.read(n), version):
                yield "%s: %s has a VERSIONINFO without %s" % (path, n, version)


def versions_in_deb(path, version):
    done = subprocess.run(["dpkg-deb", "-f", path, "Version"], capture_output=True, text=True)
    if done.returncode != 0 or done.stdout.strip() != version:
        yield "%s: control Version %r, not %s %s" % (path, done.stdout.strip(), version, done.stderr.strip())


def versions_in_tarball(path, version):
    stem = os.path.basename(path)[: -len(".tar.gz")]
    with tarfile.open(path) as t:
        names = t.getnames()
    if not all(n == stem or n.startswith(stem + "/") for n in names):
        yield "%s: entries outside %s/" % (path, stem)
    if not any(n.endswith("/libKinetra.so.%s" % version) for n in names):
        yield "%s: no libKinetra.so.%s inside" % (path, version)


def _metadata_version(text):
    m = re.search(r"^Version: (\S+)$", text, re.M)
    return m.group(1) if m else None


def versions_in_wheel(path, version):
    with zipfile.ZipFile(path) as z:
        metas = [n for n in z.namelist() if n.endswith(".dist-info/METADATA")]
        if metas != ["kinetra-%s.dist-info/METADATA" % version]:
            yield "%s: dist-info %s, not kinetra-%s" % (path, metas, version)
            return
        found = _metadata_version(z.read(metas[0]).decode())
        if found != version:
            yield "%s: METADATA Version %s, not %s" % (path, found, version)
        for n in z.namelist():
            if n.lower().endswith((".dll", ".exe")) and not _pe_versions_ok(z.read(n), version):
                yield "%s: %s has a VERSIONINFO without %s" % (path, n, version)


def versions_in_sdist(path, version):
    with tarfile.open(path) as t:
        try:
            member = t.extractfile("kinetra-%s/PKG-INFO" % version)
        except KeyError:
            member = None
        if member is None:
            yield "%s: no kinetra-%s/PKG-INFO" % (path, version)
            return
        found = _metadata_version(member.read().decode())
    if found != version:
        yield "%s: PKG-INFO Version %s, not %s" % (path, found, version)


def versions_in_nuget(path, version):
    with zipfile.ZipFile(path) as z:
        specs = [n for n in z.namelist() if n.endswith(".nuspec") and "/" not in n]
        if len(specs) != 1:
            yield "%s: %d .nuspec files" % (path, len(specs))
            return
        found = re.search(r"<version>([^<]*)</version>", z.read(specs[0]).decode("utf-8-sig"))
    if found is None or found.group(1) != version:
        yield "%s: .nuspec version %s, not %s" % (path, found and found.group(1), version)


KINDS = [
    (r"^Kinetra-.*\.zip$", versions_in_zip),
    (r"\.deb$", versions_in_deb),
    (r"^Kinetra-.*-Linux\.tar\.gz$", versions_in_tarball),
    (r"\.whl$", versions_in_wheel),
    (r"^kinetra-[^-]*\.tar\.gz$", versions_in_sdist),
    (r"\.s?nupkg$", versions_in_nuget),
]


def checksum_problems(folder):
    sums = os.path.join(folder, "SHA256SUMS")
    if not os.path.isfile(sums):
        return ["no SHA256SUMS"]
    problems = []
    listed = {}
    with open(sums, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([0-9a-f]{64}) [ *](\S+)$", line.rstrip("\n"))
            if m is None:
                problems.append("SHA256SUMS: line not in sha256sum's form: %r" % line)
                continue
            listed[m.group(2)] = m.group(1)
    others = sorted(n for n in os.listdir(folder) if n != "SHA256SUMS")
    if sorted(listed) != others:
        problems.append("SHA256SUMS lists %s, the folder holds %s" % (sorted(listed), others))
    for name, digest in listed.items():
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != digest:
                    problems.append("SHA256SUMS: %s does not verify" % name)
    return problems


def problems(folder, version):
    found = []
    present = sorted(os.listdir(folder))
    expected = expected_files(version)
    missing = sorted(set(expected) - set(present))
    extra = sorted(set(present) - set(expected))
    found += ["missing: %s" % name for name in missing]
    found += ["not in the manifest: %s" % name for name in extra]
    for name in present:
        if name == "SHA256SUMS":
            continue
        if version not in name:
            found.append("%s: the name lacks the version %s" % (name, version))
        checks = [check for pattern, check in KINDS if re.search(pattern, name)]
        if not checks:
            found.append("%s: no check knows this kind of file" % name)
        for check in checks[:1]:
            try:
                found += list(check(os.path.join(folder, name), version))
            except Exception as e:  # a damaged archive is a problem to report
                found.append("%s: unreadable: %s" % (name, e))
    found += checksum_problems(folder)
    return found


# ---- self-test: a damaged release must be reported --------------------------------

def _rezip_with(path, member_pattern, old, new):
    with zipfile.ZipFile(path) as z:
        entries = [(i, z.read(i.filename)) for i in z.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for info, data in entries:
            if re.search(member_pattern, info.filename):
                data = data.replace(old.encode(), new.encode())
            z.writestr(info, data)


def _resum(folder):
    lines = []
    for name in sorted(os.listdir(folder)):
        if name != "SHA256SUMS":
            with open(os.path.join(folder, name), "rb") as f:
                lines.append("%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), name))
    with open(os.path.join(folder, "SHA256SUMS"), "w", encoding="utf-8") as f:
        f.writelines(lines)


def self_test(folder, version):
    linux_wheel = "kinetra-%s-py3-none-manylinux_2_17_x86_64.whl" % version
    nupkg = "Kinetra.Net.%s.nupkg" % version

    def flip_a_byte(d):
        path = os.path.join(d, "libkinetra1_%s_amd64.deb" % version)
        with open(path, "r+b") as f:
            f.seek(-1, 2)
            last = f.read(1)
            f.seek(-1, 2)
            f.write(bytes([last[0] ^ 1]))

    def wheel_of_another_version(d):
        _rezip_with(os.path.join(d, linux_wheel), r"METADATA$", "Version: " + version, "Version: 0.9.9")
        _resum(d)

    def nupkg_of_another_version(d):
        _rezip_with(os.path.join(d, nupkg), r"\.nuspec$", "<version>%s<" % version, "<version>0.9.9<")
        _resum(d)

    def a_file_missing(d):
        os.remove(os.path.join(d, "kinetra-%s.tar.gz" % version))
        _resum(d)

    def a_stray_file(d):
        shutil.copy(os.path.join(d, linux_wheel), os.path.join(d, linux_wheel.replace("manylinux_2_17", "linux")))
        _resum(d)

    def a_file_unlisted(d):
        with open(os.path.join(d, "SHA256SUMS"), encoding="utf-8") as f:
            lines = f.readlines()
        with open(os.path.join(d, "SHA256SUMS"), "w", encoding="utf-8") as f:
            f.writelines(lines[1:])

    damages = [
        (flip_a_byte, "does not verify"),
        (wheel_of_another_version, "METADATA Version 0.9.9"),
        (nupkg_of_another_version, ".nuspec version 0.9.9"),
        (a_file_missing, "missing: kinetra-%s.tar.gz" % version),
        (a_stray_file, "not in the manifest"),
        (a_file_unlisted, "SHA256SUMS lists"),
    ]
    failures = 0
    for damage, expected in damages:
        with tempfile.TemporaryDirectory() as scratch:
            copy = os.path.join(scratch, "release")
            shutil.copytree(folder, copy)
            damage(copy)
            reported = problems(copy, version)
            if not any(expected in p for p in reported):
                failures += 1
                print("self-test: %s not reported (expected %r; got %s)" % (damage.__name__, expected, reported))
            else:
                print("self-test: %s reported" % damage.__name__)
    return failures


def main(argv):
    selftest = argv[:1] == ["--self-test"]
    if selftest:
        argv = argv[1:]
    if len(argv) != 1:
        raise SystemExit(__doc__)
    folder, version = argv[0], project_version()
    if selftest:
        return 1 if self_test(folder, version) else 0
    found = problems(folder, version)
    for p in found:
        print("release check: " + p)
    if not found:
        print("release check: %d files of version %s, as the manifest lists; checksums verify"
              % (len(os.listdir(folder)), version))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
