# Quorbit.exe where batch tools really run: standard output on a full device;
# command lines of quotes only, up to Windows' limit; /? and /v while another process reads the console's
# input. Every case must end within HOSTILE_BOUND with its status, and what it writes must be exactly what is
# expected, where it can be read back. One test of the run per prefix (--bits). Launches with no console, and
# with standard handles closed or invalid or output to a pipe whose reader has gone, are quorbit_check.exe's
# (its launch group).
#
# tests/wine_tools/hostile_launcher.exe starts Quorbit.exe the ways `wine` alone cannot: from the bytes of a
# file as the whole command line (raw), or in its console beside a second process that reads the console's
# input all along (rival), which signals an event as it starts each read: the launcher waits for that.
import shutil
import subprocess

import pytest

import help_screens

# Every case must end within this, Wine's start of it included: a bound the test measures on purpose, which
# the test's limit leaves alone. Single cases take 1 to 8 s on a quiet machine; with two default test runs
# side by side one took 83.6 s in the 32-bit prefix (60 s, the bound before, failed it; 20 s before that
# failed at 33 s). A run that hangs is ended by its share of the test's limit (150 s of 600) instead.
HOSTILE_BOUND = 120
# The status that the probe gives in each prefix.
PROBE = {64: 0, 32: 1}


def verbose_line(bits):
    return b" \xfe Windows version is %d bit\r\n" % bits


def per_prefix(cases):
    """(bits, case) for both prefixes, each marked for its prefix (--bits)."""
    return [pytest.param(bits, case, id=f"{bits}-bit-{name}", marks=pytest.mark.prefix(bits))
            for bits in (64, 32) for name, case in cases.items()]


@pytest.fixture(scope="module")
def work(built, tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile")
    shutil.copy(built("windows-i686", "Quorbit.exe"), folder / "Quorbit.exe")
    shutil.copy(built("windows-i686", "tests/wine_tools/hostile_launcher.exe"), folder / "launcher.exe")
    return folder


def report(work):
    """The launcher's report, {key: value}, one line each (it writes CR LF)."""
    path = work / "report.txt"
    lines = path.read_bytes().decode(errors="replace").replace("\r", "").splitlines() if path.is_file() else []
    return dict(line.split(" ", 1) for line in lines if " " in line)


def launch(wine, bits, work, *arguments, terminal=False):
    """The launcher with ARGUMENTS, its report and output file fresh for each try; returns its run's result."""
    def fresh():
        for name in ("report.txt", "out.txt"):
            (work / name).unlink(missing_ok=True)
    return wine(bits, "launcher.exe", *arguments, cwd=work, terminal=terminal, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, before=fresh).result()


def in_time(run):
    assert run.status is not None, run.limit_message
    assert run.seconds < HOSTILE_BOUND, f"ended after {run.seconds:.1f} s, want less than {HOSTILE_BOUND} s"


# --- Broken standard output: the status stays what it would have been, and nothing hangs or crashes -------

def full_device():
    return open("/dev/full", "wb")


# A pipe whose reader has gone is quorbit_check.exe's (its launch group), in both prefixes.
BROKEN_OUTPUT = {f"full-{argument}": (full_device, argument) for argument in ("/v", "/?")}


@pytest.mark.parametrize("bits, case", per_prefix(BROKEN_OUTPUT))
def test_broken_standard_output(bits, case, wine, work):
    opened, argument = case
    with opened() as output:
        started = wine(bits, "Quorbit.exe", argument, cwd=work, stdout=output, stderr=subprocess.DEVNULL)
    run = started.result()
    in_time(run)
    assert run.status == (0 if argument == "/?" else PROBE[bits])


# --- Command lines of nothing but quotes, given to CreateProcess as they are: at most ten arguments, none of
# them a switch, so no output and the status of the probe. -------------------------------------------------

QUOTES = {"1-quote": '"', "3-quotes": '"""', "8-quotes": '""""""""', "10-quotes-spaced": '" " " " " " " " " "',
          "32754-quotes": '"' * 32754}


@pytest.mark.parametrize("bits, quotes", per_prefix(QUOTES))
def test_quotes_only(bits, quotes, wine, work):
    line = f"Quorbit.exe {quotes}"
    (work / "line.txt").write_text(line)
    run = launch(wine, bits, work, "raw", "report.txt", "out.txt", "line.txt")
    print(f"{len(line)} characters; the launcher reported {report(work)}")
    in_time(run)
    assert report(work).get("status") == str(PROBE[bits])
    assert (work / "out.txt").read_bytes() == b""


# --- Another process reads the console's input all along. /v never waits for a key. /? ends at the first
# ESC that reaches it; which of the two readers takes each ESC is the console's choice, so the help may page
# on before one reaches it. With its output to a file the help's pages are two lines each (a More prompt after
# every odd line), so whatever the race gives, the output is whole pages of the help, the status 0, the input
# mode as it was, and the other reader still reading. --------------------------------------------------------

RIVAL = {"v": ("none", "/v"), "help": ("esc", "/?")}


def whole_pages(help_pages):
    """Every output of a /? to a file that ESC can end: lines 1 to N for each N that a More prompt follows (the
    odd lines, as the page height is -2 there), or all 39 and the End prompt."""
    prompts = help_pages.more_prompts(help_screens.REDIRECTED_PAGE_HEIGHT)
    return [help_pages.redirected_output(through=line) for line in prompts] + [help_pages.redirected_output()]


@pytest.mark.parametrize("bits, case", per_prefix(RIVAL))
def test_beside_a_reader(bits, case, wine, work, help_pages):
    keys, argument = case
    run = launch(wine, bits, work, "rival", "report.txt", "out.txt", keys, "Quorbit.exe", argument, terminal=True)
    assert run.status is not None, run.limit_message
    got = report(work)
    output = (work / "out.txt").read_bytes()
    print(f"the launcher reported {got}; Quorbit.exe wrote {output!r}")
    if argument == "/v":
        assert (got.get("status"), output) == (str(PROBE[bits]), verbose_line(bits))
    else:
        assert got.get("status") == "0"
        assert output in whole_pages(help_pages), "not whole pages of the help"
    assert got.get("mode_before") == got.get("mode_after"), "the console's input mode changed"
    assert got.get("holder") == "reading", "the other reader did not live through it"
    assert float(got.get("milliseconds", "inf")) < HOSTILE_BOUND * 1000
