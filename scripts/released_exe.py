#!/usr/bin/env python3
"""The Quorbit.exe that a release ships, taken out of its zip, and proof that what was tested is what ships.

Usage: released_exe.py take DIST OUT
           Quorbit.exe out of DIST's zip into OUT/Quorbit.exe, once it is the same file as DIST/Quorbit.exe
           and has the SHA-256 that DIST/SHA256SUMS gives it, as the zip has its own; prints that SHA-256.
       released_exe.py same DIST RECORD...
           every RECORD, the JUnit file of a quorbit_check.exe run that passed, names as the SHA-256 of the
           Quorbit.exe it ran (its property exe_sha256, hashed by the checker as it copied the exe) that of
           the Quorbit.exe in DIST's zip.
       released_exe.py ran RECORD
           prints the SHA-256 of the Quorbit.exe that RECORD says its checker ran, in sha256sum's form,
           whether that check passed or not.
Status 0 when all holds, 1 with a line for each fault, 2 for a wrong command line. Only the standard
library: the release workflow runs it on hosted Windows, whose Python has nothing more.
"""

import hashlib
import pathlib
import re
import sys
import xml.etree.ElementTree
import zipfile

EXE = "Quorbit.exe"
ZIP_NAME = re.compile(r"^Quorbit-[0-9]+\.[0-9]+-win32\.zip$")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def sums(dist):
    """SHA256SUMS as {name: sha256}."""
    listed = {}
    for line in (dist / "SHA256SUMS").read_text().splitlines():
        digest, _, name = line.partition("  ")
        listed[name.strip()] = digest.strip().lower()
    return listed


def released(dist):
    """(the bytes of Quorbit.exe in DIST's zip, the faults found on the way there)."""
    faults = []
    zips = [path for path in dist.iterdir() if ZIP_NAME.match(path.name)] if dist.is_dir() else []
    if len(zips) != 1:
        return None, [f"{dist}: want exactly one Quorbit-<version>-win32.zip, found {len(zips)}"]
    try:
        listed = sums(dist)
    except OSError as error:
        return None, [f"{dist / 'SHA256SUMS'}: {error.strerror}"]
    zip_bytes = zips[0].read_bytes()
    if listed.get(zips[0].name) != sha256(zip_bytes):
        faults.append(f"{zips[0].name}: SHA-256 {sha256(zip_bytes)}, SHA256SUMS says {listed.get(zips[0].name)}")
    with zipfile.ZipFile(zips[0]) as archive:
        if EXE not in archive.namelist():
            return None, faults + [f"{zips[0].name} holds no {EXE}"]
        exe = archive.read(EXE)
    if listed.get(EXE) != sha256(exe):
        faults.append(f"{EXE} in {zips[0].name}: SHA-256 {sha256(exe)}, SHA256SUMS says {listed.get(EXE)}")
    loose = dist / EXE
    if not loose.is_file() or loose.read_bytes() != exe:
        faults.append(f"{loose} is not the {EXE} in {zips[0].name}")
    return exe, faults


def take(dist, out):
    exe, faults = released(dist)
    if exe is None or faults:
        return faults
    out.mkdir(parents=True, exist_ok=True)
    (out / EXE).write_bytes(exe)
    print(f"{out / EXE}: the released {EXE}, SHA-256 {sha256(exe)}")
    return []


def record_of(path):
    """(the SHA-256 of the exe that the checker's JUnit file at PATH says it ran, the faults found on the way)."""
    try:
        suite = xml.etree.ElementTree.parse(path).getroot().find("testsuite")
    except (OSError, xml.etree.ElementTree.ParseError) as error:
        return None, [f"{path}: no JUnit file of quorbit_check.exe ({error})"]
    if suite is None or suite.get("name") != "quorbit_check":
        return None, [f"{path}: no JUnit file of quorbit_check.exe (no testsuite quorbit_check)"]
    properties = {p.get("name"): p.get("value") for p in suite.iter("property")}
    digest = properties.get("exe_sha256") or ""
    if not re.fullmatch(r"[0-9a-f]{64}", digest):
        return None, [f"{path}: names no SHA-256 of the Quorbit.exe it ran (exe_sha256 {digest!r})"]
    counts = {key: int(suite.get(key, "0")) for key in ("tests", "failures", "skipped")}
    if counts["failures"] or counts["tests"] - counts["skipped"] == 0:
        return digest, [f"{path}: the check did not pass ({counts['tests']} checks, {counts['failures']} failed, "
                        f"{counts['skipped']} skipped)"]
    return digest, []


def same(dist, records):
    exe, faults = released(dist)
    if exe is None:
        return faults
    for record in records:
        tested, found = record_of(record)
        faults += found
        if tested is not None and tested != sha256(exe):
            faults.append(f"{record}: quorbit_check.exe ran a Quorbit.exe with SHA-256 {tested}, but the release "
                          f"ships {EXE} with SHA-256 {sha256(exe)}")
    if not faults:
        print(f"{len(records)} checker records, each of a passed check of the released {EXE} "
              f"(SHA-256 {sha256(exe)})")
    return faults


def ran(record):
    """Whether the check passed or not: what it ran is what the record is for here."""
    tested, faults = record_of(record)
    if tested is None:
        return faults
    print(f"{tested}  {EXE}")
    return []


def main(arguments):
    if len(arguments) == 3 and arguments[0] == "take":
        faults = take(pathlib.Path(arguments[1]), pathlib.Path(arguments[2]))
    elif len(arguments) >= 3 and arguments[0] == "same":
        faults = same(pathlib.Path(arguments[1]), [pathlib.Path(path) for path in arguments[2:]])
    elif len(arguments) == 2 and arguments[0] == "ran":
        faults = ran(pathlib.Path(arguments[1]))
    else:
        print(__doc__)
        return 2
    for fault in faults:
        print(f"FAIL: {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
