# A real Wine console window, driven as a user drives one: an X server of its own (Xvfb), per session a wineconsole
# window on a Wine desktop of its own running a batch file, keys through X (xdotool), and the console read back cell
# by cell with its attributes by console_dump.exe --serve, which the batch starts inside it beside the program under
# test. What the console test (test_console.py) and the help benchmark (bench_help_wait.py, which bench/help_wait.sh
# runs) share, through the console_windows fixture of tests/e2e/conftest.py. Every process starts through the shared
# fixtures (wine, bounded, in_background): each has a word of its own in the run's tag and ends the one way.
import datetime
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts" / "lib"))
import processes  # noqa: E402  (scripts/lib/processes.py: which processes carry a tag)

# Wine's channels in a session's log: the desktop's own, with times and thread ids. +console and +x11drv write
# megabytes while console_dump.exe polls, and change the timing; QUORBIT_CONSOLE_WINEDEBUG replaces these for a
# hunt that needs more.
SESSION_CHANNELS = os.environ.get("QUORBIT_CONSOLE_WINEDEBUG") or "fixme-all,+timestamp,+pid,+explorer"
# Wine's own failure, seen under load: a new desktop's processes could not load the X11 driver, so the console got
# no window and the batch ran on a console that nobody sees. That says nothing of the program under test.
LOST_X11 = b"nodrv_CreateWindow"
# A first try that still runs without its window after this share of the test's limit has lost it as Wine now and
# then does, and is started once more; the second try waits as long as the test has time.
WINDOW_SHARE = 1 / 11
# What every wait leaves of the test's limit: the time to end what runs and to report. A wait for what always comes
# (the X server, a window, a prompt, a dump) gives up only there, or at once when what it waits on has ended.
WAIT_RESERVE = 1 / 5
# One call of an X tool (xdotool, xwininfo, ImageMagick): far from the milliseconds it takes, so that only a hang
# runs into it.
X_TOOL_SHARE = 1 / 60
# What lives as long as the test: the X server, the prefix's keeper, a session, the dump server in it.
WHOLE_TEST = 1
# How long the last session gets to end by itself when the harness closes, before it is ended.
CLOSING_SHARE = 1 / 60
SCREEN = "1024x768"


class Missing(Exception):
    """What a wait waited for did not come; the message says what, and whether it was still on its way."""


class Lost(Missing):
    """A session's window did not come for Wine's sake: a second try is due."""


def until(condition, what, limit, alive=None, seconds=None, every=0.05):
    """The first true value of condition(), asked every EVERY seconds. Raises Missing when ALIVE (the Started run
    that what is awaited comes from) has ended without it, when SECONDS have passed (for a wait whose end is a cue,
    not a failure), or when what is left of the test's limit has come down to its reserve while ALIVE still ran:
    then it hung, since what is awaited here always comes while the test has time."""
    began = time.monotonic()
    end = began + limit.left() - limit.share(WAIT_RESERVE)
    if seconds is not None:
        end = min(end, began + seconds)
    while True:
        value = condition()
        if value:
            return value
        if alive is not None and alive.ended.is_set():
            # What it sent before it ended may have come meanwhile.
            value = condition()
            if value:
                return value
            raise Missing(f"{what} did not come: {alive.what} ended first, after {time.monotonic() - began:.0f} s "
                          f"of waiting")
        if time.monotonic() >= end:
            running = f", while {alive.what} still ran" if alive is not None else ""
            raise Missing(f"{what} did not come within {time.monotonic() - began:.0f} s{running} (the test's limit "
                          f"{limit.seconds:.0f} s, {limit.left():.0f} s of it left)")
        time.sleep(every)


# --- What console_dump.exe writes of a console (its format is atop tests/wine_tools/console_dump.cpp) -----------

ESCAPED = re.compile(rb"\\(\\|x[0-9A-Fa-f]{2})")


class Dump:
    """One dump: .values (each item's fields as text, the first of each name), .rows ({buffer row: (its cells as
    bytes, its attribute runs as ((attribute, count), ...))}), and .whole, false when console_dump.exe could not
    read all of it (or answered "error")."""

    def __init__(self, data):
        self.values, self.rows, self.whole = {}, {}, False
        texts, runs = {}, {}
        for line in data.splitlines():
            key, _, rest = line.partition(b" ")
            if key == b"chars":
                row, _, cells = rest.partition(b" ")
                texts[int(row)] = ESCAPED.sub(self._byte, cells[1:-1])
            elif key == b"attrs":
                row, *items = rest.split()
                runs[int(row)] = tuple((int(a, 16), int(n)) for a, n in (item.split(b":") for item in items))
            elif key == b"end":
                self.whole = True
            elif rest:
                self.values.setdefault(key.decode(), rest.decode())
        self.rows = {row: (texts.get(row, b""), runs.get(row, ())) for row in texts.keys() | runs.keys()}
        self.whole = self.whole and "attribute" in self.values

    @staticmethod
    def _byte(match):
        code = match.group(1)
        return code if code == b"\\" else bytes([int(code[1:], 16)])

    def numbers(self, key):
        return tuple(int(field) for field in self.values.get(key, "").split())

    @property
    def attribute(self):
        return int(self.values["attribute"], 16) if "attribute" in self.values else None

    def row(self, number):
        return self.rows.get(number, (b"", ()))

    def shown(self):
        """The visible window, a row a line, for messages."""
        _, top, _, bottom = self.numbers("window") or (0, 0, 0, -1)
        lines = [f"  cursor {self.values.get('cursor')}, attribute {self.values.get('attribute')}"]
        for number in range(top, bottom + 1):
            text, runs = self.row(number)
            lines.append(f"  {number:3d} {text.decode('latin-1'):80s} {' '.join(f'{a:02X}:{n}' for a, n in runs)}")
        return "\n".join(lines)


def differences(dump, screen):
    """What in DUMP differs from SCREEN (a help_screens.Screen): each row's text and attributes, the cursor, the
    attribute for new text, and the rows below the window where SCREEN says the buffer was cleared. [] when
    nothing does."""
    width, height = screen.width, len(screen.rows)
    if not dump.whole:
        return ["no whole dump of the console to read back (console_dump.exe could not read it all)"]
    if dump.numbers("window") != (0, 0, width - 1, height - 1):
        return [f"the window is {dump.values.get('window')}, this test needs wineconsole's {width}x{height} at the top"]
    faults = []
    for number, (text, runs) in enumerate(screen.rows):
        got_text, got_runs = dump.row(number)
        if got_text != text:
            faults.append(f"row {number + 1} text\n   got:  |{got_text.decode('latin-1')}|\n"
                          f"   want: |{text.decode('latin-1')}|")
        if got_runs != runs:
            faults.append(f"row {number + 1} attributes: got {' '.join(f'{a:02X}:{n}' for a, n in got_runs)}, "
                          f"want {' '.join(f'{a:02X}:{n}' for a, n in runs)}")
    if dump.numbers("cursor") != screen.cursor:
        faults.append(f"cursor at {dump.values.get('cursor')}, want {screen.cursor[0]} {screen.cursor[1]}")
    if dump.attribute != screen.attribute:
        faults.append(f"current attribute {dump.values.get('attribute')}, want {screen.attribute:02X}")
    if screen.cleared_below is not None:
        blank = (b" " * width, ((screen.cleared_below, width),))
        buffer_height = (dump.numbers("size") or (0, 0))[1]
        below = [number for number in range(height, buffer_height) if dump.row(number) != blank]
        if below:
            faults.append(f"buffer row {below[0] + 1}, below the window, not cleared to {screen.cleared_below:02X}")
    return faults


def shows_prompt(screen):
    """Whether a dump shows the prompt that SCREEN waits at: its row's text, the cursor just after it, and the
    attribute it waits in (after the End prompt the pager sets 0x07 again before it reads the key)."""
    _, row = screen.cursor
    return lambda dump: (dump.numbers("cursor") == screen.cursor and dump.row(row)[0] == screen.rows[row][0] and
                         dump.attribute == screen.attribute)


# --- The X server, the prefix's keeper and the sessions ------------------------------------------------------

class Harness:
    """The console windows of one test: start() brings up the X server and the prefix's keeper, open(NAME, BATCH)
    a session, close() ends all of it. WORK is the sessions' working folder, LOGS where each session's Wine output
    goes (NAME.log)."""

    def __init__(self, work, logs, limit, wine, bounded, in_background, second_tries, dump_exe):
        self.work, self.logs, self.limit = work, logs, limit
        self.wine, self.bounded, self.in_background, self.second_tries = wine, bounded, in_background, second_tries
        self.ipc = work / "ipc"
        self.ipc.mkdir(parents=True, exist_ok=True)
        self.logs.mkdir(parents=True, exist_ok=True)
        # The x86_64 build: it runs without emulation, so that polling the console stays cheap.
        shutil.copy(dump_exe, work / "console_dump.exe")
        self.display = self.xvfb = self.keeper = self.session = None
        self.sessions = 0

    def start(self):
        self._start_display()
        self._start_keeper()

    def _start_display(self):
        """Xvfb on a display number that it picks itself and writes out once it serves (-displayfd)."""
        reported = self.work / "display"
        with open(reported, "wb") as number, open(self.logs / "xvfb.log", "ab") as log:
            self.xvfb = self.in_background(
                ["Xvfb", "-displayfd", str(number.fileno()), "-screen", "0", f"{SCREEN}x24", "-nolisten", "tcp"],
                WHOLE_TEST, what="Xvfb", pass_fds=(number.fileno(),), stdout=log, stderr=subprocess.STDOUT)
        found = until(lambda: re.match(rb"([0-9]+)\n", reported.read_bytes()), "Xvfb's display number", self.limit,
                      alive=self.xvfb)
        self.display = f":{found.group(1).decode()}"

    def _start_keeper(self):
        """Wine's first process in a prefix starts its default desktop, which keeps the display it was born with:
        born without one (another test's Wine run), it gives wineconsole no window; born on this X server, it would
        die with it under others' work. So every session gets a desktop of its own, and first a process without
        DISPLAY holds the prefix open: cmd /k reading a pipe that it holds open for writing itself, so that its
        read never ends."""
        folder = self.work / "keeper"
        folder.mkdir(exist_ok=True)
        os.mkfifo(folder / "keep")
        pipe = os.open(folder / "keep", os.O_RDWR)
        try:
            self.keeper = self.wine(64, "cmd", "/k", "echo ready>keeper.txt", loader=64, share=WHOLE_TEST, tries=1,
                                    what="the prefix's keeper (cmd /k, without DISPLAY)", cwd=folder, stdin=pipe,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env={key: value for key, value in os.environ.items() if key != "DISPLAY"})
        finally:
            os.close(pipe)
        until((folder / "keeper.txt").exists, "Wine's cmd.exe answering in the prefix", self.limit, alive=self.keeper)

    def x(self, *command):
        """An X tool's run on this display, bounded; its result (conftest's Started.result())."""
        return self.bounded(list(command), X_TOOL_SHARE, separate_errors=True,
                            env=dict(os.environ, DISPLAY=self.display))

    def serve(self):
        """The batch line that starts the dump server in the console, for as long as the test may last."""
        return f"start /b console_dump.exe --serve ipc {int(self.limit.seconds)}"

    def open(self, name, batch):
        """A new console window running NAME.bat, whose lines are BATCH (one of them serve()), once its window is
        on this X server and its dump server answers. A session whose window did not come for Wine's sake is
        started once more, and a line "second try: session NAME ..." says so. Raises Missing when it failed."""
        (self.work / f"{name}.bat").write_bytes("".join(line + "\r\n" for line in batch).encode())
        first_try = None
        for attempt in (1, 2):
            self.session = Session(self, name)
            try:
                self.session.find_window(first_try=attempt == 1)
            except Lost as lost:
                if attempt == 2:
                    raise
                first_try = lost
                self.session.note(f"starting session {name} again")
                continue
            if first_try is not None:
                self.second_tries.append(f"second try: session {name} (first try: {first_try}; see "
                                         f"{self.session.log})")
            return self.session

    def close(self):
        if self.session is not None:
            self.session.end(self.limit.share(CLOSING_SHARE))
        for started in (self.keeper, self.xvfb):
            if started is not None:
                started.stop()


class Session:
    """One console window: its Wine run (.run, a Started), the window's X id, keys, and dumps asked of the dump
    server through files in WORK/ipc."""

    def __init__(self, harness, name):
        harness.sessions += 1
        if harness.session is not None:
            harness.session.end(0)
        self.h, self.name, self.window = harness, name, None
        for old in harness.ipc.iterdir():
            old.unlink()
        self.began = time.time()
        self.log = harness.logs / f"{name}.log"
        desktop = f"quorbit-console-{os.getpid()}-{harness.sessions}"
        with open(self.log, "ab") as log:
            log.write(f"== {datetime.datetime.now()}: {name}.bat on desktop {desktop}\n".encode())
            log.flush()
            self.log_from = log.tell()
            self.run = harness.wine(64, "explorer", f"/desktop={desktop},{SCREEN}", "wineconsole", "cmd", "/c",
                                    f"{name}.bat", loader=64, debug=SESSION_CHANNELS, share=WHOLE_TEST, tries=1,
                                    what=f"the console session {name}", cwd=harness.work,
                                    env=dict(os.environ, DISPLAY=harness.display), stdout=log,
                                    stderr=subprocess.STDOUT)

    def over(self):
        return self.run.ended.is_set()

    def note(self, text):
        """A line in the session's log and in the case's output."""
        print(f"[console] {text}")
        with open(self.log, "a") as log:
            print(f"[console] {text}", file=log)

    def wine_said(self):
        """What Wine printed in this try of the session."""
        with open(self.log, "rb") as log:
            log.seek(self.log_from)
            return log.read()

    def wine_said_last(self, lines):
        return b"\n".join(self.wine_said().splitlines()[-lines:]).decode(errors="replace")

    def find_window(self, first_try):
        """The console window, the only one named after cmd.exe on this X server (xdotool search --sync, which
        waits for it), then the dump server's "serving" file. Lost when the window did not come for Wine's sake:
        no window within WINDOW_SHARE of the limit on a first try while the session ran, or a session that ended
        without one after Wine lost its X11 driver. Missing when the session ended otherwise first: the batch ran
        and finished, and a second try would hide that."""
        search = self.h.in_background(["xdotool", "search", "--sync", "--name", r"cmd\.exe$"], WHOLE_TEST,
                                      what="xdotool search --sync for the console window", separate_errors=True,
                                      env=dict(os.environ, DISPLAY=self.h.display))
        began = time.monotonic()
        try:
            until(lambda: search.ended.is_set() or self.over(), f"the console window of session {self.name}",
                  self.h.limit, seconds=self.h.limit.share(WINDOW_SHARE) if first_try else None, every=0.1)
        except Missing as missing:
            search.stop()
            self.evidence(str(missing))
            raise Lost(f"no console window within {time.monotonic() - began:.0f} s while the session ran") from None
        if not search.ended.is_set():
            search.stop()
        found = search.result()
        self.window = found.output.split()[0] if found.status == 0 and found.output.split() else None
        if self.window is None:
            if LOST_X11 in self.wine_said():
                self.evidence("the session ended without a window: Wine could not load its X11 driver there")
                raise Lost("Wine could not load its X11 driver in the session, which ended without a window")
            raise Missing(f"the session ended before its console window was seen: the case failed, not the window; "
                          f"no second try\n{self.ended()}")
        try:
            until((self.h.ipc / "serving").exists, "console_dump.exe --serve in the console", self.h.limit,
                  alive=self.run)
        except Missing as missing:
            raise Missing(f"{missing}\n{self.ended()}" if self.over() else str(missing)) from None

    def evidence(self, why):
        """What a session without a window looks like, in its log: the X server's windows, the session's
        processes, what Wine printed."""
        tree = self.h.x("xwininfo", "-root", "-tree")
        running = "\n".join(f"  {process.pid} {' '.join(process.cmdline())[:200]}"
                            for process in processes.tagged(self.run.tag))
        said = self.wine_said_last(40)
        self.note(f"{why}; the windows on {self.h.display}:\n{tree.output}{tree.errors}\nthe session's processes:\n"
                  f"{running}\nwhat Wine printed (the last 40 lines):\n{said}")

    def ended(self):
        """How a session that ended by itself ended: its status, what the batch wrote, what Wine printed."""
        wrote = []
        for path in sorted(self.h.work.rglob("*")):
            if path.is_file() and path.stat().st_mtime >= self.began:
                data = path.read_bytes()
                wrote.append(f"  {path.relative_to(self.h.work)} ({len(data)} bytes):\n    " +
                             data[:2000].decode(errors="replace").replace("\r", "").replace("\n", "\n    "))
        said = self.wine_said_last(20)
        return (f"the session ended with status {self.run.process.returncode}; what the batch wrote:\n" +
                "\n".join(wrote) + f"\nwhat Wine printed (the last 20 lines of {self.log}):\n{said}")

    def key(self, *keys):
        """KEYS sent to the console window, one after the other (X keysym names: Next, Up, Escape, ...)."""
        sent = self.h.x("xdotool", "key", "--window", self.window, *keys)
        if sent.status != 0:
            raise Missing(f"xdotool could not send {' '.join(keys)} to the window: status {sent.status} "
                          f"{sent.errors.strip()} {sent.limit_message}")

    def request(self, line):
        """A request to the dump server: written beside its name and renamed, so that it is never read half."""
        partial = self.h.ipc / "request.tmp"
        partial.write_text(line + "\n")
        partial.rename(self.h.ipc / "request")

    def answer(self, name, what):
        """The dump server's answer NAME, once it is there."""
        path = self.h.ipc / name
        until(path.exists, what, self.h.limit, alive=self.run, every=0.02)
        return path.read_bytes()

    def dump(self, name):
        """The console as it is now, read by the dump server into WORK/ipc/NAME."""
        (self.h.ipc / name).unlink(missing_ok=True)
        self.request(f"dump {name}")
        data = self.answer(name, f"console_dump.exe's answer to a dump request ({name})")
        if data.strip() == b"error":
            raise Missing(f"console_dump.exe could not read the console ({name})")
        return Dump(data)

    def wait_screen(self, name, condition, what):
        """Dumps again and again until condition(DUMP) holds; the last dump."""
        last = []

        def shows():
            last[:] = [self.dump(name)]
            return condition(last[0])
        try:
            until(shows, what, self.h.limit, alive=self.run, every=0.1)
        except Missing as missing:
            raise Missing(f"{missing}; the console showed:\n{last[0].shown() if last else '(nothing read)'}") from None
        return last[0]

    def wait_file(self, name, what, complete=None):
        """The bytes of WORK/NAME, once it is there and complete(BYTES) holds."""
        path = self.h.work / name

        def there():
            return path.is_file() and (complete is None or complete(path.read_bytes()))
        until(there, what, self.h.limit, alive=self.run)
        return path.read_bytes()

    def end(self, seconds):
        """Waits up to SECONDS for the session to end by itself, then ends what is left of it; whether it had."""
        by_itself = self.run.ended.wait(seconds)
        self.run.stop()
        return by_itself

    def at_corner(self):
        info = self.h.x("xwininfo", "-id", self.window).output
        return re.findall(r"Absolute upper-left [XY]: *(-?[0-9]+)", info) == ["0", "0"]

    def picture(self, path):
        """A picture of the console window (ImageMagick's import). Wine 10 places a new console window below its
        desktop, outside the screen, where X has no picture of it: the window goes to the screen's corner first."""
        if not self.at_corner():
            self.h.x("xdotool", "windowmove", self.window, "0", "0")
            until(self.at_corner, "the console window at the screen's corner", self.h.limit, alive=self.run,
                  every=0.2)
        taken = self.h.x("import", "-window", self.window, "-strip", str(path))
        if taken.status != 0:
            raise Missing(f"no picture of the console window: import said {taken.errors.strip()} "
                          f"{taken.limit_message}")
