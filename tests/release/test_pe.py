# scripts/check_pe.py on the run's Quorbit.exe: it passes, signed or not, and each fault put into a copy
# of it (through pefile's fields and write(), or into the manifest's text) is named by the check.
import struct
import sys

import pefile
import pytest

import check_pe


@pytest.fixture(scope="module")
def exe(build):
    return (build / "Quorbit.exe").read_bytes()


def edited(data, change):
    """The exe with change(pe) applied to pefile's reading of it, written back."""
    pe = check_pe.load(data)
    change(pe)
    return bytes(pe.write())


def data_directory(pe, name):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_" + name]]


def imported(pe, name):
    return next(f for entry in pe.DIRECTORY_ENTRY_IMPORT for f in entry.imports if f.name == name)


def set_fields(structure, **fields):
    for field, value in fields.items():
        setattr(structure, field, value)


def set_string(pe, name, value):
    pe.FileInfo[0][0].StringTable[0].entries[name.encode()] = value.encode()


def signed_copy(data, kind=check_pe.WIN_CERT_TYPE_PKCS_SIGNED_DATA):
    """The exe with a certificate table of one well-formed (if meaningless) entry, of the type given."""
    padded = len(data) + (-len(data) % 8)
    entry = struct.pack("<IHH", 8 + 40, check_pe.WIN_CERT_REVISION_2_0, kind) + bytes(40)
    body = edited(data, lambda pe: set_fields(data_directory(pe, "SECURITY"), VirtualAddress=padded, Size=len(entry)))
    return body + bytes(padded - len(body)) + entry


def grown_by(size):
    """The last section in the file larger by size bytes, and the file with them."""
    def grow(data):
        def change(pe):
            last = max(pe.sections, key=lambda s: s.PointerToRawData)
            last.SizeOfRawData += size
        return edited(data, change) + bytes(size)
    return grow


def other_version(version):
    """Another version of the same length: the last digit changed."""
    return version[:-1] + ("1" if version[-1] != "1" else "2")


def msvcrt_renamed(pe):
    msvcrt = next(entry for entry in pe.DIRECTORY_ENTRY_IMPORT if entry.dll == b"msvcrt.dll")
    pe.set_bytes_at_rva(msvcrt.struct.Name, b"msvcr7.dll")


def fixed_version(version):
    numbers = check_pe.version_numbers(other_version(version))
    return lambda pe: set_fields(pe.VS_FIXEDFILEINFO[0], FileVersionMS=numbers[0] << 16 | numbers[1])


# (words the check must say, how the copy is broken: a function of the exe's bytes and its version)
PE_FAULTS = [
    pytest.param("machine", lambda d, v: edited(d, lambda pe: set_fields(pe.FILE_HEADER, Machine=0x8664)),
                 id="x86-64-machine"),
    pytest.param("subsystem", lambda d, v: edited(d, lambda pe: set_fields(pe.OPTIONAL_HEADER, Subsystem=2)),
                 id="gui-subsystem"),
    pytest.param("subsystem version", lambda d, v: edited(d, lambda pe: set_fields(
        pe.OPTIONAL_HEADER, MajorSubsystemVersion=6, MinorSubsystemVersion=0)), id="subsystem-version-6.0"),
    pytest.param("imports", lambda d, v: edited(d, msvcrt_renamed), id="msvcr7.dll-for-msvcrt.dll"),
    pytest.param("IsWow64Process", lambda d, v: edited(d, lambda pe: set_fields(
        imported(pe, b"GetCurrentProcess"), name=b"IsWow64Process\0")), id="IsWow64Process-imported"),
    pytest.param("imports from KERNEL32.dll", lambda d, v: edited(d, lambda pe: set_fields(
        imported(pe, b"Sleep"), name=b"Beep\0")), id="Beep-for-Sleep"),
    # One of the tool's own calls gone, its place taken by a name that the start-up may import.
    pytest.param("['SetConsoleCtrlHandler'] of the tool's own missing", lambda d, v: edited(d, lambda pe: set_fields(
        imported(pe, b"SetConsoleCtrlHandler"), name=b"GetLastError\0")), id="tool-call-gone"),
    pytest.param("delay-load", lambda d, v: edited(d, lambda pe: set_fields(
        data_directory(pe, "DELAY_IMPORT"), VirtualAddress=0x1000, Size=32)), id="delay-load-directory"),
    pytest.param("timestamp", lambda d, v: edited(d, lambda pe: set_fields(pe.FILE_HEADER, TimeDateStamp=0x5F5E1000)),
                 id="link-timestamp"),
    # A fault that only pefile sees: the TLS directory points at no data. Its warning must fail the check.
    pytest.param("pefile: Invalid TLS", lambda d, v: edited(d, lambda pe: set_fields(
        data_directory(pe, "TLS"), VirtualAddress=0xF0000)), id="pefile-warning"),
    pytest.param("after the last section", lambda d, v: d + b"hidden", id="bytes-after-unsigned"),
    pytest.param("after the certificate table", lambda d, v: signed_copy(d) + b"hidden", id="bytes-after-signature"),
    pytest.param("not an Authenticode signature", lambda d, v: signed_copy(d, kind=1), id="certificate-of-other-type"),
    pytest.param("size", lambda d, v: grown_by(check_pe.MAX_SIZE)(d), id="50-KiB"),
    pytest.param("FileVersion", lambda d, v: edited(d, lambda pe: set_string(pe, "FileVersion", other_version(v))),
                 id="FileVersion-string"),
    pytest.param("OriginalFilename", lambda d, v: edited(d, lambda pe: set_string(pe, "OriginalFilename",
                                                                                  "Quorbix.exe")),
                 id="OriginalFilename-Quorbix.exe"),
    pytest.param("file or product version", lambda d, v: edited(d, fixed_version(v)), id="fixed-file-version"),
]

TRUST = '<trustInfo xmlns="%s">' % check_pe.ASM_V3
COMMON_CONTROLS = ('<dependency><dependentAssembly><assemblyIdentity type="win32" '
                   'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"/></dependentAssembly></dependency>')
# The manifest's faults change its length, so they go to the manifest check alone:
# (words the check must say, [(text in the manifest, its replacement)])
MANIFEST_FAULTS = [
    pytest.param("requireAdministrator", [('"asInvoker"', '"requireAdministrator"')], id="elevation"),
    pytest.param("highestAvailable", [('"asInvoker"', '"highestAvailable"')], id="elevation-when-available"),
    pytest.param("uiAccess", [('uiAccess="false"', 'uiAccess="true"')], id="uiAccess"),
    pytest.param("Windows Vista", [("e2011457-1546-43c5-a5fe-008deee3d3f0", "")], id="no-Vista-entry"),
    pytest.param("namespace declared twice", [
        (TRUST, '<ms_asmv3:trustInfo xmlns:ms_asmv3="%s" xmlns="%s">' % (check_pe.ASM_V3, check_pe.ASM_V3)),
        ("</trustInfo>", "</ms_asmv3:trustInfo>")], id="KB-921337-double-declaration"),
    pytest.param("XP refuses", [(TRUST, "<trustInfo>")], id="trustInfo-without-namespace"),
    pytest.param("not well-formed", [("</assembly>", "</assembly")], id="broken-XML"),
    pytest.param("dependency", [(TRUST, COMMON_CONTROLS + TRUST)], id="Common-Controls-6"),
    pytest.param("assemblyIdentity", "identity-version", id="identity-version"),
]


# One run of the checker as a command.
CHECK_SHARE = 1 / 4


def test_built_exe_passes(bounded, build):
    checked = bounded([sys.executable, check_pe.__file__, "--version-file", build / "version.txt",
                       build / "Quorbit.exe"], CHECK_SHARE, separate_errors=True)
    print(checked.output)
    assert checked.status == 0 and checked.output.endswith(": ok\n"), checked.output + checked.errors


def test_certificate_table_where_it_belongs_passes(exe, version):
    failures, facts = check_pe.check(signed_copy(exe), version)
    assert not failures
    assert any(fact.startswith("certificate table:") for fact in facts), facts


def test_a_start_up_import_that_a_newer_mingw_w64_drops_is_no_fault(exe, version):
    """Debian 13's mingw-w64 start-up imports fewer functions than Debian 12's: one of those gone (its place taken by
    another that the exe imports already) changes nothing."""
    assert not check_pe.check(exe, version)[0]
    failures, _ = check_pe.check(edited(exe, lambda pe: set_fields(imported(pe, b"_cexit"), name=b"abort\0")), version)
    assert not failures


@pytest.mark.parametrize("words, fault", PE_FAULTS)
def test_pe_fault_is_named(exe, version, words, fault):
    failures, _ = check_pe.check(fault(exe, version), version)
    assert any(words.lower() in failure.lower() for failure in failures), failures


@pytest.mark.parametrize("words, edits", MANIFEST_FAULTS)
def test_manifest_fault_is_named(exe, version, words, edits):
    found, _ = check_pe.resources(check_pe.load(exe))
    manifest = next(data for key, data in found.items() if key[0] == check_pe.RT_MANIFEST).decode("utf-8")
    if edits == "identity-version":
        edits = [('version="%d.%d.%d.%d"' % check_pe.version_numbers(version),
                  'version="%d.%d.%d.%d"' % check_pe.version_numbers(other_version(version)))]
    for old, new in edits:
        assert old in manifest, "the fault cannot be planted: %r is not in the manifest" % old
        manifest = manifest.replace(old, new)
    failures = []
    check_pe.check_manifest(manifest.encode("utf-8"), version, failures, [])
    assert any(words.lower() in failure.lower() for failure in failures), failures


def test_command_line_fails_with_fail_lines(bounded, build, tmp_path):
    broken = tmp_path / "Quorbit.exe"
    broken.write_bytes(edited((build / "Quorbit.exe").read_bytes(),
                              lambda pe: set_fields(pe.FILE_HEADER, TimeDateStamp=1)))
    checked = bounded([sys.executable, check_pe.__file__, "--version-file", build / "version.txt", broken],
                      CHECK_SHARE, separate_errors=True)
    assert checked.status == 1, checked.output + checked.errors
    assert "FAIL: COFF header timestamp 0x1, want 0" in checked.output.splitlines(), checked.output
