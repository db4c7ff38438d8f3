# scripts/released_exe.py, as the release workflow runs it on hosted Windows and before it publishes: the
# Quorbit.exe of the run's release taken out of its zip only when the release agrees with itself, and a
# release published only when the exe tested on each Windows is the one in its zip.
import hashlib
import shutil
import sys
import zipfile

import pytest

import released_exe


# One call of released_exe.py, of the test's limit.
RUN_SHARE = 1 / 4


@pytest.fixture
def run(bounded):
    """run(ARGUMENTS...): released_exe.py with them, to its end: .status, .output (its standard output)."""
    def call(*arguments):
        outcome = bounded([sys.executable, released_exe.__file__, *map(str, arguments)], RUN_SHARE,
                          separate_errors=True)
        assert outcome.status is not None, outcome.limit_message
        return outcome
    return call


@pytest.fixture
def dist(release, tmp_path):
    """A copy of the run's release, to take the exe from or to break."""
    copy = tmp_path / "dist"
    shutil.copytree(release, copy)
    return copy


def zip_of(folder):
    return next(folder.glob("Quorbit-*-win32.zip"))


def digest(data):
    return hashlib.sha256(data).hexdigest()


def test_the_released_exe_is_taken_and_recorded(dist, tmp_path, run):
    result = run("take", dist, tmp_path / "tested", "--record", tmp_path / "records" / "windows-2022.sha256")
    assert result.status == 0, result.output
    exe = (dist / "Quorbit.exe").read_bytes()
    with zipfile.ZipFile(zip_of(dist)) as archive:
        assert (tmp_path / "tested" / "Quorbit.exe").read_bytes() == archive.read("Quorbit.exe") == exe
    assert (tmp_path / "records" / "windows-2022.sha256").read_text() == f"{digest(exe)}  Quorbit.exe\n"
    assert digest(exe) in result.output


def test_what_each_windows_tested_is_what_is_released(dist, tmp_path, run):
    records = []
    for name in ("windows-2022", "windows-2025"):
        records.append(tmp_path / f"{name}.sha256")
        assert run("take", dist, tmp_path / name, "--record", records[-1]).status == 0
    result = run("same", dist, *records)
    assert result.status == 0, result.output
    assert "2 tested exes" in result.output


def rewrite_zip(folder, change):
    """The zip written again with its Quorbit.exe as change(data) makes it, and SHA256SUMS made to agree."""
    path = zip_of(folder)
    with zipfile.ZipFile(path) as archive:
        entries = [(info, archive.read(info)) for info in archive.infolist()]
    with zipfile.ZipFile(path, "w") as archive:
        for info, data in entries:
            archive.writestr(info, change(data) if info.filename == "Quorbit.exe" else data)
    resum(folder, exe_data=change((folder / "Quorbit.exe").read_bytes()))


def resum(folder, exe_data=None):
    exe = exe_data if exe_data is not None else (folder / "Quorbit.exe").read_bytes()
    (folder / "SHA256SUMS").write_text(f"{digest(exe)}  Quorbit.exe\n"
                                       f"{digest(zip_of(folder).read_bytes())}  {zip_of(folder).name}\n")


def other_exe_in_zip(folder):
    rewrite_zip(folder, lambda data: data + b"x")


def stale_exe_sum(folder):
    (folder / "SHA256SUMS").write_text((folder / "SHA256SUMS").read_text()
                                       .replace(digest((folder / "Quorbit.exe").read_bytes()), "0" * 64))


def stale_zip_sum(folder):
    (folder / "SHA256SUMS").write_text((folder / "SHA256SUMS").read_text()
                                       .replace(digest(zip_of(folder).read_bytes()), "f" * 64))


def no_exe_in_zip(folder):
    path = zip_of(folder)
    with zipfile.ZipFile(path) as archive:
        entries = [(info, archive.read(info)) for info in archive.infolist() if info.filename != "Quorbit.exe"]
    with zipfile.ZipFile(path, "w") as archive:
        for info, data in entries:
            archive.writestr(info, data)
    resum(folder)


def two_zips(folder):
    shutil.copy(zip_of(folder), folder / "Quorbit-9.99-win32.zip")


def no_zip(folder):
    zip_of(folder).unlink()


# (what the failure must say, how the copy of the release is broken)
FAULTS = [
    pytest.param("is not the Quorbit.exe in", other_exe_in_zip, id="zip-holds-another-exe"),
    pytest.param("Quorbit.exe in Quorbit-", stale_exe_sum, id="exe-sum-stale"),
    pytest.param("-win32.zip: SHA-256", stale_zip_sum, id="zip-sum-stale"),
    pytest.param("holds no Quorbit.exe", no_exe_in_zip, id="no-exe-in-zip"),
    pytest.param("found 2", two_zips, id="two-zips"),
    pytest.param("found 0", no_zip, id="no-zip"),
]


@pytest.mark.parametrize("words, fault", FAULTS)
def test_a_release_that_disagrees_with_itself_gives_no_exe(dist, tmp_path, words, fault, run):
    fault(dist)
    result = run("take", dist, tmp_path / "tested", "--record", tmp_path / "tested.sha256")
    assert result.status == 1, result.output
    assert any(line.startswith("FAIL: ") and words in line for line in result.output.splitlines()), result.output
    assert not (tmp_path / "tested" / "Quorbit.exe").exists()
    assert not (tmp_path / "tested.sha256").exists()


def test_an_exe_tested_that_is_not_the_released_one_stops_the_release(dist, tmp_path, run):
    good, other = tmp_path / "windows-2022.sha256", tmp_path / "windows-2025.sha256"
    assert run("take", dist, tmp_path / "a", "--record", good).status == 0
    other.write_text(f"{digest(b'another build')}  Quorbit.exe\n")
    result = run("same", dist, good, other, tmp_path / "missing.sha256")
    assert result.status == 1
    failures = [line for line in result.output.splitlines() if line.startswith("FAIL: ")]
    assert len(failures) == 2, result.output
    assert str(other) in failures[0] and digest(b"another build") in failures[0]
    assert str(tmp_path / "missing.sha256") in failures[1]


@pytest.mark.parametrize("arguments", [[], ["take"], ["take", "a"], ["take", "a", "b", "--record"], ["same", "a"],
                                       ["copy", "a", "b"]])
def test_a_wrong_command_line(arguments, run):
    assert run(*arguments).status == 2
