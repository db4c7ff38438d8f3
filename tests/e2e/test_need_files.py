# scripts/need_files.cmd, the first step of the workflows' Windows jobs, run here by Wine's 64-bit cmd: silent
# and status 0 when the files that another job made are all there, and one line for each that is missing.
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "need_files.cmd"


@pytest.fixture
def need(wine, windows_path):
    """need(PATHS...): (status, what it printed) of need_files.cmd on these paths, through the 64-bit cmd."""
    def call(*paths):
        outcome = wine(64, "cmd", "/c", windows_path(SCRIPT), *paths, loader=64).result()
        assert outcome.status is not None, outcome.limit_message
        return outcome.status, outcome.output.replace("\r\n", "\n")
    return call


@pytest.fixture
def made(tmp_path):
    """Files as the Linux job's artifact holds them: the exe and, in a folder with a space, the checker."""
    (tmp_path / "quorbit" / "tools dir").mkdir(parents=True)
    (tmp_path / "quorbit" / "Quorbit.exe").write_bytes(b"MZ")
    (tmp_path / "quorbit" / "tools dir" / "quorbit_check.exe").write_bytes(b"MZ")
    return tmp_path / "quorbit"


def test_all_there_is_silent(need, made, windows_path):
    assert need(windows_path(made / "Quorbit.exe"),
                windows_path(made / "tools dir" / "quorbit_check.exe")) == (0, "")


def test_each_missing_file_is_named_on_a_line_of_its_own(need, made, windows_path):
    missing = [windows_path(made / "missing" / "Quorbit.exe"), windows_path(made / "tools dir" / "other.exe")]
    status, printed = need(missing[0], windows_path(made / "Quorbit.exe"), missing[1])
    assert status == 1
    assert printed == "".join(f"::error::{path} is missing: the job that makes it did not (see that job's log); "
                              "nothing here can be checked\n" for path in missing)


def test_nothing_named_is_a_wrong_command_line(need):
    status, printed = need()
    assert status == 2 and "usage: need_files.cmd" in printed
