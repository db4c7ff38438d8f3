# The shared shell library of scripts/ (scripts/lib/*.sh through scripts/setup.sh) and what it stands on:
# which processes carry a tag and ending them (scripts/lib/processes.py), a command under a limit and the
# shares of a limit, the bounded wait, the lock that says a run is alive; and the test run's summary.
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import types
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SETUP = ROOT / "scripts" / "setup.sh"
SUMMARY = ROOT / "scripts" / "test_summary.py"
sys.path.insert(0, str(ROOT / "scripts" / "lib"))
import processes  # noqa: E402  (scripts/lib/processes.py)

# One shell command of these tests.
SHELL_SHARE = 1 / 10


@pytest.fixture
def shell(bounded):
    """shell(SCRIPT, ARGS..., env=...): SCRIPT in bash after sourcing scripts/setup.sh; ARGS are its $1, $2, ..."""
    def run(script, *args, env=None):
        return bounded(["bash", "-c", f'source "{SETUP}" || exit 99\n{script}', "bash", *map(str, args)],
                       SHELL_SHARE, separate_errors=True, env=dict(os.environ, **(env or {})))
    return run


@pytest.fixture
def sleeper(in_background):
    """sleeper(COMMAND=sleep 60): started under the test's limit; its run (.tag, .process)."""
    return lambda *command: in_background(list(command or ("sleep", "60")), 1)


def pids(found):
    return sorted(process.pid for process in found)


def wait_for(condition, seconds=10):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "the condition did not come true"
        time.sleep(0.01)


def children(pid):
    return [int(word) for word in pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


# --- processes.py: which processes carry a tag, and ending them -----------------------------------------

def test_tagged_names_only_the_processes_that_carry_the_tag(sleeper):
    one, other = sleeper(), sleeper()
    assert pids(processes.tagged(one.tag)) == [one.process.pid]
    assert pids(processes.tagged(other.tag)) == [other.process.pid]


def test_a_tag_reaches_a_process_in_a_session_of_its_own(sleeper):
    # As `wineserver -p` and Wine's console-less programs do, it leaves its parent's group and session.
    run = sleeper("bash", "-c", "setsid sleep 60 & wait")
    wait_for(lambda: len(processes.tagged(run.tag)) == 2)
    found = processes.tagged(run.tag)
    assert len({process.pid for process in found} - {run.process.pid}) == 1
    assert processes.end(run.tag, grace=5) == []
    assert processes.tagged(run.tag) == []


def test_a_zombie_has_ended(sleeper):
    # The child ends at once, and its parent never reaps it.
    run = sleeper(sys.executable, "-c", "import os, time\nif os.fork() == 0:\n    os._exit(0)\ntime.sleep(60)")
    wait_for(lambda: children(run.process.pid) and
             pathlib.Path(f"/proc/{children(run.process.pid)[0]}/stat").read_text().split(") ")[1][0] == "Z")
    assert pids(processes.tagged(run.tag)) == [run.process.pid]


def test_end_kills_what_ignores_sigterm_after_the_grace(sleeper):
    stubborn = sleeper("bash", "-c", "trap '' TERM; while :; do sleep 0.1; done")
    plain = sleeper()
    time.sleep(0.3)  # its trap is set
    began = time.monotonic()
    assert processes.end(stubborn.tag, grace=2) == []
    assert processes.end(plain.tag, grace=60) == []
    # The grace, then SIGKILL: far from the plain one's 60 s, whatever the load (each end reads every process,
    # which took 3.7 s beyond the grace on a machine with a load average of 30).
    assert 2 <= time.monotonic() - began < 60
    assert stubborn.process.wait(5) == -signal.SIGKILL
    assert plain.process.wait(5) == -signal.SIGTERM


def test_end_with_nothing_to_end():
    assert processes.end("no-process-carries-this") == []


def test_the_asking_process_and_its_parents_are_not_named(shell):
    # The shell carries its call's tag (the last word) and asks for the processes that carry it: only its
    # sleep is named.
    result = shell('sleep 60 & tagged "${QUORBIT_RUN_TAG##* }"; kill $!')
    assert [line.split()[1:] for line in result.output.splitlines()] == [["sleep", "60"]]


# --- What Wine starts by itself in a prefix, which every run's end stops ------------------------------------

@pytest.mark.parametrize("command, serves", [
    (["/usr/lib/wine/wineserver64", "-p0"], True),
    (["/usr/lib/wine/wineserver"], True),
    (["C:\\windows\\system32\\services.exe          "], True),
    # Wine writes a program's path and arguments over its command line as one word.
    (["C:\\windows\\system32\\svchost.exe -k LocalServiceNetworkRestricted     "], True),
    (["C:\\windows\\system32\\explorer.exe", "/desktop"], True),
    (["C:\\windows\\SysWOW64\\winedevice.exe"], True),
    (["C:\\windows\\system32\\cmd.exe", "/c", "exit"], False),
    (["C:\\users\\quorbit\\services.exe"], False),
    (["Z:\\work\\Quorbit.exe /?"], False),
    (["/usr/lib/wine/wineserver-watch"], False),
    (["sleep", "60"], False),
    ([], False),
])
def test_what_serves_a_prefix(command, serves):
    assert processes.serves_a_prefix(types.SimpleNamespace(cmdline=lambda: command)) is serves


# As Wine's server, one of its services and a program that a run asked for would stand in the process list.
RUN_WITH_WINE = (
    "export QUORBIT_RUN_TAG=\"$QUORBIT_RUN_TAG $QUORBIT_RUN_OWN_TAG\"\n"
    "(exec -a /usr/lib/wine/wineserver64 sleep 60) &\n"
    "(exec -a 'C:\\windows\\system32\\services.exe' sleep 60) &\n"
    "(exec -a 'Z:\\work\\Quorbit.exe' sleep 60) &\n"
    "started() { local found; found=$(tagged \"$QUORBIT_RUN_OWN_TAG\"); [ \"$(wc -l <<<\"$found\")\" = 3 ]; }\n"
    "wait_until 10 started || exit 3\n")


def test_a_runs_end_says_only_what_the_run_left_running_and_logs_the_rest(shell, tmp_path):
    log = tmp_path / "run-end.log"
    result = shell(RUN_WITH_WINE + 'run_stop; tagged "$QUORBIT_RUN_OWN_TAG"',
                   env={"QUORBIT_RUN_OWN_TAG": f"own-{uuid.uuid4().hex[:12]}", "QUORBIT_RUN_ID": "a-run",
                        "QUORBIT_RUN_LOG": str(log), "QUORBIT_RUN_PREFIXES": str(tmp_path / "runs" / "a-run")})
    assert result.status == 0, result.errors
    assert result.output == "", "a process outlived the run's end"
    assert [line.split(maxsplit=2)[2] for line in result.errors.splitlines()] == ["Z:\\work\\Quorbit.exe 60"]
    lines = log.read_text().splitlines()
    assert lines[0] == "run a-run: what its end stopped"
    assert sorted(line.split(maxsplit=2)[2] for line in lines[1:]) == \
        ["/usr/lib/wine/wineserver64 60", "C:\\windows\\system32\\services.exe 60", "Z:\\work\\Quorbit.exe 60"]


def test_a_log_that_cannot_be_written_leaves_every_process_ended_said(shell, tmp_path):
    result = shell(RUN_WITH_WINE + 'end_tagged --grace 1 --log "$1" "$QUORBIT_RUN_OWN_TAG"',
                   tmp_path / "no-folder" / "run-end.log", env={"QUORBIT_RUN_OWN_TAG": f"own-{uuid.uuid4().hex[:12]}"})
    assert result.status == 0, result.errors
    assert result.errors.count("  ending ") == 3, result.errors


# --- limited: a command under a limit, ended with all it started -------------------------------------------

def test_limited_passes_the_status_and_the_input_on(shell):
    result = shell('echo hello | limited 10 "a cat" cat; echo "status $?"; limited 10 false false; echo "status $?"')
    assert result.output == "hello\nstatus 0\nstatus 1\n"


def test_limited_ends_what_the_command_started_and_says_which_limit(shell):
    began = time.monotonic()
    result = shell('limited 1 "a sleeper" bash -c "setsid sleep 60 & sleep 60"; echo "status $?"; '
                   'tagged "$limited_tag" | wc -l')
    # Far from the sleeps' 60 s, whatever the load: the limit ended them.
    assert time.monotonic() - began < 30
    assert result.output == "status 124\n0\n"
    assert "limit: a sleeper ran into its limit of 1 s" in result.errors
    assert result.errors.count("  ending ") == 3, result.errors


def test_limited_runs_a_function_of_the_caller(shell):
    result = shell('hello() { echo "hello $1"; return 3; }; limited 10 hello hello there; echo "status $?"')
    assert result.output == "hello there\nstatus 3\n"


# --- A second try (tests/conftest.py): what Wine runs get, as a start under emulation can stall for good ------

# What each try of these gets: far beyond what the answering try takes, and what the stalling one waits.
TRY_SHARE = 1 / 60
# The first try says so and stalls; every later one answers at once, or with "stall" stalls too.
STALLS_FIRST = '''if [ -e "$1" ] && [ "$2" != stall ]; then echo answered; exit 3; fi
touch "$1"; echo stalled; setsid sleep 600 & exec sleep 600'''


@pytest.fixture
def said(second_tries):
    """said(): the "second try" lines of this test so far; taken out of the run's at the end, as the test made
    them on purpose."""
    before = len(second_tries)
    yield lambda: second_tries[before:]
    del second_tries[before:]


def test_a_run_that_stalls_is_ended_and_answers_on_its_second_try(in_background, said, tmp_path):
    run = in_background(["bash", "-c", STALLS_FIRST, "bash", tmp_path / "tried"], TRY_SHARE, what="the staller",
                        tries=2)
    first_tag = run.tag
    result = run.result()
    assert (result.status, result.output) == (3, "answered\n"), result.limit_message
    assert result.limit_message == ""
    assert processes.tagged(first_tag) == [], "the first try's processes were left running"
    assert said() == [f"second try: the staller (first try: ran into its limit of {run.limit_said})"]


def test_a_run_that_stalls_twice_is_ended_by_its_limit(in_background, said, tmp_path):
    run = in_background(["bash", "-c", STALLS_FIRST, "bash", tmp_path / "tried", "stall"], TRY_SHARE,
                        what="the staller", tries=2)
    result = run.result()
    assert result.status is None
    assert result.output == "stalled\n"
    assert result.limit_message == \
        f"the staller: ran into its limit of {run.limit_said} and was ended with all it started"
    assert processes.tagged(run.tag) == []
    assert len(said()) == 1


def test_a_second_try_writes_a_callers_file_afresh_and_prepares_again(in_background, said, tmp_path):
    printed, prepared = tmp_path / "printed", tmp_path / "prepared"

    def prepare():
        with prepared.open("a") as file:
            file.write("try\n")
    with open(printed, "wb") as output:
        run = in_background(["bash", "-c", STALLS_FIRST, "bash", tmp_path / "tried"], TRY_SHARE, tries=2,
                            what="the staller", stdout=output, before=prepare)
    assert run.result().status == 3
    assert printed.read_text() == "answered\n"
    assert prepared.read_text() == "try\ntry\n"


def test_one_try_is_the_default(in_background, said, tmp_path):
    result = in_background(["bash", "-c", STALLS_FIRST, "bash", tmp_path / "tried"], TRY_SHARE).result()
    assert (result.status, result.output) == (None, "stalled\n")
    assert said() == []


# --- limit_share: every limit inside a test is a share of its one limit ---------------------------------

@pytest.mark.parametrize("whole, fraction, seconds", [
    ("600", "1/4", "150"), ("300", "1/4", "75"), ("600", "1", "600"), ("1800", "2", "3600"), ("10", "1/60", "1")])
def test_limit_share(shell, whole, fraction, seconds):
    result = shell('QUORBIT_LIMIT=$2; limit_share "$1"; grace_of "$(limit_share "$1")"', fraction, whole)
    assert result.output.split() == [seconds, str(max(1, int(seconds) // 10))]


def test_a_command_by_hand_has_the_default_limit(shell):
    assert shell(f'env -u QUORBIT_LIMIT bash -c \'source "{SETUP}"; echo $QUORBIT_LIMIT\'').output == "1800\n"


def test_a_call_under_a_limit_has_it_as_its_own(shell, limit):
    # The shell runs under its share of this test's limit; what it runs under limited, under 10 s.
    result = shell('echo $QUORBIT_LIMIT; limited 10 inner bash -c \'echo $QUORBIT_LIMIT\'')
    assert result.output.split() == [str(int(limit.share(SHELL_SHARE))), "10"]


# --- limit_left: a wait for what always comes takes what is left of the limit ------------------------------

@pytest.mark.parametrize("fraction, left", [("", 200), ("1/2", 100), ("1/4", 50)])
def test_limit_left_is_a_share_of_what_is_left(shell, fraction, left):
    result = shell('QUORBIT_DEADLINE=$((EPOCHSECONDS + 200)); limit_left $1', fraction)
    assert int(result.output) in (left, left - 1), result.errors


def test_limit_left_is_at_least_a_second_once_the_limit_has_passed(shell):
    assert shell('QUORBIT_DEADLINE=$((EPOCHSECONDS - 50)); limit_left').output == "1\n"


def test_a_call_under_a_limit_has_its_own_deadline(shell):
    result = shell('QUORBIT_DEADLINE=$((EPOCHSECONDS + 500)); limited 10 inner bash -c \'echo $((QUORBIT_DEADLINE - EPOCHSECONDS))\'')
    assert int(result.output) in (9, 10), result.errors


def test_a_pytest_run_gets_the_deadline_of_its_share(shell, limit):
    seconds = shell('echo $((QUORBIT_DEADLINE - EPOCHSECONDS))').output
    assert abs(int(seconds) - limit.share(SHELL_SHARE)) <= 2


# --- limited --quiet: what a step printed is kept out of the log unless the step fails ----------------------

@pytest.mark.parametrize("command, status, said", [
    ("echo all well", 0, []),
    ("echo why it failed >&2; exit 3", 3, ["[quorbit] quiet step failed (status 3); what it printed:",
                                         "    why it failed"]),
    ("exit 4", 4, ["[quorbit] quiet step failed (status 4); what it printed:", "    (nothing)"]),
])
def test_a_quiet_step_shows_its_output_only_when_it_fails(shell, command, status, said):
    result = shell('limited --quiet 10 "quiet step" bash -c "$1"; echo "status $?"', command)
    assert result.output == f"status {status}\n"
    assert result.errors.splitlines() == said


def test_a_quiet_step_that_its_limit_ends_shows_what_it_had_printed(shell):
    result = shell('limited --quiet 1 "quiet step" bash -c "echo on my way; sleep 60"; echo "status $?"')
    assert result.output == "status 124\n"
    assert "limit: quiet step ran into its limit of 1 s" in result.errors
    assert result.errors.splitlines()[-2:] == ["[quorbit] what quiet step had printed:", "    on my way"]


# --- limited --hang: a start that stalled for good is told from a slow one -----------------------------------

def test_a_call_that_makes_no_progress_is_ended_as_a_hang(shell):
    status, seconds = timed(shell, 'limited --hang 1 30 "a stalled start" bash -c "sleep 60"')
    assert status == 124
    # Its hang's 1 s and a look or two, far from its limit of 30 s.
    assert 1 <= seconds < 15


def test_a_call_that_works_on_is_not_a_hang(shell):
    # Busy for 2 to 3 s, past its hang's 1 s, and then done.
    result = shell('limited --hang 1 30 "a slow start" bash -c \'end=$((EPOCHSECONDS + 3)); '
                   'while [ $EPOCHSECONDS -lt $end ]; do :; done; echo done\'; echo "status $?"')
    assert result.output == "done\nstatus 0\n", result.errors
    assert "hang" not in result.errors


def test_the_hang_is_said_as_such(shell):
    result = shell('limited --hang 1 30 "a stalled start" sleep 60')
    assert "limit: a stalled start made no progress for 1 s" in result.errors
    assert "a hang, not a slow machine" in result.errors


# --- stop_prefix: a server that is gone is stopped; one that stays is a fault --------------------------------

# A stand-in for Wine's server: a process named wineserver64 that works in the folder that Wine's server for the
# prefix would work in; and a wineserver on PATH whose -k does what each case asks.
FAKE_SERVER = r'''prefix=$1 mode=$2 bin=$3
mkdir -p "$bin" && cp "$(command -v sleep)" "$bin/wineserver64"
cat >"$bin/wineserver" <<EOF
#!/bin/bash
echo "wineserver \$*" >>"$bin/calls"
case $mode in
kills) pkill -f "^$bin/wineserver64 "; exit 0 ;;
went) pkill -f "^$bin/wineserver64 "; exit 1 ;;
*) exit 1 ;;
esac
EOF
chmod +x "$bin/wineserver"
touch "$prefix/system.reg"
if [ "$mode" != never ]; then
    echo wine-quorbit-test >"$prefix/wineserver"
    folder=$bin/wine-quorbit-test/server-$(stat -c '%d %i' "$prefix" | awk '{ printf "%x-%x", $1, $2 }')
    mkdir -p "$folder"
    [ "$mode" = gone ] || (cd "$folder" && exec "$bin/wineserver64" 600) &
    [ "$mode" = gone ] || wait_until --every 0.5 10 prefix_served "$prefix"
fi
PATH=$bin:$PATH stop_prefix "$prefix"
status=$?
prefix_served "$prefix" && echo "still served"
echo "status $status"
pkill -f "^$bin/wineserver64 "
exit 0
'''


@pytest.mark.parametrize("mode, status, calls", [
    ("never", 0, ""),      # no server ever ran there
    ("gone", 0, ""),       # one ran and ended by itself
    ("kills", 0, "wineserver -k\n"),
    ("went", 0, "wineserver -k\n"),  # it ended on its own while -k looked for it: -k fails, and none serves
    ("stays", 1, "wineserver -k\n"),
])
def test_stop_prefix_tells_a_server_gone_from_one_it_could_not_stop(shell, tmp_path, mode, status, calls):
    prefix, bin = tmp_path / "prefix", tmp_path / "bin"
    prefix.mkdir()
    result = shell(FAKE_SERVER, prefix, mode, bin)
    lines = result.output.splitlines()
    assert lines[-1] == f"status {status}", result.errors
    assert ("still served" in lines) == (mode == "stays")
    called = bin / "calls"
    assert (called.read_text() if called.exists() else "") == calls
    if mode == "stays":
        assert "still running after wineserver -k" in result.errors


# --- The console harness's X server: it comes up however loaded the machine, and a dead one is said at once ----

FAKE_XVFB = '''bin=$1 mode=$2
mkdir -p "$bin"
case $mode in
slow) printf '#!/bin/bash\\nsleep 2; echo 42 >&3; exec sleep 600\\n' ;;
dies) printf '#!/bin/bash\\necho "cannot open a display" >&2; exit 1\\n' ;;
esac >"$bin/Xvfb"
chmod +x "$bin/Xvfb"
source "$QUORBIT_ROOT/tests/lib/console.sh"
work=$(mktemp -d)
cs_init "$work" /nowhere
PATH=$bin:$PATH cs_start_display
status=$?
echo "status $status display $CS_DISPLAY"
cs_stop_display
rm -rf "$work"
'''


def test_an_x_server_that_is_slow_to_come_up_is_waited_for(shell, tmp_path):
    # A limit of 30 s: a thirtieth of it, 1 s, was once all that an X server got.
    result = shell('QUORBIT_LIMIT=30 QUORBIT_DEADLINE=$((EPOCHSECONDS + 30))\n' + FAKE_XVFB, tmp_path / "bin", "slow")
    assert result.output.splitlines()[-1] == "status 0 display :42", result.errors


def test_an_x_server_that_ended_is_said_at_once(shell, tmp_path):
    began = time.monotonic()
    result = shell(FAKE_XVFB, tmp_path / "bin", "dies")
    # At once, not after half of what is left of the test's limit.
    assert time.monotonic() - began < 10
    assert result.output.splitlines()[-1] == "status 1 display ", result.errors
    assert "Xvfb ended before it reported a display" in result.errors
    assert "cannot open a display" in result.errors


# --- The checker's driver: in the 32-bit prefix, a copy of its own that nothing has started ---------------------

@pytest.fixture
def served_prefix(tmp_path, in_background):
    """A prefix folder that a stand-in for Wine's server serves: a process named wineserver64 working in the folder
    that Wine's server for that prefix works in."""
    prefix = tmp_path / "prefix"
    prefix.mkdir()
    (prefix / "system.reg").touch()
    (prefix / "wineserver").write_text("wine-quorbit-test\n")
    found = prefix.stat()
    folder = tmp_path / "wine-quorbit-test" / f"server-{found.st_dev:x}-{found.st_ino:x}"
    folder.mkdir(parents=True)
    server = tmp_path / "wineserver64"
    shutil.copy(shutil.which("sleep"), server)
    in_background([server, "600"], 1, cwd=folder)
    wait_for(lambda: processes.serving(prefix))
    return prefix


def test_the_32_bit_checker_refuses_a_copy_that_a_server_serves(bounded, served_prefix, tmp_path):
    driver = ROOT / "tests" / "e2e" / "run_windows_check.sh"
    result = bounded([driver, tmp_path / "quorbit_check.exe", tmp_path / "Quorbit.exe", served_prefix, "32",
                      tmp_path / "junit.xml"], SHELL_SHARE)
    assert result.status == 1
    assert f"quorbit_check.exe did not run: a Wine server already serves {served_prefix}" in result.output, \
        result.output


# --- The lock of a run --------------------------------------------------------------------------------------

def test_a_run_is_alive_while_its_owner_lives(shell, sleeper, tmp_path):
    owner = sleeper()
    folder = tmp_path / "runs" / "a-run"
    assert shell('hold_run "$1" "$2" && run_alive "$1"', folder, owner.process.pid).status == 0
    assert folder.is_dir()
    owner.stop()
    wait_for(lambda: shell('run_alive "$1"', folder).status == 1)


def test_a_second_holder_is_not_needed(shell, sleeper, tmp_path):
    owner, other = sleeper(), sleeper()
    folder = tmp_path / "runs" / "a-run"
    assert shell('hold_run "$1" "$2" && hold_run "$1" "$3"', folder, owner.process.pid, other.process.pid).status == 0
    other.stop()
    assert shell('run_alive "$1"', folder).status == 0


def test_the_folders_of_runs_that_are_gone_are_removed(shell, sleeper, tmp_path):
    owner = sleeper()
    cache = tmp_path / "cache"
    alive, gone, made = (cache / "runs" / name for name in ("alive", "gone", "being-made"))
    assert shell('hold_run "$1" "$2"', alive, owner.process.pid).status == 0
    gone.mkdir()
    (cache / "runs" / "gone.lock").touch()
    made.mkdir()
    result = shell('QUORBIT_RUN_PREFIXES=/nowhere/at-all reap_dead_runs', env={"QUORBIT_CACHE": str(cache)})
    assert result.status == 0, result.errors
    assert (alive.is_dir(), gone.exists(), made.is_dir()) == (True, False, True)


# --- wait_until ---------------------------------------------------------------------------------------

def timed(shell, script, *args):
    result = shell(f'start=$EPOCHREALTIME; {script}; status=$?; echo "$status $start $EPOCHREALTIME"', *args)
    status, start, end = result.output.split()[-3:]
    return int(status), float(end) - float(start)


def test_wait_until_returns_as_soon_as_the_command_succeeds(shell, tmp_path):
    flag = tmp_path / "flag"
    status, seconds = timed(shell, '(sleep 0.5; touch "$1") & wait_until 5 test -f "$1"', flag)
    assert status == 0
    assert 0.5 <= seconds < 1.5


def test_wait_until_gives_up_after_its_limit(shell):
    status, seconds = timed(shell, "wait_until 1 false")
    assert status == 1
    assert 1 <= seconds < 1.6


@pytest.mark.parametrize("every, fewest, most", [("", 10, 22), ("--every 0.5", 2, 4)])
def test_wait_until_pauses_between_tries(shell, tmp_path, every, fewest, most):
    tries = tmp_path / "tries"
    result = shell(f'count() {{ echo >>"$1"; false; }}; wait_until {every} 1 count "$1"', tries)
    assert result.status == 1
    assert fewest <= len(tries.read_text().splitlines()) <= most


# --- made_once: what the cache holds (prefixes, the Debian 13 root) is made by one run, once ---------------------

MAKE = 'make() { echo made >>"$1/log"; [ "$2" = fail ] && return 1; touch "$1/ready"; }'


@pytest.mark.parametrize("outcome, status, makes, ready", [("succeed", 0, 1, True), ("fail", 1, 2, False)])
def test_made_once_makes_until_its_maker_succeeds(shell, tmp_path, outcome, status, makes, ready):
    result = shell(MAKE + '\nmade_once "$1/ready" "$1/lock" make "$1" "$2"; made_once "$1/ready" "$1/lock" make "$1" "$2"',
                   tmp_path, outcome)
    assert result.status == status
    assert (tmp_path / "log").read_text().count("made") == makes
    assert (tmp_path / "ready").exists() == ready


def test_made_once_waits_for_the_run_that_holds_the_lock_and_does_not_make_again(shell, tmp_path):
    # One run makes it slowly while holding the lock; the other waits, then finds it made.
    result = shell(MAKE + '\nslow() { sleep 1; make "$@"; }\n'
                   'made_once "$1/ready" "$1/lock" slow "$1" & sleep 0.3; made_once "$1/ready" "$1/lock" make "$1"; wait',
                   tmp_path)
    assert result.status == 0
    assert (tmp_path / "log").read_text().count("made") == 1


def test_a_child_that_ended_is_not_alive(shell):
    result = shell('sleep 0.2 & pid=$!; process_alive $pid && echo alive; wait_until 5 processes_ended $pid && '
                   'echo ended')
    assert result.output == "alive\nended\n"


# --- wine_loader ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("bits, loader, status", [
    ("64", "/usr/lib/wine/wine64\n", 0), ("32", "/usr/lib/wine/wine\n", 0), ("16", "", 1), ("", "", 1)])
def test_wine_loader(shell, bits, loader, status):
    result = shell('wine_loader "$1"', bits)
    assert (result.output, result.status) == (loader, status)


def test_with_wine10_in_use_the_loaders_and_programs_are_the_roots(shell):
    result = shell('QUORBIT_WINE=10 source "$1" && wine_loader 64 && wine_loader 32 && command -v wine wineboot wineserver',
                   SETUP, env={"QUORBIT_WINE": ""})
    links = ROOT / "scripts" / "wine10"
    assert result.output.split() == [str(links / "lib" / "wine64"), str(links / "lib" / "wine"),
                                     *(str(links / "bin" / name) for name in ("wine", "wineboot", "wineserver"))]
    assert result.status == 0, result.errors


def test_use_wine10_twice_puts_its_programs_on_path_once(shell):
    result = shell('use_wine10; use_wine10; tr : "\\n" <<<"$PATH" | grep -c wine10/bin')
    assert (result.output, result.status) == ("1\n", 0)


# --- The release's packages, qemu, Wine 10 ------------------------------------------------------------------

@pytest.mark.parametrize("codename, name", [("bookworm", "osslsigncode/bookworm-backports\n"),
                                            ("trixie", "osslsigncode\n")])
def test_newest_comes_from_debian_12s_backports_and_debian_13s_main(shell, codename, name):
    result = shell('debian_codename=$1; newest osslsigncode', codename)
    assert (result.output, result.status) == (name, 0)


# dpkg's version of the wine package -> the major version, and whether the test run adds Wine 10 from the root.
@pytest.mark.parametrize("version, major, needed", [
    ("8.0~repack-4", "8", True), ("9.0~repack-1", "9", True), ("10.0~repack-6", "10", False),
    ("1:11.2-1", "11", False), ("", "", False)])
def test_own_wine_major_and_whether_wine10_comes_from_a_root(shell, version, major, needed):
    result = shell('dpkg_version=$1; dpkg-query() { [ -n "$dpkg_version" ] && printf %s "$dpkg_version"; }\n'
                   'echo "[$(own_wine_major)]"; wine10_root_needed && echo needed || echo not', version)
    assert result.output == f"[{major}]\n{'needed' if needed else 'not'}\n", result.errors


# What binfmt_misc says of qemu-i386 -> whether another qemu than the one packages.sh installs runs 32-bit programs:
# none registered, ours by its path or a link to it, another, one whose file is gone (an older qemu removed).
@pytest.mark.parametrize("interpreter, other", [
    (None, False), ("ours", False), ("link", False), ("other", True), ("gone", True)])
def test_a_registration_of_another_qemu_i386_is_told_apart(shell, tmp_path, interpreter, other):
    ours, other_qemu, link = tmp_path / "qemu-i386", tmp_path / "qemu-i386-static", tmp_path / "i386-binfmt-P"
    ours.write_text("10")
    other_qemu.write_text("7.2")
    link.symlink_to(ours)
    entry = tmp_path / "entry"
    if interpreter is not None:
        path = {"ours": ours, "link": link, "other": other_qemu, "gone": tmp_path / "removed"}[interpreter]
        entry.write_text(f"enabled\ninterpreter {path}\nflags: F\noffset 0\n")
    result = shell('i386_entry=$1 qemu_i386=$2; i386_by_other_qemu && echo other || echo ours', entry, ours)
    assert result.output == ("other\n" if other else "ours\n"), result.errors


# --- scripts/test_summary.py -----------------------------------------------------------------------------

def summary(bounded, logs, ctest_status=0):
    return bounded([sys.executable, SUMMARY, logs, "42", str(ctest_status)], SHELL_SHARE, separate_errors=True)


def junit(logs, *cases):
    (logs / "junit.xml").write_text("<testsuite>" + "".join(cases) + "</testsuite>")


def test_summary_shows_failed_logs_and_the_counts(bounded, tmp_path):
    junit(tmp_path, '<testcase name="unit" status="run" time="1"/>',
          '<testcase name="lint" status="fail" time="3.4"/>',
          '<testcase name="wine.cli" status="notrun"><system-out>fixture failed</system-out></testcase>')
    (tmp_path / "lint.log").write_text("the lint log\n")
    result = summary(bounded, tmp_path)
    assert result.status == 1
    assert f"===== lint: failed after 3 s; log: {tmp_path}/lint.log\nthe lint log\n" in result.output
    assert "===== wine.cli: not run: fixture failed\n" in result.output
    assert "unit" not in result.output.replace(str(tmp_path), "")
    assert result.output.endswith(f"\n1 passed, 2 failed (logs: {tmp_path}; 42 s in all)\n")


@pytest.mark.parametrize("ctest_status, status", [(0, 0), (8, 1)])
def test_summary_of_a_run_that_passed(bounded, tmp_path, ctest_status, status):
    junit(tmp_path, '<testcase name="unit" status="run" time="1"/>')
    result = summary(bounded, tmp_path, ctest_status)
    assert result.status == status
    assert result.output == f"\n1 passed, 0 failed (logs: {tmp_path}; 42 s in all)\n"


@pytest.mark.parametrize("line, said", [
    ("second try: session help (first try: no window)", "console passed only on a second try: session help (first try: no window)"),
    ("not judged: Ctrl+C: none delivered", "console could not judge a case: Ctrl+C: none delivered")])
def test_summary_repeats_what_a_passed_test_said_of_itself(bounded, tmp_path, line, said):
    junit(tmp_path, '<testcase name="console" status="run" time="1"/>')
    (tmp_path / "console.log").write_text(f"ok    a case\n{line}\nconsole: 1 passed, 0 failed\n")
    result = summary(bounded, tmp_path)
    assert result.status == 0
    assert result.output == f"{said}\n\n1 passed, 0 failed (logs: {tmp_path}; 42 s in all)\n"


def test_summary_lists_what_each_test_used_of_the_processor(bounded, tmp_path):
    junit(tmp_path, '<testcase name="unit" status="run" time="3"/>', '<testcase name="console" status="run" time="80"/>',
          '<testcase name="lint" status="run" time="2"/>')
    (tmp_path / "unit.log").write_text("unit: used 2.5 processor-seconds in 3 s, from 20 s of the run\n")
    (tmp_path / "console.log").write_text("[console] ...\nconsole: used 41.0 processor-seconds in 80 s, from 5 s of the "
                                          "run\n")
    result = summary(bounded, tmp_path)
    assert result.status == 0, result.errors
    table = result.output.split("processor-seconds by test (44 in all), and when each ran:\n")[1].split("\n\n")[0]
    assert [line.split() for line in table.splitlines()] == [["41.0", "cpu-s", "80", "s", "5-", "85", "s", "console"],
                                                            ["2.5", "cpu-s", "3", "s", "20-", "23", "s", "unit"]]


def test_a_profiled_test_says_what_it_and_all_it_started_used(bounded, tmp_path):
    # A test whose work is done by a process that left its session, as Wine's server does; it says what it used.
    work = tmp_path / "work"
    busy = (f'setsid {sys.executable} -c "import time; sum(range(2 * 10 ** 7)); '
            f'open(\'{work}\', \'w\').write(str(time.process_time()))" & wait')
    result = bounded(["bash", ROOT / "tests" / "in_run.sh", "busy", "60", "bash", "-c", busy], SHELL_SHARE,
                     env=dict(os.environ, QUORBIT_PROFILE="1", QUORBIT_TEST_LOGS=str(tmp_path)))
    assert result.status == 0, result.output
    used = [line.split() for line in result.output.splitlines() if line.startswith("busy: used ")]
    if not used:
        pytest.skip("no processor-accounting group can be made here (no writable cgroup file system)")
    assert float(used[0][2]) >= round(float(work.read_text()), 1) > 0, used


def checker_record(logs, name, properties):
    """A quorbit_check.exe JUnit record in the run's quorbit_check/ folder, with these suite properties."""
    folder = logs / "quorbit_check"
    folder.mkdir(exist_ok=True)
    said = "".join(f'<property name="{key}" value="{value}"/>' for key, value in properties.items())
    (folder / name).write_text(f'<testsuites><testsuite name="quorbit_check"><properties>{said}</properties>'
                               '<testcase name="cli.x"><properties><property name="against-wine" value="99"/>'
                               '</properties></testcase></testsuite></testsuites>')


def test_summary_gives_each_checker_records_figures(bounded, tmp_path):
    junit(tmp_path, '<testcase name="windows.64" status="run" time="1"/>')
    figures = {"against-windows": "64", "against-wine": "7", "not-shown": "2", "host-probes": "1"}
    checker_record(tmp_path, "windows.64.xml", {"host": "Wine 8.0, as Windows 10.0 build 19045", "expect": "64",
                                                "groups": "cli batch launch console pty", **figures})
    checker_record(tmp_path, "windows10.32.xml", {"host": "Wine 10.0", "expect": "32", "groups": "cli",
                                                  **figures, "against-wine": "0"})
    checker_record(tmp_path, "old.xml", {"host": "Wine 8.0", "expect": "64"})
    (tmp_path / "quorbit_check" / "notes.txt").write_text("not a record")
    result = summary(bounded, tmp_path)
    assert result.status == 0
    assert result.output == (
        "old: no figures in its record (KeyError: 'against-windows')\n"
        "windows.64 (Wine 8.0, as Windows 10.0 build 19045; --expect 64; groups cli batch launch console pty): checks "
        "of Quorbit.exe judged against Windows' expectations 64, against a declared alternative of that Wine 7, not "
        "shown there 2; probes of the host 1\n"
        "windows10.32 (Wine 10.0; --expect 32; groups cli): checks of Quorbit.exe judged against Windows' expectations "
        "64, against a declared alternative of that Wine 0, not shown there 2; probes of the host 1\n"
        f"\n1 passed, 0 failed (logs: {tmp_path}; 42 s in all)\n")


@pytest.mark.parametrize("xml, said", [
    (None, "ctest wrote no"), ("<testsuite>", "ctest wrote no"), ("<testsuite/>", "no test matches")])
def test_summary_of_a_run_with_nothing_to_count(bounded, tmp_path, xml, said):
    if xml is not None:
        (tmp_path / "junit.xml").write_text(xml)
    result = summary(bounded, tmp_path)
    assert result.status == 1
    assert said in result.output
