#!/usr/bin/python3
"""Checks which native Kinetra libraries a consumer's build put where, and which Kinetra.Net.dll.

Usage: check_output.py NAME OUTDIR NUPKG TFM [RELPATH=ARCH ...]
  every Kinetra.dll / libKinetra.so under OUTDIR must be listed, as x86, x64 (by the PE
  header's machine type) or linux-x64 (ELF), and every listed one must be there; OUTDIR's
  Kinetra.Net.dll must be the package's lib/TFM/Kinetra.Net.dll, byte for byte (TFM "none":
  a project without the package, which must have no Kinetra.Net.dll).
Prints one line for the suite's table; exits 1 on any difference.
"""
import hashlib
import os
import sys
import zipfile

NATIVE_NAMES = ("Kinetra.dll", "libKinetra.so")


def arch_of(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:4] == b"\x7fELF":
        return "linux-x64" if data[18:20] == b"\x3e\x00" else "elf-other"
    if data[:2] != b"MZ":
        return "not-a-binary"
    pe = int.from_bytes(data[0x3C:0x40], "little")
    if data[pe:pe + 4] != b"PE\0\0":
        return "not-PE"
    machine = int.from_bytes(data[pe + 4:pe + 6], "little")
    return {0x14C: "x86", 0x8664: "x64"}.get(machine, "machine-0x%X" % machine)


def main():
    name, outdir, nupkg, tfm = sys.argv[1:5]
    expected = dict(arg.split("=", 1) for arg in sys.argv[5:])
    found = {}
    for folder, _, files in os.walk(outdir):
        for f in files:
            if f in NATIVE_NAMES:
                path = os.path.join(folder, f)
                found[os.path.relpath(path, outdir)] = arch_of(path)
    problems = []
    for rel in sorted(set(found) | set(expected)):
        if rel not in found:
            problems.append("%s missing" % rel)
        elif rel not in expected:
            problems.append("%s (%s) not expected" % (rel, found[rel]))
        elif found[rel] != expected[rel]:
            problems.append("%s is %s, expected %s" % (rel, found[rel], expected[rel]))
    managed = os.path.join(outdir, "Kinetra.Net.dll")
    if tfm == "none":
        if os.path.exists(managed):
            problems.append("a Kinetra.Net.dll it should not have")
    else:
        with zipfile.ZipFile(nupkg) as z:
            want = hashlib.sha256(z.read("lib/%s/Kinetra.Net.dll" % tfm)).hexdigest()
    if tfm == "none":
        pass
    elif not os.path.exists(managed):
        problems.append("no Kinetra.Net.dll")
    elif hashlib.sha256(open(managed, "rb").read()).hexdigest() != want:
        problems.append("Kinetra.Net.dll is not the package's lib/%s one" % tfm)
    listing = ", ".join("%s (%s)" % (rel, found[rel]) for rel in sorted(found)) or "none"
    print("| %s | %s | %s | %s |" % (name, "lib/" + tfm if tfm != "none" else "none", listing, "; ".join(problems) or "as expected"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
