#!/usr/bin/python3
"""What belongs to a run, or to one call under a limit, and ending it with all it started.

Every process that a run starts carries QUORBIT_RUN_TAG in its environment: a list of words, the run's
own first, and one more for each call under a limit that it is part of (limited in processes.sh, the
`bounded` fixture of tests/conftest.py). Wine hands the environment on to the Windows programs and the
servers it starts, and `wineserver -p` leaves any process group or session, so the tag, not a group or a
command line, says what belongs to what.

    processes.py list TAG                 each process carrying TAG: its pid and command line
    processes.py end [--grace SECONDS] [--log FILE] TAG
        SIGTERM to each process carrying TAG, SIGKILL to those still there after SECONDS (default 2);
        again for what they started meanwhile. Prints what it ended; status 1 when something outlived
        SIGKILL. With --log, every process ended is named in FILE (added to its end), and standard
        output names only those that do not serve a Wine prefix (serves_a_prefix).
    processes.py watch --hang SECONDS --limit SECONDS --pid PID TAG
        Waits until process PID has ended, and prints "ended"; or until the limit, "limit"; or until the
        processes carrying TAG have made no progress for the hang's seconds (none used the processor, started
        or ended), "hang". It ends nothing itself.
    processes.py serving PREFIX
        Status 0 when a Wine server serves the prefix PREFIX now, 1 when none does.
The process asking, and those that started it, are never named: they carry the tag too. A process that
reads what this prints carries it as well, when it shares the caller's tag: so the caller takes the
output whole ($(...), a file), never through a pipe into a command of its own.
"""
import argparse
import os
import pathlib
import re
import signal
import sys
import time

import psutil

TAG_VARIABLE = "QUORBIT_RUN_TAG"


def tagged(tag):
    """The processes whose tag holds TAG (or any of the words of a set of them: one look at every process for many
    calls' tags), but for this one and its ancestors; zombies have ended."""
    wanted = {tag} if isinstance(tag, str) else set(tag)
    mine = {os.getpid()} | {parent.pid for parent in psutil.Process().parents()}
    found = []
    for process in psutil.process_iter():
        if process.pid in mine:
            continue
        try:
            if wanted & set(process.environ().get(TAG_VARIABLE, "").split()) and \
                    process.status() != psutil.STATUS_ZOMBIE:
                found.append(process)
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
            continue
    return found


def ended(process):
    try:
        return process.status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def signal_all(processes, number):
    for process in processes:
        try:
            process.send_signal(number)
        except psutil.NoSuchProcess:
            pass


def wait_for(processes, seconds):
    """The processes still running after at most SECONDS; a zombie has ended, whoever its parent is."""
    end = time.monotonic() + seconds
    left = [process for process in processes if not ended(process)]
    while left and time.monotonic() < end:
        time.sleep(0.05)
        left = [process for process in left if not ended(process)]
    return left


def describe(process):
    try:
        return f"{process.pid} {' '.join(process.cmdline())[:200]}"
    except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
        return f"{process.pid} (gone)"


# What Wine starts by itself in every prefix, whatever program it was asked to run there: its server, and
# these programs of the prefix's system folder. Every run with a prefix of its own leaves them running
# until its end stops them.
WINE_SERVER = re.compile(r"wineserver(32|64)?")
WINE_SERVICES = {"services.exe", "winedevice.exe", "plugplay.exe", "svchost.exe", "rpcss.exe", "explorer.exe",
                 "winemenubuilder.exe", "wineboot.exe"}
WINE_SYSTEM_FOLDERS = {r"c:\windows\system32", r"c:\windows\syswow64"}


def serves_a_prefix(process):
    """Whether PROCESS is Wine's server or a program that Wine starts by itself in a prefix, not one that a
    run asked for. Wine writes a Windows program's path over its command line, sometimes with its arguments
    in the same word; none of these programs' paths holds a space."""
    try:
        words = " ".join(process.cmdline()).split()
    except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
        return False
    if not words:
        return False
    if WINE_SERVER.fullmatch(os.path.basename(words[0])):
        return True
    folder, _, name = words[0].lower().rpartition("\\")
    return folder in WINE_SYSTEM_FOLDERS and name in WINE_SERVICES


def progress(tag):
    """What the processes carrying TAG have done so far: each one (by pid and start) with the processor time it
    has used. It changes while any of them works, starts or ends; it stays the same while all of them wait."""
    done = {}
    for process in tagged(tag):
        try:
            with process.oneshot():
                times = process.cpu_times()
                done[(process.pid, process.create_time())] = round(times.user + times.system, 2)
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
            continue
    return done


# How often watch looks: each look reads every process's environment.
WATCH_EVERY = 1.0


def watch(pid, tag, limit, hang):
    """"ended" once PID has ended, "limit" after LIMIT seconds, "hang" once the processes carrying TAG have made
    no progress for HANG seconds."""
    began = time.monotonic()
    last, last_change = None, began
    while True:
        now = time.monotonic()
        try:
            if psutil.Process(pid).status() == psutil.STATUS_ZOMBIE:
                return "ended"
        except psutil.NoSuchProcess:
            return "ended"
        if now - began >= limit:
            return "limit"
        done = progress(tag)
        if done != last:
            last, last_change = done, now
        elif now - last_change >= hang:
            return "hang"
        time.sleep(min(WATCH_EVERY, max(0.05, limit - (now - began))))


def server_folder(prefix):
    """The folder in which Wine's server for PREFIX works (its current folder while it runs), as Wine names it:
    server-DEVICE-INODE of the prefix, in the folder that the prefix's file `wineserver` names. None before any
    server has run there."""
    try:
        base = (pathlib.Path(prefix) / "wineserver").read_text().strip()
        found = os.stat(prefix)
    except OSError:
        return None
    return base, f"server-{found.st_dev:x}-{found.st_ino:x}"


def serving(prefix):
    """The Wine server processes that serve PREFIX now. They are told by the folder they work in, which holds the
    prefix's device and inode, so that a server in another mount namespace (the Debian 13 root's) is found too."""
    folder = server_folder(prefix)
    if folder is None:
        return []
    found = []
    for process in psutil.process_iter(["name"]):
        if not WINE_SERVER.fullmatch(process.info["name"] or ""):
            continue
        try:
            where = pathlib.PurePath(os.readlink(f"/proc/{process.pid}/cwd"))
        except OSError:
            continue
        if (where.parent.name, where.name) == folder and not ended(process):
            found.append(process)
    return found


def end(tag, grace=2.0, report=None):
    """Ends every process carrying TAG (or any of a set of tags, as tagged): SIGTERM, then SIGKILL after GRACE
    seconds. What they started while
    they ended gets SIGKILL at once, twice at most. REPORT(process) hears of each process before it is
    ended. Returns those that outlived SIGKILL (stuck in the kernel)."""
    stuck = []
    for first in (True, False, False):
        found = [process for process in tagged(tag) if process.pid not in {p.pid for p in stuck}]
        if not found:
            break
        for process in found:
            if report:
                report(process)
        left = found
        if first:
            signal_all(found, signal.SIGTERM)
            left = wait_for(found, grace)
        signal_all(left, signal.SIGKILL)
        stuck = wait_for(left, 1.0)
    return stuck


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("list").add_argument("tag")
    ending = commands.add_parser("end")
    ending.add_argument("--grace", type=float, default=2.0)
    ending.add_argument("--log")
    ending.add_argument("tag")
    watching = commands.add_parser("watch")
    watching.add_argument("--hang", type=float, required=True)
    watching.add_argument("--limit", type=float, required=True)
    watching.add_argument("--pid", type=int, required=True)
    watching.add_argument("tag")
    commands.add_parser("serving").add_argument("prefix")
    arguments = parser.parse_args()
    if arguments.command == "list":
        for process in tagged(arguments.tag):
            print(describe(process))
        return 0
    if arguments.command == "watch":
        print(watch(arguments.pid, arguments.tag, arguments.limit, arguments.hang))
        return 0
    if arguments.command == "serving":
        return 0 if serving(arguments.prefix) else 1
    log = None
    if arguments.log:
        try:
            log = open(arguments.log, "a")
        except OSError as error:
            print(f"  (every process ended is named here: {error})", flush=True)

    def report(process):
        line = f"  ending {describe(process)}"
        if log:
            print(line, file=log, flush=True)
        if not log or not serves_a_prefix(process):
            print(line, flush=True)
    stuck = end(arguments.tag, arguments.grace, report=report)
    for process in stuck:
        print("  outlived SIGKILL:", describe(process))
    return 1 if stuck else 0


if __name__ == "__main__":
    sys.exit(main())
