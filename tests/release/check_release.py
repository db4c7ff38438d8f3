#!/usr/bin/env python3
# Reads a release folder as an administrator gets it and checks what scripts/package.sh promises.
"""Usage: check_release.py DIST              check the release in DIST; status 1 and FAIL lines on any fault
       check_release.py --self-test DIST  also break copies of it one fault at a time, each must be caught

DIST holds exactly Quorbit.exe, Quorbit-<version>-win32.zip, BUILDINFO and SHA256SUMS. The zip holds
Quorbit.exe (the same bytes), README.txt and LICENSE, in that order, with fixed dates and nothing from
the building machine. The version is read from each built artefact (the zip's name, BUILDINFO, the
exe's version resource and its help title) and all must agree."""

import hashlib
import io
import os
import re
import shutil
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_pe  # noqa: E402

ENTRIES = ["Quorbit.exe", "README.txt", "LICENSE"]
FIXED_DATE = (1980, 1, 1, 0, 0, 0)
DOS_ARCHIVE = 0x20  # the only attribute an entry carries
ZIP_NAME = re.compile(r"^Quorbit-(\d+\.\d+)-win32\.zip$")
# The help's title line as it stands in the exe: eleven spaces, the name and "v<version>".
HELP_TITLE = re.compile(rb" {11}Quorbit v(\d+\.\d+) ")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_text(name, data, failures, needles):
    """README.txt and LICENSE: plain ASCII that Notepad on XP shows well: CR LF line ends, short lines."""
    if any(b > 0x7E or (b < 0x20 and b not in (0x0D, 0x0A)) for b in data):
        failures.append("%s: bytes other than printable ASCII and line ends" % name)
    if data.replace(b"\r\n", b"").find(b"\n") >= 0 or data.replace(b"\r\n", b"").find(b"\r") >= 0:
        failures.append("%s: a line end other than CR LF" % name)
    if not data.endswith(b"\r\n"):
        failures.append("%s: no line end after the last line" % name)
    longest = max((len(line) for line in data.split(b"\r\n")), default=0)
    if longest > 79:
        failures.append("%s: a line of %d characters, more than 79" % (name, longest))
    text = data.decode("latin-1")
    for needle in needles:
        if needle not in text:
            failures.append("%s: does not say %r" % (name, needle))


def check(dist):
    """Returns (failures, facts) for the release in the folder dist."""
    failures, facts = [], []
    names = sorted(os.listdir(dist))
    zips = [n for n in names if ZIP_NAME.match(n)]
    want = sorted(["Quorbit.exe", "BUILDINFO", "SHA256SUMS"] + zips[:1])
    if len(zips) != 1 or names != want:
        failures.append("the release holds %s, want Quorbit.exe, Quorbit-<version>-win32.zip, BUILDINFO, SHA256SUMS"
                        % names)
        if len(zips) != 1:
            return failures, facts
    zip_name = zips[0]
    exe = read(os.path.join(dist, "Quorbit.exe"))
    archive_bytes = read(os.path.join(dist, zip_name))

    # SHA256SUMS covers the exe and the zip, and matches them.
    sums = {}
    for line in read(os.path.join(dist, "SHA256SUMS")).decode("latin-1").splitlines():
        digest, _, name = line.partition("  ")
        sums[name] = digest
    for name, data in (("Quorbit.exe", exe), (zip_name, archive_bytes)):
        if sums.get(name) != hashlib.sha256(data).hexdigest():
            failures.append("SHA256SUMS: %s is %s, the file's SHA-256 is %s"
                            % (name, sums.get(name, "missing"), hashlib.sha256(data).hexdigest()))
    if sorted(sums) != sorted(["Quorbit.exe", zip_name]):
        failures.append("SHA256SUMS names %s, want the exe and the zip" % sorted(sums))

    # The zip: entries, order, dates, no trace of the building machine.
    try:
        archive = zipfile.ZipFile(io.BytesIO(archive_bytes))
        infos = archive.infolist()
    except zipfile.BadZipFile as error:
        failures.append("%s is not a readable zip: %s" % (zip_name, error))
        return failures, facts
    if [i.filename for i in infos] != ENTRIES:
        failures.append("%s holds %s, want %s in that order" % (zip_name, [i.filename for i in infos], ENTRIES))
    for info in infos:
        if info.date_time != FIXED_DATE:
            failures.append("%s: %s is dated %s, want the fixed date %s" % (zip_name, info.filename, info.date_time,
                                                                            FIXED_DATE))
        if info.extra or info.create_system != 0 or info.external_attr != DOS_ARCHIVE:
            failures.append("%s: %s carries extra fields, a Unix origin or file modes from the building machine"
                            % (zip_name, info.filename))
        if info.comment:
            failures.append("%s: %s has a comment" % (zip_name, info.filename))
    if archive.comment:
        failures.append("%s has a comment" % zip_name)
    entries = {i.filename: archive.read(i) for i in infos}
    if entries.get("Quorbit.exe") != exe:
        failures.append("%s: its Quorbit.exe is not the Quorbit.exe of the release" % zip_name)

    # The version, read from each artefact.
    versions = {"zip name": ZIP_NAME.match(zip_name).group(1)}
    buildinfo = read(os.path.join(dist, "BUILDINFO")).decode("latin-1")
    match = re.match(r"Quorbit (\S+) for 32-bit Windows", buildinfo)
    versions["BUILDINFO"] = match.group(1) if match else None
    versions["version resource"] = check_pe.resource_version(exe)
    match = HELP_TITLE.search(exe)
    versions["help title"] = match.group(1).decode() if match else None
    facts.append("versions: %s" % ", ".join("%s %s" % item for item in versions.items()))
    if len(set(versions.values())) != 1 or None in versions.values():
        failures.append("the version differs between artefacts: %s" % versions)
    version = versions["zip name"]

    pe_failures, _ = check_pe.check(exe, version)
    failures.extend("Quorbit.exe: " + f for f in pe_failures)
    for line in ("source commit: ", "unsigned Quorbit.exe: SHA-256 ", "compiler: ", "binutils: ", "CMake: "):
        if line not in buildinfo:
            failures.append("BUILDINFO: no %r line" % line.strip())
    signed = check_pe.Image(exe).directories[check_pe.DIR_SECURITY] != (0, 0)
    unsigned_sha = re.search(r"unsigned Quorbit.exe: SHA-256 ([0-9a-f]{64})", buildinfo)
    if not signed and (not unsigned_sha or unsigned_sha.group(1) != hashlib.sha256(exe).hexdigest()):
        failures.append("BUILDINFO: the unsigned exe's SHA-256 is not that of the (unsigned) Quorbit.exe")
    if signed != ("Quorbit.exe is signed" in buildinfo):
        failures.append("BUILDINFO says the exe is %ssigned, and it is %s" % ("" if not signed else "not ",
                                                                             "signed" if signed else "not"))

    check_text("README.txt", entries.get("README.txt", b""), failures,
               ["Quorbit %s" % version, "IF ERRORLEVEL 1 GOTO win_32", "remove-signature", "SHA256SUMS", "BUILDINFO",
                "administrator rights", "Windows on ARM", "PATH"])
    check_text("LICENSE", entries.get("LICENSE", b""), failures, ["MIT License", "The Quorbit developers"])
    facts.append("zip: %s, %d bytes, entries %s" % (zip_name, len(archive_bytes), [i.filename for i in infos]))
    return failures, facts


# --- Self-test: each fault is put into a copy of a good release, and the check must name it ---------

def rewrite_zip(path, change):
    """Writes the zip at path again with change(info, data) -> (info, data) applied to each entry."""
    with zipfile.ZipFile(path) as archive:
        entries = [(info, archive.read(info)) for info in archive.infolist()]
    with zipfile.ZipFile(path, "w") as archive:
        for info, data in entries:
            info, data = change(info, data)
            archive.writestr(info, data)


def resum(dist):
    names = sorted(n for n in os.listdir(dist) if n.endswith(".zip")) + ["Quorbit.exe"]
    with open(os.path.join(dist, "SHA256SUMS"), "w") as f:
        for name in sorted(names, key=lambda n: n != "Quorbit.exe"):
            f.write("%s  %s\n" % (hashlib.sha256(read(os.path.join(dist, name))).hexdigest(), name))


def faults(dist):
    zip_name = next(n for n in os.listdir(dist) if ZIP_NAME.match(n))

    def in_zip(change):
        def apply(copy):
            rewrite_zip(os.path.join(copy, zip_name), change)
            resum(copy)
        return apply

    def dated(info, data):
        info.date_time = (2026, 12, 13, 12, 0, 0)
        return info, data

    def unix_modes(info, data):
        info.create_system, info.external_attr = 3, 0o100644 << 16
        return info, data

    def lf_readme(info, data):
        return info, data.replace(b"\r\n", b"\n") if info.filename == "README.txt" else data

    def other_exe(info, data):
        return info, data + b"x" if info.filename == "Quorbit.exe" else data

    def renamed(copy):
        os.rename(os.path.join(copy, zip_name), os.path.join(copy, zip_name.replace("-win32", "-1-win32")))

    def version_in_name(copy):
        os.rename(os.path.join(copy, zip_name), os.path.join(copy, "Quorbit-9.99-win32.zip"))
        resum(copy)

    def buildinfo_version(copy):
        path = os.path.join(copy, "BUILDINFO")
        text = read(path).replace(b"Quorbit ", b"Quorbit 9.99 was ", 1)
        with open(path, "wb") as f:
            f.write(text)

    def stale_sum(copy):
        with open(os.path.join(copy, "Quorbit.exe"), "ab") as f:
            f.write(b"x")

    def extra_file(copy):
        shutil.copy(os.path.join(copy, "BUILDINFO"), os.path.join(copy, "notes.txt"))

    yield "dated", "a zip entry with the build's date", in_zip(dated)
    yield "Unix origin", "zip entries with Unix file modes", in_zip(unix_modes)
    yield "line end other than CR LF", "README.txt with LF line ends", in_zip(lf_readme)
    yield "not the Quorbit.exe of the release", "another exe in the zip", in_zip(other_exe)
    yield "the release holds", "a zip not named Quorbit-<version>-win32.zip", renamed
    yield "version differs", "9.99 in the zip's name", version_in_name
    yield "version differs", "9.99 in BUILDINFO", buildinfo_version
    yield "SHA256SUMS", "an exe that SHA256SUMS does not describe", stale_sum
    yield "the release holds", "a file too many", extra_file


def self_test(dist):
    results = []
    for expected, description, apply in faults(dist):
        with tempfile.TemporaryDirectory() as scratch:
            copy = os.path.join(scratch, "dist")
            shutil.copytree(dist, copy)
            apply(copy)
            failures, _ = check(copy)
        results.append((expected, description, failures))
    return check_pe.tally(results)


def main(arguments):
    run_self_test = arguments[:1] == ["--self-test"]
    if run_self_test:
        arguments = arguments[1:]
    if len(arguments) != 1:
        print(__doc__)
        return 2
    failures, facts = check(arguments[0])
    if not check_pe.report(arguments[0], failures, facts):
        return 1
    if run_self_test and not self_test(arguments[0]):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
