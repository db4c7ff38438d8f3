# The shared shell library of scripts/ (scripts/lib/*.sh through scripts/setup.sh): telling a running
# process from an ended or reused one, the bounded wait, ending processes; and the test run's summary.
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SETUP = ROOT / "scripts" / "setup.sh"
SUMMARY = ROOT / "scripts" / "test_summary.py"


def shell(script, *args, timeout=30):
    """Runs SCRIPT in bash after sourcing scripts/setup.sh; ARGS are its $1, $2, ..."""
    return subprocess.run(["bash", "-c", f'source "{SETUP}" || exit 99\n{script}', "bash", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)


def start_time(pid):
    """Field 22 of /proc/PID/stat, counted from the end of the name, which may hold spaces and ')'."""
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return stat[stat.rindex(")") + 2:].split()[19]


def state(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return stat[stat.rindex(")") + 2:].split()[0]


@pytest.fixture
def sleeper():
    procs = []

    def start(program="sleep", ignore_term=False):
        command = [program, "60"]
        if ignore_term:
            command = ["bash", "-c", "trap '' TERM; while :; do sleep 0.1; done"]
        proc = subprocess.Popen(command)
        procs.append(proc)
        return proc
    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


@pytest.fixture
def zombie():
    proc = subprocess.Popen(["true"])
    deadline = time.monotonic() + 10
    while state(proc.pid) != "Z":
        assert time.monotonic() < deadline, "the child did not end"
        time.sleep(0.01)
    yield proc.pid
    proc.wait()


def alive(*args):
    return shell('process_alive "$@"', *args).returncode


# --- process_alive and process_start ----------------------------------------------------------------

def test_running_process_is_alive_with_and_without_its_start(sleeper):
    pid = sleeper().pid
    assert alive(pid) == 0
    assert alive(pid, start_time(pid)) == 0


def test_a_reused_pid_is_not_the_process_that_started_then(sleeper):
    pid = sleeper().pid
    assert alive(pid, int(start_time(pid)) - 1) == 1
    # A start recorded when the process was already gone matches no running process.
    assert alive(pid, "") == 1


def test_zombie_has_ended(zombie):
    assert alive(zombie) == 1


def test_missing_pid_is_not_alive():
    # Above the kernel's largest pid, so certainly not running.
    assert alive(4194305) == 1


def test_start_time_read_past_a_name_with_spaces_and_parentheses(sleeper, tmp_path):
    program = tmp_path / "a) b c"
    shutil.copy(shutil.which("sleep"), program)
    pid = sleeper(str(program)).pid
    deadline = time.monotonic() + 10
    while not pathlib.Path(f"/proc/{pid}/stat").read_text().startswith(f"{pid} (a) b c)"):
        assert time.monotonic() < deadline, "the program did not start"
        time.sleep(0.01)
    result = shell('process_start "$1"; process_alive "$1" "$(process_start "$1")"', pid)
    assert result.stdout.strip() == start_time(pid)
    assert result.returncode == 0


@pytest.mark.parametrize("ends", [False, True])
def test_owner_of_a_folder(sleeper, tmp_path, ends):
    proc = sleeper()
    assert shell('claim_folder "$1" "$2" && owner_alive "$1"', tmp_path, proc.pid).returncode == 0
    if ends:
        proc.kill()
        proc.wait()
    assert shell('owner_alive "$1"', tmp_path).returncode == (1 if ends else 0)


def test_owner_with_the_start_of_another_process(sleeper, tmp_path):
    pid = sleeper().pid
    (tmp_path / ".owner").write_text(f"{pid} {int(start_time(pid)) + 1}\n")
    assert shell('owner_alive "$1"', tmp_path).returncode == 1


# --- wait_until ---------------------------------------------------------------------------------------

def timed(script, *args):
    result = shell(f'start=$EPOCHREALTIME; {script}; status=$?; echo "$status $start $EPOCHREALTIME"', *args)
    status, start, end = result.stdout.split()[-3:]
    return int(status), float(end) - float(start)


def test_wait_until_returns_as_soon_as_the_command_succeeds(tmp_path):
    flag = tmp_path / "flag"
    status, seconds = timed('(sleep 0.5; touch "$1") & wait_until 5 test -f "$1"', flag)
    assert status == 0
    assert 0.5 <= seconds < 1.5


def test_wait_until_gives_up_after_its_limit():
    status, seconds = timed("wait_until 1 false")
    assert status == 1
    assert 1 <= seconds < 1.6


@pytest.mark.parametrize("every, fewest, most", [("", 10, 22), ("--every 0.5", 2, 4)])
def test_wait_until_pauses_between_tries(tmp_path, every, fewest, most):
    tries = tmp_path / "tries"
    result = shell(f'count() {{ echo >>"$1"; false; }}; wait_until {every} 1 count "$1"', tries)
    assert result.returncode == 1
    assert fewest <= len(tries.read_text().splitlines()) <= most


# --- end_processes -------------------------------------------------------------------------------------

def test_end_processes_ends_those_that_take_sigterm_at_once(sleeper):
    procs = [sleeper(), sleeper()]
    status, seconds = timed("end_processes --grace 5 $1 $2", *(p.pid for p in procs))
    assert status == 0
    assert seconds < 1
    assert [p.wait(timeout=5) for p in procs] == [-signal.SIGTERM] * 2


def test_end_processes_kills_one_that_ignores_sigterm_after_the_grace(sleeper):
    stubborn, plain = sleeper(ignore_term=True), sleeper()
    time.sleep(0.3)  # its trap is set
    status, seconds = timed("end_processes --grace 1 $1 $2", stubborn.pid, plain.pid)
    assert status == 0
    assert 1 <= seconds < 2
    assert stubborn.wait(timeout=5) == -signal.SIGKILL
    assert plain.wait(timeout=5) == -signal.SIGTERM


def test_end_processes_with_nothing_to_end():
    assert shell("end_processes; end_processes --grace 1").returncode == 0


# --- wine_loader ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("bits, loader, status", [
    ("64", "/usr/lib/wine/wine64\n", 0), ("32", "/usr/lib/wine/wine\n", 0), ("16", "", 1), ("", "", 1)])
def test_wine_loader(bits, loader, status):
    result = shell('wine_loader "$1"', bits)
    assert (result.stdout, result.returncode) == (loader, status)


# --- scripts/test_summary.py -----------------------------------------------------------------------------

def summary(logs, ctest_status=0):
    return subprocess.run([sys.executable, SUMMARY, logs, "42", str(ctest_status)],
                          capture_output=True, text=True, timeout=30)


def junit(logs, *cases):
    (logs / "junit.xml").write_text("<testsuite>" + "".join(cases) + "</testsuite>")


def test_summary_shows_failed_logs_and_the_counts(tmp_path):
    junit(tmp_path, '<testcase name="unit" status="run" time="1"/>',
          '<testcase name="lint" status="fail" time="3.4"/>',
          '<testcase name="wine.cli" status="notrun"><system-out>fixture failed</system-out></testcase>')
    (tmp_path / "lint.log").write_text("the lint log\n")
    result = summary(tmp_path)
    assert result.returncode == 1
    assert f"===== lint: failed after 3 s; log: {tmp_path}/lint.log\nthe lint log\n" in result.stdout
    assert "===== wine.cli: not run: fixture failed\n" in result.stdout
    assert "unit" not in result.stdout.replace(str(tmp_path), "")
    assert result.stdout.endswith(f"\n1 passed, 2 failed (logs: {tmp_path}; 42 s in all)\n")


@pytest.mark.parametrize("ctest_status, status", [(0, 0), (8, 1)])
def test_summary_of_a_run_that_passed(tmp_path, ctest_status, status):
    junit(tmp_path, '<testcase name="unit" status="run" time="1"/>')
    result = summary(tmp_path, ctest_status)
    assert result.returncode == status
    assert result.stdout == f"\n1 passed, 0 failed (logs: {tmp_path}; 42 s in all)\n"


@pytest.mark.parametrize("xml, said", [
    (None, "ctest wrote no"), ("<testsuite>", "ctest wrote no"), ("<testsuite/>", "no test matches")])
def test_summary_of_a_run_with_nothing_to_count(tmp_path, xml, said):
    if xml is not None:
        (tmp_path / "junit.xml").write_text(xml)
    result = summary(tmp_path)
    assert result.returncode == 1
    assert said in result.stdout
