# What the help costs while it waits at a More prompt in a real Wine console window: processor time of the waiting
# Quorbit.exe, and the delay from a key to the next screen being drawn. A benchmark, not a test: it prints figures
# and checks nothing against a goal. bench/help_wait.sh runs it through pytest (it is no test_ module, so no test
# run collects it), with the console test's window driver (console_window.py) and fixtures. Its settings come from
# the environment, as bench/help_wait.sh documents them: HELP_WAIT_EXES (the exes, separated by ":"), WAIT_SECONDS,
# ROUNDS and POLL_MS.
import os
import pathlib
import shutil
import statistics
import struct
import time

import pytest

import console_window
import help_screens

EXES = [pathlib.Path(exe) for exe in os.environ.get("HELP_WAIT_EXES", "").split(os.pathsep) if exe]
WAIT_SECONDS = float(os.environ.get("WAIT_SECONDS") or 10)
ROUNDS = int(os.environ.get("ROUNDS") or 10)
POLL_MS = int(os.environ.get("POLL_MS") or 1)
# A watch request's answer: the screen counts as fully drawn once it has stood still this long; the watcher gives up
# after WATCH_MS.
SETTLE_MS = 300
WATCH_MS = 10000
# The dump server's pause, which keeps the console quiet while processor time is measured, outlasts the measure by
# this much; the measure then waits out the rest of it before it asks the server anything again.
PAUSE_BEYOND = 3
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
MACHINES = {0x014C: "32-bit x86", 0x8664: "x86-64"}


def machine_of(exe):
    """The machine field of a PE file's header."""
    data = exe.read_bytes()
    header = struct.unpack_from("<I", data, 0x3C)[0]
    return MACHINES.get(struct.unpack_from("<H", data, header + 4)[0], "unknown machine")


def process_of(window, program):
    """The one process of the session whose command line names PROGRAM: for a 32-bit exe the qemu process that runs
    Wine and the exe, for a 64-bit one the Wine process itself."""
    for process in console_window.processes.tagged(window.run.tag):
        if program in " ".join(process.cmdline()):
            return process
    return None


def processor_time(pid):
    """A Linux process's processor time, all its threads: clock ticks (utime + stime of /proc/PID/stat) and
    nanoseconds (the scheduler's own count, /proc/PID/task/*/schedstat)."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rpartition(") ")[2].split()
    nanoseconds = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            nanoseconds += int((task / "schedstat").read_text().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return int(fields[11]) + int(fields[12]), nanoseconds


def machine_ticks():
    """Busy and idle clock ticks of the whole machine (all cores; steal counts as busy)."""
    values = [int(value) for value in pathlib.Path("/proc/stat").read_text().splitlines()[0].split()[1:]]
    return values[0] + values[1] + values[2] + values[5] + values[6] + values[7], values[3] + values[4]


def measure_wait(window, label, quorbit, conhost):
    """Processor time of Quorbit.exe and of the console host over WAIT_SECONDS of waiting, with the dump server told
    to keep still meanwhile; also how busy the machine was, since others share it."""
    events = window.dump("queue.txt").values.get("input_events", "?")
    window.request(f"pause {int((WAIT_SECONDS + PAUSE_BEYOND) * 1000)}")
    time.sleep(1)
    before = [processor_time(quorbit.pid), processor_time(conhost.pid), machine_ticks(), time.monotonic_ns()]
    time.sleep(WAIT_SECONDS)
    after = [processor_time(quorbit.pid), processor_time(conhost.pid), machine_ticks(), time.monotonic_ns()]
    seconds = (after[3] - before[3]) / 1e9
    busy, idle = (after[2][i] - before[2][i] for i in (0, 1))
    print(f"{label}, {seconds:.2f} s; processor time and share of one core:")
    for name, index in (("Quorbit.exe", 0), ("conhost.exe", 1)):
        ticks = after[index][0] - before[index][0]
        nanoseconds = after[index][1] - before[index][1]
        print(f"  {name}  {nanoseconds / 1e6:7.1f} ms = {100 * nanoseconds / 1e9 / seconds:5.2f} %   (clock ticks: "
              f"{ticks} = {100 * ticks / CLOCK_TICKS / seconds:.2f} %)")
    print(f"  (events in the console input queue: {events}; whole machine {100 * busy / (busy + idle):.0f} % busy "
          f"meanwhile)")
    # The dump server answers again once its pause is over.
    time.sleep(PAUSE_BEYOND - 1 + 0.5)


def timed_key(window, key, name):
    """Sends KEY while console_dump.exe watches the window; in milliseconds: from just before xdotool starts to the
    first change of the screen and to the last change before it stays still, xdotool's own run (through the shared
    bounded run), and the same two delays counted from the moment the key showed up in the console's input queue
    (None when the program took it before the watcher saw it)."""
    for stale in (name, f"{name}.armed"):
        (window.h.ipc / stale).unlink(missing_ok=True)
    window.request(f"watch {name} {SETTLE_MS} {WATCH_MS} {POLL_MS}")
    window.answer(f"{name}.armed", "the watcher armed")
    sent = time.time_ns() / 1000
    window.key(key)
    done = time.time_ns() / 1000
    answer = console_window.Dump(window.answer(name, "the watcher's answer"))
    queued, first, last = (int(answer.values.get(item, "0")) for item in
                           ("key_queued_us", "first_change_us", "last_change_us"))
    if first == 0:
        return None
    return ((first - sent) / 1000, (last - sent) / 1000, (done - sent) / 1000,
            (first - queued) / 1000 if queued else None, (last - queued) / 1000 if queued else None)


def spread(values):
    """min / median / max of the figures given."""
    values = [value for value in values if value is not None]
    if not values:
        return "no data"
    return (f"min {min(values):6.1f}  median {statistics.median(values):6.1f}  max {max(values):6.1f} ms "
            f"({len(values)} keys)")


def report(keys):
    print(f"  from xdotool start to first change:   {spread(key[0] for key in keys)}")
    print(f"  from xdotool start to fully drawn:    {spread(key[1] for key in keys)}")
    print(f"  from key queued to first change:      {spread(key[3] for key in keys)}")
    print(f"  from key queued to fully drawn:       {spread(key[4] for key in keys)}")


@pytest.mark.parametrize("exe", EXES, ids=[f"{exe.parent.name}/{exe.name}" for exe in EXES])
def test_help_wait(console_windows, help_pages, exe):
    harness = console_windows
    print(f"\n== {exe} ({machine_of(exe)})")
    shutil.copy(exe, harness.work / "Quorbit.exe")
    window = harness.open("wait", ["@echo off", 'cd /d "%~dp0"', harness.serve(), "Quorbit.exe /?",
                                   r">ipc\quit echo quit"])
    at_more = console_window.shows_prompt(help_pages.first_screen(help_screens.BODY_ATTRIBUTE))
    at_end = console_window.shows_prompt(help_pages.second_screen())
    window.wait_screen("screen.txt", at_more, "the first More prompt")
    quorbit, conhost = process_of(window, "Quorbit.exe"), process_of(window, "conhost.exe")
    assert quorbit is not None and conhost is not None, "Quorbit.exe's or conhost.exe's process not found"

    # Start-up work has died down by now: a quiet wait.
    measure_wait(window, "waiting at the More prompt (a key test every 50 ms)", quorbit, conhost)
    down, up = [], []
    for round_number in range(1, ROUNDS + 1):
        for key, keys, prompt, what in (("Next", down, at_end, "the End prompt"),
                                        ("Up", up, at_more, "the More prompt")):
            timed = timed_key(window, key, f"{key.lower()}{round_number}")
            if timed is None:
                print(f"round {round_number}: {key} not seen")
                break
            keys.append(timed)
            window.wait_screen("screen.txt", prompt, what)
        else:
            continue
        break
    print(f"Page Down at the More prompt (polled every 50 ms) -> lines {help_pages.page}-39 and the End prompt:")
    report(down)
    print("Up at the End prompt (a blocking read) -> the first page and the More prompt:")
    report(up)
    print(f"  (xdotool start to exit:               {spread(key[2] for key in down + up)})")
    # For comparison: the End prompt waits in one blocking read, with no polling at all.
    window.key("Next")
    window.wait_screen("screen.txt", at_end, "the End prompt")
    measure_wait(window, "waiting at the End prompt (a blocking read)", quorbit, conhost)
    window.key("Escape")
    window.end(harness.limit.share(console_window.X_TOOL_SHARE))
