#!/usr/bin/env python3
"""The Quorbit.exe that a release ships, taken out of its zip, and proof that what was tested is what ships.

Usage: released_exe.py take DIST OUT
           Quorbit.exe out of DIST's zip into OUT/Quorbit.exe, once it is the same file as DIST/Quorbit.exe
           and has the SHA-256 that DIST/SHA256SUMS gives it, as the zip has its own; prints that SHA-256.
       released_exe.py matrix
           prints the release workflow's Windows jobs as a step output, matrix=JSON: each runner that checks a
           release, the answer that is right there (expect) and the name of the record it writes (record).
       released_exe.py same DIST FOLDER
           FOLDER holds the record of each of those runners under its name: the JUnit file of a
           quorbit_check.exe run on Windows, not under Wine, with every group of checks run and every check
           passed, with the runner's --expect, that names as the SHA-256 of the Quorbit.exe it ran (its
           property exe_sha256, hashed by the checker as it copied the exe) that of the Quorbit.exe in DIST's
           zip; and no two records are the same file.
       released_exe.py ran RECORD
           prints the SHA-256 of the Quorbit.exe that RECORD says its checker ran, in sha256sum's form,
           whether that check passed or not, on Windows or under Wine.
Status 0 when all holds, 1 with a line for each fault, 2 for a wrong command line. Only the standard
library: the release workflow runs it on hosted Windows, whose Python has nothing more.
"""

import collections
import hashlib
import json
import pathlib
import re
import sys
import types
import xml.etree.ElementTree
import zipfile

EXE = "Quorbit.exe"
ZIP_NAME = re.compile(r"^Quorbit-[0-9]+\.[0-9]+-win32\.zip$")

# The hosted runners that check a release before it is published, each with the answer that is right there: the
# one list from which the workflow's Windows jobs are made (matrix) and the publishing step requires a record each.
RUNNERS = {"windows-2022": "64", "windows-2025": "64"}
# The checker's groups of checks (check_groups in tests/wine_tools/check_core.h): a record counts only with all.
GROUPS = ("cli", "batch", "launch", "console", "pty")
# The host as the checker names Windows (RtlGetVersion's numbers); under Wine it names Wine first.
WINDOWS_HOST = re.compile(r"Windows [0-9]+\.[0-9]+ build [0-9]+")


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


def record_name(runner):
    return f"quorbit-check-{runner}.xml"


def matrix():
    entries = [{"os": runner, "expect": expect, "record": record_name(runner)} for runner, expect in RUNNERS.items()]
    print("matrix=" + json.dumps({"include": entries}, separators=(",", ":")))
    return []


def read_record(path):
    """(the checker's record at PATH, the faults found on the way): .properties, the suite's own, by name;
    .verdicts, each testcase's id and group with "passed", "failed" or "skipped", as its own elements say; .counts, the
    suite's tests, failures, errors and skipped as it states them. None when it is no such record."""
    try:
        root = xml.etree.ElementTree.parse(path).getroot()
    except (OSError, xml.etree.ElementTree.ParseError) as error:
        return None, [f"{path}: no JUnit file of quorbit_check.exe ({error})"]
    suites = root.findall("testsuite") if root.tag == "testsuites" else []
    if len(suites) != 1 or suites[0].get("name") != "quorbit_check":
        return None, [f"{path}: no JUnit file of quorbit_check.exe (want one testsuite quorbit_check, found "
                      f"{', '.join(suite.get('name') or '?' for suite in suites) or 'none'})"]
    suite = suites[0]
    # The suite's own, never a testcase's: a check may name a property as it likes.
    properties = {}
    for element in suite.findall("properties/property"):
        name = element.get("name")
        if name in properties:
            return None, [f"{path}: its suite names the property {name} twice"]
        properties[name] = element.get("value") or ""
    verdicts = []
    for case in suite.findall("testcase"):
        ended = {child.tag for child in case} & {"failure", "error", "skipped"}
        group = (case.get("classname") or "").partition("quorbit_check.")[2]
        verdicts.append((case.get("name"), group,
                         "failed" if ended & {"failure", "error"} else "skipped" if ended else "passed"))
    try:
        counts = {key: int(suite.get(key, "0")) for key in ("tests", "failures", "errors", "skipped")}
    except ValueError:
        return None, [f"{path}: its suite's counts are not numbers"]
    return types.SimpleNamespace(properties=properties, verdicts=verdicts, counts=counts), []


def record_of(path):
    """(the SHA-256 of the exe that the checker's JUnit file at PATH says it ran, the record, the faults found)."""
    record, faults = read_record(path)
    if record is None:
        return None, None, faults
    digest = record.properties.get("exe_sha256", "")
    if not re.fullmatch(r"[0-9a-f]{64}", digest):
        return None, record, [f"{path}: names no SHA-256 of the Quorbit.exe it ran (exe_sha256 {digest!r})"]
    return digest, record, []


def windows_proof(path, runner, record):
    """What keeps the record of a check that ran the released exe from counting as the runner's proof on
    Windows."""
    properties = record.properties
    faults = []
    if properties.get("expect") != RUNNERS[runner]:
        faults.append(f"{path}: the checker ran with --expect {properties.get('expect')!r}, but on {runner} "
                      f"the right answer is {RUNNERS[runner]}")
    ran = properties.get("groups", "").split()
    reported = {group for _, group, _ in record.verdicts}
    missing = [group for group in GROUPS if group not in ran or group not in reported]
    if missing:
        faults.append(f"{path}: not every group of checks ran: {' '.join(missing)} missing (ran "
                      f"{' '.join(ran) or 'none'}; checks reported from {' '.join(sorted(reported)) or 'none'})")
    ids = [name for name, _, _ in record.verdicts]
    twice = sorted(name for name, times in collections.Counter(ids).items() if times > 1)
    if twice:
        faults.append(f"{path}: reports a check more than once: {' '.join(twice)}")
    tally = {kind: [name for name, _, verdict in record.verdicts if verdict == kind]
             for kind in ("passed", "failed", "skipped")}
    stated = record.counts
    if (stated["tests"], stated["failures"] + stated["errors"], stated["skipped"]) != \
            (len(ids), len(tally["failed"]), len(tally["skipped"])):
        faults.append(f"{path}: its counts ({stated['tests']} checks, {stated['failures']} failed, {stated['errors']} "
                      f"errors, {stated['skipped']} skipped) are not those of its checks")
    # On the release's runners every check can show what it looks for: a skipped one proves nothing.
    if tally["failed"] or tally["skipped"] or not tally["passed"]:
        named = (tally["failed"] + tally["skipped"])[:5]
        faults.append(f"{path}: the check did not pass ({len(ids)} checks, {len(tally['failed'])} failed, "
                      f"{len(tally['skipped'])} skipped{': ' + ' '.join(named) if named else ''}"
                      f"{' ...' if len(tally['failed']) + len(tally['skipped']) > len(named) else ''})")
    return faults


def same(dist, folder):
    exe, faults = released(dist)
    if exe is None:
        return faults
    hosts = []
    seen = {}
    for runner in RUNNERS:
        path = folder / record_name(runner)
        try:
            data = path.read_bytes()
        except OSError as error:
            faults.append(f"{path}: no JUnit file of quorbit_check.exe ({error.strerror}: the record of {runner})")
            continue
        if data in seen:
            faults.append(f"{path}: the same record as {seen[data]}: one run counts once")
            continue
        seen[data] = path
        tested, record, found = record_of(path)
        if record is None:
            faults += found
            continue
        # The checker writes wine empty on Windows, and names Wine in its host line too.
        host = record.properties.get("host", "")
        wine = record.properties.get("wine", "")
        if wine or not WINDOWS_HOST.fullmatch(host):
            made = f"under Wine {wine} (host {host!r}), not on Windows" if wine else \
                f"on {host!r}, which names no Windows version"
            faults.append(f"{path}: made {made}: only a check on Windows can publish a release")
            continue
        faults += found
        if tested is not None and tested != sha256(exe):
            faults.append(f"{path}: quorbit_check.exe ran a Quorbit.exe with SHA-256 {tested}, but the release "
                          f"ships {EXE} with SHA-256 {sha256(exe)}")
        faults += windows_proof(path, runner, record)
        hosts.append(f"{runner}: {host}")
    if not faults:
        print(f"{len(RUNNERS)} checker records, each of a check on Windows that ran every group and passed every "
              f"check of the released {EXE} (SHA-256 {sha256(exe)}): {'; '.join(hosts)}")
    return faults


def ran(record):
    """Whether the check passed or not: what it ran is what the record is for here."""
    tested, _, faults = record_of(record)
    if tested is None:
        return faults
    print(f"{tested}  {EXE}")
    return []


def main(arguments):
    if len(arguments) == 3 and arguments[0] == "take":
        faults = take(pathlib.Path(arguments[1]), pathlib.Path(arguments[2]))
    elif arguments == ["matrix"]:
        faults = matrix()
    elif len(arguments) == 3 and arguments[0] == "same":
        faults = same(pathlib.Path(arguments[1]), pathlib.Path(arguments[2]))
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
