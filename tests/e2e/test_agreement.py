# Quorbit.exe, the ProgramFiles(x86) check and the PROCESSOR_ARCHITEW6432 check, run side by side by one batch
# file, must give the same answer as each other and as the prefix: 64 in the 64-bit prefix (from its 64-bit and
# its 32-bit cmd.exe), 32 in the 32-bit one. One test of the run per prefix (--bits).
import shutil

import pytest

# PROCESSOR_ARCHITEW6432 is set only in a 32-bit process on 64-bit Windows, so the batch-file idiom reads it
# together with PROCESSOR_ARCHITECTURE (AMD64 in a 64-bit cmd.exe).
AGREE_BAT = r"""@echo off
Quorbit.exe
echo quorbit_status=%ERRORLEVEL%
if defined ProgramFiles(x86) (echo programfiles_x86=64) else (echo programfiles_x86=32)
set arch=64
if /i "%PROCESSOR_ARCHITECTURE%"=="x86" if not defined PROCESSOR_ARCHITEW6432 set arch=32
echo architew6432=%arch%
echo cmd_architecture=%PROCESSOR_ARCHITECTURE%
"""

# Every cmd.exe of a prefix: (the prefix, the bitness of the cmd.exe, whose own Wine loader starts it, its path,
# the PROCESSOR_ARCHITECTURE it must see). 64-bit Windows has a 64-bit and a 32-bit one.
CMDS = [
    pytest.param(64, 64, r"C:\windows\system32\cmd.exe", "AMD64", id="64-bit-prefix-system32-cmd",
                 marks=pytest.mark.prefix(64)),
    pytest.param(64, 32, r"C:\windows\syswow64\cmd.exe", "x86", id="64-bit-prefix-syswow64-cmd",
                 marks=pytest.mark.prefix(64)),
    pytest.param(32, 32, r"C:\windows\system32\cmd.exe", "x86", id="32-bit-prefix-system32-cmd",
                 marks=pytest.mark.prefix(32)),
]


@pytest.fixture(scope="module")
def work(built, tmp_path_factory):
    folder = tmp_path_factory.mktemp("agreement")
    shutil.copy(built("windows-i686", "Quorbit.exe"), folder / "Quorbit.exe")
    (folder / "agree.bat").write_bytes(AGREE_BAT.replace("\n", "\r\n").encode())
    return folder


def values(output):
    """The key=value lines the batch printed, the first of each key."""
    found = {}
    for line in output.replace("\r", "").splitlines():
        key, equals, value = line.partition("=")
        if equals:
            found.setdefault(key, value)
    return found


@pytest.mark.parametrize("bits, cmd_bits, cmd, architecture", CMDS)
def test_all_three_agree_with_the_prefix(bits, cmd_bits, cmd, architecture, wine, work):
    run = wine(bits, cmd, "/c", "agree.bat", loader=cmd_bits, cwd=work, stderr=None).result()
    got = values(run.output)
    quorbit = {"0": "64", "1": "32"}.get(got.get("quorbit_status"), f"status:{got.get('quorbit_status', 'none')}")
    print(f"{'Windows':15} {'cmd.exe':28} {'Quorbit':8} {'ProgramFiles(x86)':18} PROCESSOR_ARCHITEW6432")
    print(f"{f'{bits}-bit prefix':15} {cmd:28} {quorbit:8} {got.get('programfiles_x86', '?'):18} "
          f"{got.get('architew6432', '?')}")
    assert run.status is not None, run.limit_message + "; it printed:\n" + run.output
    assert (quorbit, got.get("programfiles_x86"), got.get("architew6432"), got.get("cmd_architecture")) == \
        (str(bits), str(bits), str(bits), architecture), \
        f"want {bits} from all three, in a cmd.exe with PROCESSOR_ARCHITECTURE={architecture}; the batch printed:\n" \
        + run.output
