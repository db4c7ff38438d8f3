# quorbit_check.exe fails where it must: copies of the run's Quorbit.exe, each with one fault planted in its
# bytes (through pefile), go through the checker under Wine in the 64-bit prefix, where the right status is
# 0, and exactly the checks that the fault touches fail, by name. The copy that never ends goes through
# the whole check, which must still end within 60 s; it runs beside the others, as it only waits.
import os
import pathlib
import re
import struct
import subprocess
import xml.etree.ElementTree as ET

import pefile
import pytest

HERE = pathlib.Path(__file__).resolve().parent
DRIVER = HERE / "run_windows_check.sh"
SPACE = " \t\n\v\f\r"


def cli_cases():
    """The case table as quorbit_check.exe names and reads it: [(name, status field, output field)]."""
    cases = []
    for line in (HERE / "cli_cases.txt").read_bytes().decode("latin-1").split("\n"):
        if not line or line.startswith("#"):
            continue
        status, output, command = (line.split("|", 2) + ["", ""])[:3]
        command = command.strip(SPACE)
        cases.append(("cli: Quorbit.exe" + (" " + command if command else ""), status.strip(SPACE), output.strip(SPACE)))
    return cases


def only_once(data, pattern, what):
    """The offset of the one match of pattern in data; the planting fails loudly on none or several."""
    found = [m.start() for m in re.finditer(pattern, bytes(data), re.DOTALL)]
    if len(found) != 1:
        pytest.fail(f"{what}: {len(found)} matches of {pattern!r} in the exe, want exactly one; the fault "
                    "can no longer be planted as written here")
    return found[0]


def line_end(pe, data):
    """The verbose line's format ends in CR instead of LF."""
    at = only_once(data, rb" \xfe Windows version is %s bit\n\x00", "the verbose format")
    data[at + len(b" \xfe Windows version is %s bit")] = ord("\r")


def probe_name(pe, data):
    """The probe asks for a function that kernel32 does not have, so it answers 0: status 1, "32 bit"."""
    at = only_once(data, rb"IsWow64Process\x00", "the probe's function name")
    data[at + len("IsWow64Proces")] = ord("z")


def argument_limit(pe, data):
    """main's test of the argument count jumps over the "Too many parameters" branch whatever the count.

    The branch is the instruction that hands the message's address to the output call; right before it the
    count is compared with 10 or 11 (cmp r32, imm8) and a conditional jump skips the branch. That jump
    becomes unconditional."""
    message = only_once(data, rb"Too many parameters\x00", "the message")
    address = pe.OPTIONAL_HEADER.ImageBase + pe.get_rva_from_offset(message)
    at = only_once(data, rb"\x83[\xf8-\xff][\x0a\x0b][\x75\x7c\x7e].\xc7\x04\x24" + re.escape(struct.pack("<I", address)),
                   "main's argument limit (cmp r32, 10 or 11; jne/jl/jle over the message)")
    data[at + 3] = 0xEB


def never_ends(pe, data):
    """The entry point calls Sleep(INFINITE) through the import table, again and again, without using the CPU."""
    sleep = [f for entry in pe.DIRECTORY_ENTRY_IMPORT for f in entry.imports if f.name == b"Sleep"]
    if len(sleep) != 1:
        pytest.fail(f"{len(sleep)} imports of Sleep in the exe, want one for the planted wait")
    # push -1; call [Sleep's slot]; jmp back to the push.
    code = b"\x6a\xff\xff\x15" + struct.pack("<I", sleep[0].address) + b"\xeb\xf6"
    entry = pe.get_offset_from_rva(pe.OPTIONAL_HEADER.AddressOfEntryPoint)
    data[entry:entry + len(code)] = code
    # The slot's address is absolute: the copy must load at its preferred base, so no relocation.
    characteristics = pe.OPTIONAL_HEADER.get_field_absolute_offset("DllCharacteristics")
    value = struct.unpack_from("<H", data, characteristics)[0]
    struct.pack_into("<H", data, characteristics, value & ~pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE"])


def planted(exe, folder, fault):
    data = bytearray(exe.read_bytes())
    fault(pefile.PE(data=bytes(data)), data)
    copy = folder / fault.__name__ / "Quorbit.exe"
    copy.parent.mkdir(parents=True, exist_ok=True)
    copy.write_bytes(data)
    assert data != exe.read_bytes()
    return copy


class Check:
    """quorbit_check.exe through the Wine driver, in the background until result()."""

    def __init__(self, built, wine_prefix, folder, copy, *arguments):
        self.junit = folder / "junit.xml"
        self.log = folder / "driver.log"
        # Into a file, not a pipe, which a Wine service that the run started could keep open.
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                [str(DRIVER), str(built("windows-i686", "tests/wine_tools/quorbit_check.exe")), str(copy),
                 str(wine_prefix(64)), "64", str(self.junit), *arguments],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    def result(self):
        """(status, the driver's log, {check name: (verdict, message)}, seconds the check took)."""
        try:
            status = self.process.wait(200)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, 9)
            pytest.fail("the Wine driver of quorbit_check.exe did not end within 200 s")
        log = self.log.read_text(errors="replace")
        print(log)
        checks = {}
        if self.junit.is_file():
            for case in ET.parse(self.junit).getroot().iter("testcase"):
                outcome = case.find("failure")
                skipped = case.find("skipped")
                if outcome is not None:
                    checks[case.get("name")] = ("FAIL", outcome.get("message"))
                elif skipped is not None:
                    checks[case.get("name")] = ("skipped", skipped.get("message"))
                else:
                    checks[case.get("name")] = ("ok", "")
        # The checker's own time, from its start to its summary; the driver's adds Wine's start of it.
        took = re.search(r"; ([0-9]+) ms in all$", log, re.MULTILINE)
        return status, log, checks, int(took.group(1)) / 1000 if took else None


@pytest.fixture(scope="module")
def exe(built):
    return built("windows-i686", "Quorbit.exe")


@pytest.fixture(scope="module")
def never_ending(exe, built, wine_prefix, tmp_path_factory):
    """The copy that never ends, started at once: it mostly waits, so the other faults run beside it."""
    folder = tmp_path_factory.mktemp("never_ends")
    return Check(built, wine_prefix, folder, planted(exe, folder, never_ends))


# Beside the run's builds and the other copies, the healthy cases of a copy can take longer than the checker's
# own deadline and limit per run under Wine; only the copy that never ends is held to those.
LOADED_DEADLINE = ("--deadline", "120", "--run-limit", "30")

# fault: (which cases of the table it fails, and what the message of each must hold)
CLI_FAULTS = {
    line_end: (lambda status, output: "Windows version is" in output, "output "),
    probe_name: (lambda status, output: status == "P", "status 1, want 0"),
    argument_limit: (lambda status, output: status == "1", ""),
}


@pytest.mark.parametrize("fault", CLI_FAULTS, ids=[fault.__name__ for fault in CLI_FAULTS])
def test_a_planted_fault_fails_exactly_the_cases_it_touches(fault, exe, built, wine_prefix, never_ending, tmp_path):
    touches, message = CLI_FAULTS[fault]
    status, log, checks, _ = Check(built, wine_prefix, tmp_path, planted(exe, tmp_path, fault), "--only", "cli",
                                   *LOADED_DEADLINE).result()
    cases = cli_cases()
    assert status == 1, f"quorbit_check.exe passed {fault.__name__}'s copy"
    assert set(checks) == {name for name, _, _ in cases}, "the checker did not report every case of the table"
    caught = {name for name, verdict in checks.items() if verdict[0] == "FAIL"}
    want = {name for name, case_status, output in cases if touches(case_status, output)}
    assert want, f"no case of the table is meant to catch {fault.__name__}"
    assert caught == want, f"caught by {sorted(caught)}, want exactly {sorted(want)}"
    for name in caught:
        assert message in checks[name][1], f"{name}: {checks[name][1]!r} does not say {message!r}"
    print(f"{fault.__name__} is caught by: " + "; ".join(sorted(caught)))


def test_an_exe_that_never_ends_fails_every_check_within_60_s(never_ending):
    status, log, checks, seconds = never_ending.result()
    assert status == 1
    assert seconds is not None and seconds < 60, f"the whole check took {seconds} s, want less than 60"
    assert checks, "no JUnit results"
    passed = [name for name, verdict in checks.items() if verdict[0] == "ok"]
    assert not passed, f"passed with an exe that never ends: {passed}"
    failed = {name: message for name, (verdict, message) in checks.items() if verdict == "FAIL"}
    # Some runs were ended by their limit, and the deadline left the rest unreached.
    assert any("did not end within" in message for message in failed.values()), failed
    assert any(message.startswith("not reached") for message in failed.values()), failed
    assert re.search(r"^0 passed, [1-9][0-9]* failed, [0-9]+ skipped$", log, re.MULTILINE)
    print(f"never ends: {len(failed)} checks failed in {seconds} s")
