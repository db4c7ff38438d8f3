# What the end-to-end tests share: quorbit_check.exe started through its Wine driver (run_windows_check.sh) in the
# 64-bit prefix, its results read back from its JUnit file, each check by its stable id with the properties that say
# what it touches; and a real console window in that prefix for the help (console_window.py).
import os
import pathlib
import re
import types
import xml.etree.ElementTree as ET

import pytest

import console_window  # tests/e2e/console_window.py, beside this file

HERE = pathlib.Path(__file__).resolve().parent
DRIVER = HERE / "run_windows_check.sh"


def read_junit(path):
    """(the suite's properties, {check id: .verdict ("ok", "FAIL" or "skipped"), .message, .properties}) from the
    checker's JUnit file; no id may come twice. A check that passed as this Wine is declared to show it has that as
    its message."""
    root = ET.parse(path).getroot()
    suite = {p.get("name"): p.get("value") for p in root.find("testsuite").find("properties")}
    checks = {}
    for case in root.iter("testcase"):
        name = case.get("name")
        assert name not in checks, f"two checks have the id {name}"
        failure, skipped = case.find("failure"), case.find("skipped")
        said = failure if failure is not None else skipped
        properties = {p.get("name"): p.get("value") for p in case.find("properties")}
        checks[name] = types.SimpleNamespace(
            verdict="FAIL" if failure is not None else "skipped" if skipped is not None else "ok",
            message=said.get("message") if said is not None else properties.get("as-declared", ""),
            properties=properties, judges=set(properties["judges"].split()))
    return suite, checks


class Check:
    """quorbit_check.exe through the Wine driver, in the background under SHARE of the test's limit until result(),
    with the deadline and limit per run that the driver derives from that share unless ARGUMENTS give their own. A
    stand-in finds the real exe through QUORBIT_REAL_EXE, which Wine hands on from this environment. An argument
    that is a path goes to the checker as Wine's Z: drive names it."""

    def __init__(self, in_background, windows_path, checker_exe, prefix, folder, copy, *arguments, share,
                 real=None):
        self.junit = folder / "junit.xml"
        env = dict(os.environ)
        if real is not None:
            env["QUORBIT_REAL_EXE"] = windows_path(real)
        arguments = [windows_path(a) if isinstance(a, pathlib.PurePath) else a for a in arguments]
        self.run = in_background([DRIVER, checker_exe, copy, prefix, "64", self.junit, *arguments], share,
                                 what=f"quorbit_check.exe on {copy.name} ({folder.name})", env=env)

    def running(self):
        return not self.run.ended.is_set()

    def result(self):
        """.status, .log (the driver's), .checks (read_junit's), .suite (its properties) and .seconds (the checker's
        own, from its start to its summary; the driver's adds Wine's start of it)."""
        outcome = self.run.result()
        log = outcome.output
        print(log)
        if outcome.status is None:
            pytest.fail(outcome.limit_message)
        # A harness that failed before the checker ran, or a checker that ended without its record, is not a
        # verdict on any check: the case says so, in the driver's own words, rather than failing on what is missing.
        not_run = re.search(r"^quorbit_check\.exe did not run: .*$", log, re.MULTILINE)
        if not_run:
            pytest.fail(not_run.group(0), pytrace=False)
        if not self.junit.is_file():
            pytest.fail(f"quorbit_check.exe wrote no record {self.junit} (driver's status {outcome.status}); its "
                        "log is above", pytrace=False)
        suite, checks = read_junit(self.junit)
        took = re.search(r"; ([0-9]+) ms in all$", log, re.MULTILINE)
        return types.SimpleNamespace(status=outcome.status, log=log, checks=checks, suite=suite,
                                     seconds=int(took.group(1)) / 1000 if took else None)


@pytest.fixture(scope="session")
def checker(in_background, windows_path, built, wine_prefix):
    """checker(FOLDER, QUORBIT_EXE, ARGUMENTS..., share=SHARE, real=None): the run's quorbit_check.exe on QUORBIT_EXE
    in the run's 64-bit prefix copy, expecting 64, its JUnit file in FOLDER; a Check."""
    def start(folder, copy, *arguments, share, real=None):
        return Check(in_background, windows_path, built("windows-i686", "tests/wine_tools/quorbit_check.exe"),
                     wine_prefix(64), folder, copy, *arguments, share=share, real=real)
    return start


@pytest.fixture(scope="module")
def console_windows(tmp_path_factory, run_folder, built, wine, bounded, in_background, limit, second_tries):
    """console_window.Harness in the run's 64-bit prefix copy, its X server and keeper up: open(NAME, BATCH) gives a
    console window that runs NAME.bat, whose Wine output is in the run's folder as console-sessions/NAME.log."""
    harness = console_window.Harness(tmp_path_factory.mktemp("console"), run_folder / "console-sessions", limit, wine,
                                     bounded, in_background, second_tries,
                                     built("windows-x86_64", "tests/wine_tools/console_dump.exe"))
    try:
        harness.start()
        yield harness
    finally:
        harness.close()
