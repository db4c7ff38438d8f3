# scripts/released_exe.py, as the release workflow runs it on hosted Windows and before it publishes: the
# Quorbit.exe of the run's release taken out of its zip only when the release agrees with itself, and a
# release published only when the record of each Windows job's checker (its JUnit file, which names the
# SHA-256 of the exe it ran) names the exe in the zip. The records are the one that quorbit_check.exe wrote
# under Wine in this run (windows.64) on the run's build, which the run's release ships, and copies of it
# with one thing changed.
import pathlib
import shutil
import sys
import zipfile

import pytest
import yaml

import released_exe
from release_copies import digest, resum, rewrite_zip, zip_of

ROOT = pathlib.Path(__file__).resolve().parents[2]
WORKFLOW = ROOT / ".github" / "workflows" / "release.yml"

# One call of released_exe.py, of the test's limit.
RUN_SHARE = 1 / 4


@pytest.fixture
def run(bounded):
    """run(ARGUMENTS..., cwd=FOLDER): released_exe.py with them, to its end: .status, .output (its standard
    output)."""
    def call(*arguments, cwd=None):
        outcome = bounded([sys.executable, released_exe.__file__, *map(str, arguments)], RUN_SHARE,
                          separate_errors=True, cwd=cwd)
        assert outcome.status is not None, outcome.limit_message
        return outcome
    return call


def test_the_released_exe_is_taken(dist, tmp_path, run):
    result = run("take", dist, tmp_path / "tested")
    assert result.status == 0, result.output
    exe = (dist / "Quorbit.exe").read_bytes()
    with zipfile.ZipFile(zip_of(dist)) as archive:
        assert (tmp_path / "tested" / "Quorbit.exe").read_bytes() == archive.read("Quorbit.exe") == exe
    assert digest(exe) in result.output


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
    result = run("take", dist, tmp_path / "tested")
    assert result.status == 1, result.output
    assert any(line.startswith("FAIL: ") and words in line for line in result.output.splitlines()), result.output
    assert not (tmp_path / "tested" / "Quorbit.exe").exists()


# --- The publishing step ----------------------------------------------------------------------------------

def release_jobs():
    return yaml.safe_load(WORKFLOW.read_text())["jobs"]


def publishing_step():
    """The publishing job's step that runs released_exe.py, its words as the workflow gives them."""
    [command] = [step["run"] for step in release_jobs()["publish"]["steps"] if "released_exe.py" in step.get("run", "")]
    return command.split()


def records_as_published():
    """Where each Windows job's record lands in the publishing job: the folder that its download of the records
    names, and each file's name, as the checker's step in the Windows job names it for each of its runners."""
    jobs = release_jobs()
    [check] = [step["run"].replace("${{ matrix.os }}", "{os}").split() for step in jobs["windows"]["steps"]
               if "--junit" in step.get("run", "")]
    junit = check[check.index("--junit") + 1]
    [download] = [step["with"] for step in jobs["publish"]["steps"]
                  if "release-check-" in (step.get("with") or {}).get("pattern", "")]
    assert download.get("merge-multiple") is True, "each record must land under its own name, however many there are"
    return download["path"], [junit.format(os=os) for os in jobs["windows"]["strategy"]["matrix"]["os"]]


@pytest.fixture(scope="session")
def record(run_folder, release, built):
    """The JUnit file that quorbit_check.exe wrote under Wine in this run (windows.64), on the run's build."""
    path = run_folder / "quorbit_check" / "windows.64.xml"
    if not path.is_file():
        pytest.fail(f"{path} is missing: windows.64, which this test needs as a fixture, wrote no JUnit file")
    assert built("windows-i686", "Quorbit.exe").read_bytes() == (release / "Quorbit.exe").read_bytes(), \
        "the run's release does not ship the run's build, which windows.64 checked"
    return path.read_text(encoding="utf-8")


@pytest.fixture
def publishing(dist, tmp_path, run):
    """publishing(RECORDS): the publishing step as the workflow runs it, from a folder laid out as its job's is:
    the release in release/, each Windows job's record where the job downloads it, RECORDS[i] the text of the
    i-th (None: that record is missing). Its result, and the records' paths as the step names them."""
    work = tmp_path / "publish"
    (work / "release").mkdir(parents=True)
    shutil.copytree(dist, work / "release" / "dist")
    (work / "scripts").symlink_to(ROOT / "scripts")
    folder, names = records_as_published()

    def publish(records):
        paths = [pathlib.PurePosixPath(folder, name) for name in names]
        (work / folder).mkdir(exist_ok=True)
        for path, text in zip(paths, records):
            if text is not None:
                (work / path).write_text(text, encoding="utf-8")
        command = publishing_step()
        assert command[:2] == ["python3", "scripts/released_exe.py"], command
        return run(*command[2:], cwd=work), paths
    publish.count = len(names)
    return publish


def test_records_of_the_released_exe_let_it_through(publishing, record, dist):
    result, paths = publishing([record] * publishing.count)
    assert result.status == 0, result.output
    assert f"{len(paths)} checker records" in result.output
    assert digest((dist / "Quorbit.exe").read_bytes()) in result.output


def record_sha(text):
    return text.split('name="exe_sha256" value="', 1)[1][:64]


def other_bytes(text):
    return text.replace(record_sha(text), digest(b"another build of Quorbit.exe"))


def no_sha(text):
    return text.replace(f'<property name="exe_sha256" value="{record_sha(text)}"/>', "")


def a_check_failed(text):
    return text.replace(' failures="0" ', ' failures="1" ', 1)


def not_junit(text):
    return "quorbit_check: 5 passed, 0 failed, 0 skipped\n"


# One Windows job's record changed so (the other's as quorbit_check.exe wrote it): what its FAIL line must say.
PLANTED = [
    pytest.param(other_bytes, [digest(b"another build of Quorbit.exe"), "but the release ships"], id="other-bytes"),
    pytest.param(no_sha, ["names no SHA-256 of the Quorbit.exe it ran"], id="no-sha256"),
    pytest.param(a_check_failed, ["the check did not pass", "1 failed"], id="a-check-failed"),
    pytest.param(not_junit, ["no JUnit file of quorbit_check.exe"], id="not-junit"),
    pytest.param(None, ["no JUnit file of quorbit_check.exe", "No such file"], id="missing"),
]


@pytest.mark.parametrize("plant, words", PLANTED)
def test_a_planted_record_stops_the_publishing_step(publishing, record, plant, words):
    assert 'failures="0"' in record and record_sha(record), "the record is not as quorbit_check.exe writes it"
    planted = plant(record) if plant is not None else None
    assert planted != record
    result, paths = publishing([planted] + [record] * (publishing.count - 1))
    assert result.status == 1, result.output
    failures = [line for line in result.output.splitlines() if line.startswith("FAIL: ")]
    assert len(failures) == 1 and failures[0].startswith(f"FAIL: {paths[0]}: "), result.output
    for word in words:
        assert word in failures[0], result.output


def test_the_record_names_the_exe_the_checker_ran_whether_it_passed_or_not(tmp_path, record, release, run):
    path = tmp_path / "record.xml"
    for text in (record, a_check_failed(record)):
        path.write_text(text, encoding="utf-8")
        result = run("ran", path)
        assert result.status == 0, result.output
        assert result.output == f"{digest((release / 'Quorbit.exe').read_bytes())}  Quorbit.exe\n"
    path.write_text(no_sha(record), encoding="utf-8")
    assert run("ran", path).status == 1


@pytest.mark.parametrize("arguments", [[], ["take"], ["take", "a"], ["take", "a", "b", "c"], ["same", "a"],
                                       ["ran"], ["ran", "a", "b"], ["copy", "a", "b"]])
def test_a_wrong_command_line(arguments, run):
    assert run(*arguments).status == 2
