# What every pytest module shares: the test run's folders, the test's one limit and the shares of it that
# its parts get, the one way to run a program under a limit and end it with all it started, and Wine.
#
# In a test run each module is one CTest test (tests/CMakeLists.txt), which gives it --run, --prefixes and
# its limit (QUORBIT_LIMIT, from tests/in_run.sh). Plain `python3 -m pytest` from the root runs what needs
# none of them and skips the rest, saying why.
import os
import pathlib
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types
import uuid

import pytest

import help_screens  # tests/help_screens.py, beside this file

ROOT = pathlib.Path(__file__).resolve().parents[1]
# A module run by hand gets what a command run by hand gets (scripts/lib/processes.sh).
DEFAULT_LIMIT = 1800
# One case, its fixtures included, gets this share of the test's limit: pytest then ends it, names it and
# shows where it waited, before the test's own limit ends the whole module.
CASE_SHARE = 9 / 10
# What a program given a share of the limit gets between SIGTERM and SIGKILL: a tenth of its limit.
GRACE_SHARE = 1 / 10
# One run of a Wine program: far from the seconds that single runs took on a loaded machine (up to 31),
# so that only a hang runs into it.
WINE_RUN_SHARE = 1 / 4
# A start under emulation stalls for good now and then (a first start in a prefix, and once a `wine cmd` in
# the 32-bit one, which never printed a byte in 150 s): a Wine run that its limit ends gets one more try, and
# the test run's summary names it. A hang of Quorbit.exe hangs the second try too.
WINE_TRIES = 2


def _interrupted(signum, frame):
    raise KeyboardInterrupt


def pytest_configure(config):
    # A test's time limit (tests/in_run.sh) ends it with SIGTERM, which would end Python at once: as
    # Ctrl+C instead, pytest still tears every fixture down (and with them what they started) and reports.
    signal.signal(signal.SIGTERM, _interrupted)


def pytest_addoption(parser):
    group = parser.getgroup("quorbit", "the test run's folders")
    group.addoption("--run", type=pathlib.Path, help="the run's folder: its bin/ holds the copies of what the "
                    "builds made (tests/fixture.sh), its dist/ the release")
    group.addoption("--prefixes", type=pathlib.Path, help="the folder of the run's Wine prefix copies (wine64, wine32)")
    group.addoption("--bits", type=int, choices=(64, 32), help="only the cases marked for this prefix "
                    "(@pytest.mark.prefix(BITS)), as one test of the run per prefix")


def _limit_seconds():
    return float(os.environ.get("QUORBIT_LIMIT") or DEFAULT_LIMIT)


def pytest_report_header(config):
    limit = _limit_seconds()
    return (f"limits: the test's {limit:.0f} s (QUORBIT_LIMIT; tests/CMakeLists.txt registers it); each case "
            f"{limit * CASE_SHARE:.0f} s; one Wine run {limit * WINE_RUN_SHARE:.0f} s")


def pytest_collection_modifyitems(config, items):
    bits = config.getoption("bits")
    if bits is not None:
        chosen, other = [], []
        for item in items:
            mark = item.get_closest_marker("prefix")
            (other if mark is not None and mark.args[0] != bits else chosen).append(item)
        if other:
            config.hook.pytest_deselected(items=other)
            items[:] = chosen
    if config.pluginmanager.hasplugin("timeout"):
        for item in items:
            if item.get_closest_marker("timeout") is None:
                item.add_marker(pytest.mark.timeout(_limit_seconds() * CASE_SHARE, method="signal"))


def _given(request, option, why):
    value = request.config.getoption(option)
    if value is None:
        pytest.skip(f"needs {why} (--{option}), which the test run gives: scripts/test.sh -R NAME runs it")
    return value.resolve()


@pytest.fixture(scope="session")
def run_folder(request):
    return _given(request, "run", "the test run's folder with its builds")


@pytest.fixture(scope="session")
def built(run_folder):
    """built(PRESET, PATH): a file that the run's build of PRESET made, as fixture.sh copied it."""
    def find(preset, path):
        found = run_folder / "bin" / preset / path
        if not found.is_file():
            pytest.fail(f"{found} is missing: the build fixture of the run did not copy it")
        return found
    return find


@pytest.fixture(scope="session")
def wine_prefix(request):
    """wine_prefix(BITS): the run's copy of the 64-bit or 32-bit Wine prefix, its server running."""
    prefixes = _given(request, "prefixes", "the test run's Wine prefix copies")

    def find(bits):
        found = prefixes / f"wine{bits}"
        if not (found / "system.reg").is_file():
            pytest.fail(f"{found} is no Wine prefix: the run's wine.prefix{bits} fixture did not make it")
        return found
    return find


# --- A program under a limit ----------------------------------------------------------------------------

class Limit:
    """The test's one limit, and the shares of it that its parts get; or of what is left of it, for a wait for
    something that always comes, which a slow, loaded machine must not fail while the limit still has time."""

    def __init__(self, seconds, deadline=None):
        self.seconds = seconds
        # When it runs out, in seconds since 1970, as scripts/lib/processes.sh keeps it (QUORBIT_DEADLINE).
        self.deadline = deadline if deadline is not None else time.time() + seconds

    def share(self, fraction):
        return self.seconds * fraction

    def left(self, fraction=1):
        """That share of the seconds left until the limit, at least 1."""
        return max(1.0, (self.deadline - time.time()) * fraction)

    def left_share(self, fraction):
        """The share of the whole limit that is FRACTION of what is left of it now: for bounded() and the like,
        whose shares are of the whole, when what they run always comes however slow the machine is."""
        return self.left(fraction) / self.seconds

    def describe(self, fraction):
        return f"{self.share(fraction):.0f} s, {fraction:.3g} of the test's {self.seconds:.0f} s (QUORBIT_LIMIT)"


@pytest.fixture(scope="session")
def limit():
    deadline = os.environ.get("QUORBIT_DEADLINE")
    return Limit(_limit_seconds(), float(deadline) if deadline else None)


def _end_tagged(tag, grace):
    # scripts/lib/processes.py, the one place that says which processes carry a tag; imported when first
    # needed, as it needs psutil.
    if str(ROOT / "scripts" / "lib") not in sys.path:
        sys.path.insert(0, str(ROOT / "scripts" / "lib"))
    import processes
    return processes.end(tag, grace)


def _read_back(file):
    if file is None:
        return b""
    file.seek(0)
    data = file.read()
    file.close()
    return data


class Started:
    """COMMAND running with a word of its own added to the run's tag (QUORBIT_RUN_TAG) and its share of the
    test's limit as QUORBIT_LIMIT, from start to result(). Its output goes to a file, never a pipe, which a
    Wine service that it started could hold open. before(), when given, is called before each try. With
    tries=2, a run that its limit ended is ended with all it started and run once more, its output files
    written afresh, and second_try(LINE) is told."""

    def __init__(self, command, limit, share, what=None, separate_errors=False, tries=1, second_try=None,
                 before=None, **options):
        self.command = [str(part) for part in command]
        self.what = what or " ".join(self.command)[:120]
        self.seconds_allowed = limit.share(share)
        self.limit_said = limit.describe(share)
        self.tries_left = tries - 1
        self.second_try = second_try or (lambda line: None)
        self.before = before or (lambda: None)
        env = dict(options.pop("env", None) or os.environ)
        self.run_tag = os.environ.get("QUORBIT_RUN_TAG", "")
        # Its own limit, of which a script of ours takes its limits (scripts/lib/processes.sh); its deadline is set
        # as each try starts.
        env["QUORBIT_LIMIT"] = str(max(1, int(self.seconds_allowed)))
        options["env"] = env
        options.setdefault("stdin", subprocess.DEVNULL)
        self.output_file = self.errors_file = None
        if "stdout" not in options:
            self.output_file = options["stdout"] = tempfile.TemporaryFile()
        if separate_errors:
            self.errors_file = options["stderr"] = tempfile.TemporaryFile()
        elif self.output_file is not None:
            options.setdefault("stderr", subprocess.STDOUT)
        self.options = options
        self.outcome = None
        self._launch()

    def _launch(self):
        # A word added to the run's own tag, whatever environment the caller gives; a new one for each try.
        self.tag = f"bounded-{os.getpid()}-{uuid.uuid4().hex[:12]}"
        self.options["env"]["QUORBIT_RUN_TAG"] = f"{self.run_tag} {self.tag}".strip()
        self.before()
        self.options["env"]["QUORBIT_DEADLINE"] = str(int(time.time() + self.seconds_allowed))
        self.began = time.monotonic()
        self.process = subprocess.Popen(self.command, **self.options)
        # When it ended, seen as it ends: result() may come much later.
        self.ended = threading.Event()
        self.ended_at = None
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        self.process.wait()
        self.ended_at = time.monotonic()
        self.ended.set()

    def _again(self):
        """The next try, once the last has ended (stop), into fresh output: our own files emptied, a caller's
        file opened anew by its name."""
        self.tries_left -= 1
        self.second_try(f"second try: {self.what} (first try: ran into its limit of {self.limit_said})")
        reopened = []
        for stream in ("stdout", "stderr"):
            given = self.options.get(stream)
            if given in (self.output_file, self.errors_file) and given is not None:
                given.seek(0)
                given.truncate()
            elif getattr(given, "closed", False) and isinstance(getattr(given, "name", None), str):
                reopened.append(open(given.name, "wb"))
                self.options[stream] = reopened[-1]
        try:
            self._launch()
        finally:
            for file in reopened:
                file.close()

    def left(self):
        """Seconds until its limit, 0 once that has come: a caller that waits in steps of its own (ended.wait)
        and then calls result(), which ends it there."""
        return max(0.0, self.began + self.seconds_allowed - time.monotonic())

    def result(self):
        """status (None when the limit ended it), data (the bytes that went to the default output, standard
        error with them unless separate_errors) and output (the same as text), errors (with separate_errors),
        seconds, and limit_message: which limit ended it, when one did."""
        while self.outcome is None:
            ended_by_limit = False
            try:
                ended_by_limit = not self.ended.wait(self.left())
            finally:
                # At the limit, and also when the test is interrupted while it waits. What a command that
                # ended leaves running (a Wine service it happened to start, say) is ended with the tests.
                if not self.ended.is_set():
                    self.stop()
            message = (f"{self.what}: ran into its limit of {self.limit_said} and was ended with all it started"
                       if ended_by_limit else "")
            if message:
                print(message)
            if ended_by_limit and self.tries_left > 0:
                self._again()
                continue
            seconds = (self.ended_at or time.monotonic()) - self.began
            data, errors = (_read_back(file) for file in (self.output_file, self.errors_file))
            self.outcome = types.SimpleNamespace(status=None if ended_by_limit else self.process.returncode,
                                                 data=data, output=data.decode(errors="replace"),
                                                 errors=errors.decode(errors="replace"), seconds=seconds,
                                                 limit_message=message)
        return self.outcome

    def stop(self, looked=False):
        """Ends the command and everything that carries its tag: SIGTERM, then SIGKILL after the grace; with
        looked, what carries its tag has been ended already."""
        if not looked:
            _end_tagged(self.tag, max(1.0, self.seconds_allowed * GRACE_SHARE))
        if not self.ended.wait(1):
            self.process.kill()
        self.ended.wait()


# The lines of runs that passed only on a second try, and of cases that could not be judged, said at the end of
# the module's output, where the test run's summary (scripts/test_summary.py) finds them whether or not the case
# failed.
SECOND_TRIES = pytest.StashKey[list]()
NOT_JUDGED = pytest.StashKey[list]()


def pytest_terminal_summary(terminalreporter, config):
    for key in (SECOND_TRIES, NOT_JUDGED):
        for line in config.stash.get(key, []):
            terminalreporter.write_line(line)


@pytest.fixture(scope="session")
def second_tries(request):
    """The "second try: ..." lines of this pytest run so far."""
    return request.config.stash.setdefault(SECOND_TRIES, [])


@pytest.fixture(scope="session")
def not_judged(request):
    """not_judged(WHY): skips the case, which could not be judged for a reason outside the program under test
    (what it needed did not happen), with a "not judged: WHY" line that the run's summary repeats."""
    said = request.config.stash.setdefault(NOT_JUDGED, [])

    def skip(why):
        said.append(f"not judged: {why}")
        pytest.skip(said[-1])
    return skip


@pytest.fixture(scope="session")
def in_background(limit, second_tries):
    """in_background(COMMAND, SHARE, what=TEXT, separate_errors=False, tries=1, before=None, **Popen options):
    started and left running under SHARE of the test's limit; .result() waits for it (see Started). Whatever
    still runs when the tests end, however they end, is ended with them."""
    started = []

    def start(command, share, what=None, separate_errors=False, tries=1, before=None, **options):
        started.append(Started(command, limit, share, what, separate_errors, tries, second_tries.append, before,
                               **options))
        return started[-1]
    yield start
    # What the runs left, with one look at every process for all of their tags: a look per run took seconds at the
    # end of a module that had started hundreds, each reading every process's environment.
    if started:
        _end_tagged([each.tag for each in started], max(1.0, min(each.seconds_allowed for each in started) * GRACE_SHARE))
    for each in started:
        each.stop(looked=True)


@pytest.fixture(scope="session")
def bounded(in_background):
    """bounded(COMMAND, SHARE, what=TEXT, separate_errors=False, tries=1, before=None, **Popen options): runs it
    to its end or its limit, SHARE of the test's; see Started.result()."""
    return lambda command, share, *more, **options: in_background(command, share, *more, **options).result()


# --- The help as a user must see it (tests/data/help_screen.txt, through tests/help_screens.py) -------------

@pytest.fixture(scope="session")
def help_screen():
    """The help's texts from the tests' one copy of it: {"line": [help lines 1 to 39], "more": ..., "end": ...,
    "title": ...}, each line as bytes, exactly as the tool writes it before its line end."""
    return help_screens.read_texts()


@pytest.fixture(scope="session")
def help_pages(help_screen, built):
    """help_screens.Pages: what the help writes to a redirected output and the screens it draws in an 80x25 window,
    its title with the version of the run's Windows build."""
    version = built("windows-i686", "version.txt").read_text().strip()
    return help_screens.Pages(help_screen, version)


# --- Wine ------------------------------------------------------------------------------------------------

WINE_LOADERS = {"wine": "wine", 64: "/usr/lib/wine/wine64", 32: "/usr/lib/wine/wine"}


def _windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


@pytest.fixture(scope="session")
def windows_path():
    """windows_path(PATH): a Linux path as Wine's Z: drive, the Linux root, names it."""
    return _windows_path


@pytest.fixture(scope="session")
def wine(wine_prefix, in_background):
    """wine(BITS, PROGRAM, ARGUMENTS..., loader="wine"|64|32, terminal=False, share=WINE_RUN_SHARE, what=TEXT,
    tries=WINE_TRIES, before=None, debug="-all", **Popen options): PROGRAM started in the run's copy of the
    BITS-bit prefix under its share of the test's limit, once more if that limit ends it; returns the Started
    run. The plain `wine` starts the emulated 32-bit loader first whatever it runs; loader 64 runs a 64-bit
    program such as the 64-bit cmd.exe without it. With terminal, Wine runs inside a terminal of its own
    (script(1)), so that the program gets a console. debug: Wine's debug channels (WINEDEBUG), none by default."""
    def start(bits, program, *arguments, loader="wine", terminal=False, share=WINE_RUN_SHARE, what=None, env=None,
              tries=WINE_TRIES, debug="-all", **options):
        environment = dict(env or os.environ, WINEPREFIX=str(wine_prefix(bits)), WINEDEBUG=debug)
        command = [WINE_LOADERS[loader], str(program), *map(str, arguments)]
        if terminal:
            environment.setdefault("TERM", "xterm")
            command = ["script", "-qec", shlex.join(command), "/dev/null"]
        return in_background(command, share, what or f"[{bits}-bit] wine {program} {' '.join(map(str, arguments))}"[:160],
                             tries=tries, env=environment, **options)
    return start
