# scripts/released_exe.py, as the release workflow runs it on hosted Windows and before it publishes: the
# Quorbit.exe of the run's release taken out of its zip only when the release agrees with itself, and a
# release published only when the record of each Windows job's checker (its JUnit file, which names the
# SHA-256 of the exe it ran) is of a run on Windows of every group, all passed, with the --expect of its runner,
# of the exe in the zip. The records are the one that quorbit_check.exe wrote under Wine in this run
# (windows.64) on the run's build, which the run's release ships, and copies of it made as the checker writes
# them on Windows, each then with one thing changed.
import copy
import fnmatch
import json
import os
import pathlib
import re
import shutil
import sys
import types
import xml.etree.ElementTree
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

CHECK_CORE = ROOT / "tests" / "wine_tools" / "check_core.h"
# How the checker names each runner's Windows (RtlGetVersion's numbers): Server 2022 is 10.0 build 20348, Server
# 2025 10.0 build 26100.
WINDOWS_HOSTS = {"windows-2022": "Windows 10.0 build 20348", "windows-2025": "Windows 10.0 build 26100"}


def checker_groups():
    """The groups of checks that quorbit_check.exe runs unless --only chooses, in order, from its own source."""
    [listed] = re.findall(r"check_groups\[\] = \{([^}]*)\}", CHECK_CORE.read_text())
    return tuple(re.findall(r'"([a-z]+)"', listed))


def test_the_gate_knows_every_group_that_the_checker_runs():
    assert released_exe.GROUPS == checker_groups()


def release_jobs():
    return yaml.safe_load(WORKFLOW.read_text())["jobs"]


def in_matrix(text, entry):
    """TEXT of the workflow with each ${{ matrix.KEY }} as ENTRY gives it."""
    return re.sub(r"\$\{\{ matrix\.([a-z-]+) \}\}", lambda key: entry[key.group(1)], text)


@pytest.fixture
def workspace(dist, tmp_path):
    """A folder laid out as the release workflow's jobs have theirs: the repository's scripts, the release in
    release/."""
    work = tmp_path / "workspace"
    (work / "release").mkdir(parents=True)
    shutil.copytree(dist, work / "release" / "dist")
    (work / "scripts").symlink_to(ROOT / "scripts")
    return work


@pytest.fixture(scope="module")
def windows_jobs(tmp_path_factory, bounded):
    """The Windows jobs as the workflow makes them: the step that gives their matrix, run as GitHub runs it in a
    checkout, and each entry of its output read back into the Windows job's steps: its runner, the --expect and
    --junit that its checker gets, and the file and artifact that it uploads."""
    jobs = release_jobs()
    windows = jobs["windows"]
    assert windows["strategy"]["matrix"] == "${{ fromJSON(needs.runners.outputs.matrix) }}"
    assert jobs["runners"]["outputs"]["matrix"] == "${{ steps.matrix.outputs.matrix }}"
    [step] = [step["run"] for step in jobs["runners"]["steps"] if step.get("id") == "matrix"]
    checkout = tmp_path_factory.mktemp("runners")
    (checkout / "scripts").symlink_to(ROOT / "scripts")
    output = checkout / "github_output"
    made = bounded(["bash", "-e", "-c", step], RUN_SHARE, separate_errors=True, cwd=checkout,
                   env=dict(os.environ, GITHUB_OUTPUT=str(output)))
    assert made.status == 0, made.errors + made.limit_message
    name, _, value = output.read_text().strip().partition("=")
    assert name == "matrix", output.read_text()
    [check] = [step["run"] for step in windows["steps"] if "--junit" in step.get("run", "")]
    [upload] = [step["with"] for step in windows["steps"] if step.get("uses", "").startswith("actions/upload-artifact")]
    made_jobs = []
    for entry in json.loads(value)["include"]:
        words = in_matrix(check, entry).split()
        assert "--only" not in words, "a Windows job that runs only some groups can never publish"
        made_jobs.append(types.SimpleNamespace(
            runner=in_matrix(windows["runs-on"], entry), expect=words[words.index("--expect") + 1],
            junit=words[words.index("--junit") + 1], uploaded=in_matrix(upload["path"], entry),
            artifact=in_matrix(upload["name"], entry)))
    return made_jobs


@pytest.fixture(scope="session")
def record(run_folder, release, built):
    """The JUnit file that quorbit_check.exe wrote under Wine in this run (windows.64), on the run's build."""
    path = run_folder / "quorbit_check" / "windows.64.xml"
    if not path.is_file():
        pytest.fail(f"{path} is missing: windows.64, which this test needs as a fixture, wrote no JUnit file")
    assert built("windows-i686", "Quorbit.exe").read_bytes() == (release / "Quorbit.exe").read_bytes(), \
        "the run's release does not ship the run's build, which windows.64 checked"
    return path.read_text(encoding="utf-8")


def edited(text, change):
    """The record TEXT with change(ITS TESTSUITE) made to it."""
    root = xml.etree.ElementTree.fromstring(text)
    change(root.find("testsuite"))
    return xml.etree.ElementTree.tostring(root, encoding="unicode", xml_declaration=True)


def set_property(element, name, value):
    """ELEMENT's own property NAME set to VALUE, added when it has none; None removes it."""
    properties = element.find("properties")
    for found in properties.findall("property"):
        if found.get("name") == name:
            properties.remove(found)
    if value is not None:
        xml.etree.ElementTree.SubElement(properties, "property", name=name, value=value)


def recount(suite):
    """The suite's counts made those of its testcases, as the checker writes them."""
    cases = suite.findall("testcase")
    suite.set("tests", str(len(cases)))
    suite.set("failures", str(sum(case.find("failure") is not None for case in cases)))
    suite.set("skipped", str(sum(case.find("skipped") is not None for case in cases)))


def on_windows(text, job):
    """The record as the checker writes it on JOB's runner: its Windows as the host, no Wine version (the checker
    writes the property empty there), the job's --expect, every group run, and no declared difference of Wine,
    so each check that Wine made differ passed."""
    assert job.runner in WINDOWS_HOSTS, f"name the Windows of {job.runner} in WINDOWS_HOSTS"

    def change(suite):
        set_property(suite, "host", WINDOWS_HOSTS[job.runner])
        set_property(suite, "wine", "")
        set_property(suite, "expect", job.expect)
        set_property(suite, "differences", "not read on Windows")
        set_property(suite, "groups", " ".join(checker_groups()))
        for case in suite.findall("testcase"):
            set_property(case, "declared-difference", None)
            for skipped in case.findall("skipped"):
                case.remove(skipped)
        recount(suite)
    return edited(text, change)


@pytest.fixture
def publishing(windows_jobs, workspace, run):
    """publishing(RECORDS): the publishing step as the workflow runs it, in a folder laid out as its job's is: the
    release in release/, each Windows job's record where the job's download of the records puts it, RECORDS[i]
    the text of the i-th (None: that record is missing). Its result, and the records' paths as the step names
    them."""
    jobs = release_jobs()
    [download] = [step["with"] for step in jobs["publish"]["steps"]
                  if "release-check-" in (step.get("with") or {}).get("pattern", "")]
    assert download.get("merge-multiple") is True, "each record must land under its own name, however many there are"
    [command] = [step["run"] for step in jobs["publish"]["steps"] if "released_exe.py" in step.get("run", "")]
    command = command.split()
    assert command[:2] == ["python3", "scripts/released_exe.py"], command
    for job in windows_jobs:
        assert job.uploaded == job.junit and fnmatch.fnmatch(job.artifact, download["pattern"]), \
            f"{job.runner}: the record that its checker writes is not the file that the publishing job downloads"

    def publish(records):
        paths = [pathlib.PurePosixPath(download["path"], job.uploaded) for job in windows_jobs]
        (workspace / download["path"]).mkdir(exist_ok=True)
        for path, text in zip(paths, records):
            if text is not None:
                (workspace / path).write_text(text, encoding="utf-8")
        return run(*command[2:], cwd=workspace), paths
    return publish


@pytest.fixture(scope="module")
def good(record, windows_jobs):
    """A record of each Windows job, as the checker writes it there."""
    return [on_windows(record, job) for job in windows_jobs]


def test_records_of_the_released_exe_let_it_through(publishing, good, windows_jobs, dist):
    assert len(good) >= 2, "a release is checked on more than one Windows"
    result, paths = publishing(good)
    assert result.status == 0, result.output
    assert f"{len(paths)} checker records" in result.output
    assert digest((dist / "Quorbit.exe").read_bytes()) in result.output
    for job in windows_jobs:
        assert f"{job.runner}: {WINDOWS_HOSTS[job.runner]}" in result.output


def record_sha(text):
    return text.split('name="exe_sha256" value="', 1)[1][:64]


OTHER_SHA = digest(b"another build of Quorbit.exe")


def other_bytes(text):
    return text.replace(record_sha(text), OTHER_SHA)


def no_sha(text):
    return edited(text, lambda suite: set_property(suite, "exe_sha256", None))


def sha_in_a_testcase(text):
    """The suite's SHA-256 another exe's; a testcase's property of that name the released exe's."""
    def change(suite):
        set_property(suite.find("testcase"), "exe_sha256", record_sha(text))
        set_property(suite, "exe_sha256", OTHER_SHA)
    return edited(text, change)


def sha_twice(text):
    return edited(text, lambda suite: xml.etree.ElementTree.SubElement(
        suite.find("properties"), "property", name="exe_sha256", value=OTHER_SHA))


def a_check_failed(text):
    def change(suite):
        xml.etree.ElementTree.SubElement(suite.find("testcase"), "failure", message="status 1, want 0")
        recount(suite)
    return edited(text, change)


def all_but_one_skipped(text):
    def change(suite):
        for case in suite.findall("testcase")[1:]:
            xml.etree.ElementTree.SubElement(case, "skipped", message="cannot be shown here")
        recount(suite)
    return edited(text, change)


def counts_that_hide_a_failure(text):
    return edited(a_check_failed(text), lambda suite: suite.set("failures", "0"))


def group_dropped(keep_in_groups):
    """Without the pty group's checks, as --only writes it; KEEP_IN_GROUPS: its groups still name pty."""
    def plant(text):
        def change(suite):
            for case in suite.findall("testcase"):
                if case.get("classname") == "quorbit_check.pty":
                    suite.remove(case)
            ran = checker_groups() if keep_in_groups else [g for g in checker_groups() if g != "pty"]
            set_property(suite, "groups", " ".join(ran))
            recount(suite)
        return edited(text, change)
    return plant


def a_check_twice(text):
    def change(suite):
        suite.append(copy.deepcopy(suite.find("testcase")))
        recount(suite)
    return edited(text, change)


def expect_32(text):
    return edited(text, lambda suite: set_property(suite, "expect", "32"))


def not_junit(text):
    return "quorbit_check: 5 passed, 0 failed, 0 skipped\n"


def first(change):
    """The first job's record changed so, each other's as the checker writes it on Windows."""
    return lambda good, real: ([change(good[0]) if change else None] + good[1:], 0)


def wine_record(good, real):
    """windows.64's record as the checker wrote it under Wine, of the exe in the zip, in the first job's place."""
    return [real] + good[1:], 0


def wine_unnamed(good, real):
    """That record with its wine property gone: its host line still names Wine."""
    return [edited(real, lambda suite: set_property(suite, "wine", None))] + good[1:], 0


def second_is_first(good, real):
    return [good[0], good[0]] + good[2:], 1


# How the records of the Windows jobs are planted, which of them the FAIL lines name, and what each line says, in
# order: one line per fault.
PLANTED = [
    pytest.param(wine_record, [["made under Wine", "only a check on Windows"]], id="made-under-wine"),
    pytest.param(wine_unnamed, [["names no Windows version"]], id="wine-property-dropped"),
    pytest.param(second_is_first, [["the same record as"]], id="duplicate"),
    pytest.param(first(group_dropped(False)), [["not every group of checks ran: pty missing"]], id="a-group-not-run"),
    pytest.param(first(group_dropped(True)), [["not every group of checks ran: pty missing"]],
                 id="a-group-unreported"),
    pytest.param(first(all_but_one_skipped), [["the check did not pass", "skipped"]], id="all-but-one-skipped"),
    pytest.param(first(a_check_failed), [["the check did not pass", "1 failed"]], id="a-check-failed"),
    pytest.param(first(counts_that_hide_a_failure),
                 [["are not those of its checks"], ["the check did not pass", "1 failed"]],
                 id="counts-hide-a-failure"),
    pytest.param(first(a_check_twice), [["reports a check more than once"]], id="a-check-twice"),
    pytest.param(first(sha_in_a_testcase), [[OTHER_SHA, "but the release ships"]], id="testcase-exe-sha256"),
    pytest.param(first(sha_twice), [["names the property exe_sha256 twice"]], id="exe-sha256-twice"),
    pytest.param(first(expect_32), [["--expect '32'", "the right answer is 64"]], id="expect-not-the-runners"),
    pytest.param(first(other_bytes), [[OTHER_SHA, "but the release ships"]], id="other-bytes"),
    pytest.param(first(no_sha), [["names no SHA-256 of the Quorbit.exe it ran"]], id="no-sha256"),
    pytest.param(first(not_junit), [["no JUnit file of quorbit_check.exe"]], id="not-junit"),
    pytest.param(first(None), [["no JUnit file of quorbit_check.exe", "No such file"]], id="missing"),
]


@pytest.mark.parametrize("plant, lines", PLANTED)
def test_a_planted_record_stops_the_publishing_step(publishing, good, record, dist, plant, lines):
    assert record_sha(record) == digest((dist / "Quorbit.exe").read_bytes()), \
        "windows.64's record is not of the exe in the zip"
    planted, at = plant(good, record)
    assert planted != good
    result, paths = publishing(planted)
    assert result.status == 1, result.output
    failures = [line for line in result.output.splitlines() if line.startswith("FAIL: ")]
    assert len(failures) == len(lines), result.output
    for failure, words in zip(failures, lines):
        assert failure.startswith(f"FAIL: {paths[at]}: "), result.output
        for word in words:
            assert word in failure, result.output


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
                                       ["same", "a", "b", "c"], ["matrix", "a"], ["ran"], ["ran", "a", "b"],
                                       ["copy", "a", "b"]])
def test_a_wrong_command_line(arguments, run):
    assert run(*arguments).status == 2
