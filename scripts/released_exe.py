#!/usr/bin/env python3
"""The Quorbit.exe that a release ships, taken out of its zip, and proof that what was tested is what ships.

Usage: released_exe.py take DIST OUT [--record FILE]
           Quorbit.exe out of DIST's zip into OUT/Quorbit.exe, once it is the same file as DIST/Quorbit.exe
           and has the SHA-256 that DIST/SHA256SUMS gives it, as the zip has its own; prints that SHA-256.
           --record FILE writes it there too, in sha256sum's form, for a later `same`.
       released_exe.py same DIST RECORD...
           every RECORD (written by take --record where the exe was tested) names the SHA-256 of the
           Quorbit.exe in DIST's zip.
Status 0 when all holds, 1 with a line for each fault, 2 for a wrong command line. Only the standard
library: the release workflow runs it on hosted Windows, whose Python has nothing more.
"""

import hashlib
import pathlib
import re
import sys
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


def take(dist, out, record):
    exe, faults = released(dist)
    if exe is None or faults:
        return faults
    out.mkdir(parents=True, exist_ok=True)
    (out / EXE).write_bytes(exe)
    line = f"{sha256(exe)}  {EXE}\n"
    if record is not None:
        record.parent.mkdir(parents=True, exist_ok=True)
        record.write_text(line)
    print(f"{out / EXE}: the released {EXE}, SHA-256 {sha256(exe)}")
    return []


def same(dist, records):
    exe, faults = released(dist)
    if exe is None:
        return faults
    for record in records:
        try:
            tested = record.read_text().split()
        except OSError as error:
            faults.append(f"{record}: {error.strerror}")
            continue
        if tested[:2] != [sha256(exe), EXE]:
            faults.append(f"{record}: tested {' '.join(tested[:2]) or 'nothing'}, but the release ships "
                          f"{EXE} with SHA-256 {sha256(exe)}")
    if not faults:
        print(f"{len(records)} tested exes, each the released {EXE} (SHA-256 {sha256(exe)})")
    return faults


def main(arguments):
    if len(arguments) >= 3 and arguments[0] == "take":
        record = None
        if len(arguments) == 5 and arguments[3] == "--record":
            record = pathlib.Path(arguments[4])
        elif len(arguments) != 3:
            print(__doc__)
            return 2
        faults = take(pathlib.Path(arguments[1]), pathlib.Path(arguments[2]), record)
    elif len(arguments) >= 3 and arguments[0] == "same":
        faults = same(pathlib.Path(arguments[1]), [pathlib.Path(path) for path in arguments[2:]])
    else:
        print(__doc__)
        return 2
    for fault in faults:
        print(f"FAIL: {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
