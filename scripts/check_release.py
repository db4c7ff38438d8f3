#!/usr/bin/env python3
# Reads a release folder as an administrator gets it and checks what scripts/package.sh promises.
"""Usage: check_release.py DIST
Checks the release in the folder DIST; prints what it found, a FAIL line for each fault, and ends with
status 1 on any.

DIST holds exactly Quorbit.exe, Quorbit-<version>-win32.zip, BUILDINFO and SHA256SUMS. The zip holds
Quorbit.exe (the same bytes), README.txt and LICENSE, in that order, with fixed dates and nothing from
the building machine. The version is read from each built artefact (the zip's name, BUILDINFO, the
exe's version resource and its help title) and all must agree."""

import hashlib
import io
import os
import re
import sys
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
    try:
        signed = check_pe.is_signed(exe)
    except check_pe.pefile.PEFormatError:
        signed = False  # the exe's own check has said why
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


def main(arguments):
    if len(arguments) != 1:
        print(__doc__)
        return 2
    failures, facts = check(arguments[0])
    return 0 if check_pe.report(arguments[0], failures, facts) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
