# The help pager in a real Wine console window (console_window.py: wineconsole on its own X server): keys sent
# through X, every screen read back cell by cell with its attributes and held to the model of the help's screens
# (tests/help_screens.py, the help_pages fixture), the exit status seen through cmd, and the help written to a
# redirected standard output; in a console whose colours the user has set, each way out of the help (ESC at either
# prompt, Ctrl+C) leaves those colours as it found them, and a control event at the End prompt of a redirected help
# gives the console its input mode back.
#
# Each session of SESSIONS is a console window of its own running one batch file; it is played once, when a case
# first needs it: its keys are sent and the screen that each leads to is kept, then the cases below judge what was
# kept, each named after what it judges. A step whose screen never came stops its session, and every case that
# needed a later screen fails saying why.
import dataclasses
import shutil

import pytest

import console_window
import help_screens

# The user's own colours for the sessions that test the ways out: "color 1E", yellow on blue.
USER_COLOURS = 0x1E
# The launcher's limit, which the session's batch sets as its QUORBIT_LIMIT: each of its waits (for the More prompt,
# for a delivered event, for the tool's end) is half of it.
LAUNCHER_SHARE = 1 / 7
# How long a session whose batch has run its course gets to close its window by itself.
CLOSING_SHARE = 1 / 22
# The status of a program that Ctrl+C ended: Windows gives 0xC000013A, Wine 8 gives 0.
INTERRUPTED = {0xC000013A: "Windows'", 0: "Wine 8's"}
# The launcher's status for a tool still running after its wait, which it then ended itself.
LAUNCHER_ENDED = 124
# wineconsole draws attribute 0x4F's red as this colour; the title bar of the first screen's picture holds this many
# pixels of it at the least (its 79 cells; one test run's picture had 8788).
TITLE_RED = "rgb(128,0,0)"
TITLE_RED_PIXELS = 3000
PICTURE = "help-first-screen.png"


@dataclasses.dataclass(frozen=True)
class Before:
    """The console before the tool ran: the attribute that new text gets, and that of its blank cells, which need not
    be the same (wineconsole starts with text 0x0F on cells 0x07)."""
    attribute: int
    cells: int


@dataclasses.dataclass(frozen=True)
class Step:
    """KEYS sent at once, then SCREEN(help_pages, before), a help_screens.Screen, is what the window shows. With ends,
    the tool ends on those keys: the screen is the batch's dump after it, and its exit status is kept. A step not
    judged is on the way: its screen only has to come (the prompt, the cursor after it, the attribute it waits in)."""
    name: str
    keys: tuple
    screen: object
    ends: bool = False
    judged: bool = True
    picture: bool = False


@dataclasses.dataclass(frozen=True)
class Session:
    """A console window whose batch runs COMMAND after SET_UP. With COLOURS, the set-up gives the console those
    colours. With REPORT, the command is the launcher, whose report file is awaited; the screens are then read once
    it is in, as they stand. OUTPUT names a file that the command writes, kept once the tool has ended."""
    command: str
    steps: tuple = ()
    set_up: str = "rem"
    colours: int = None
    report: str = None
    output: str = None


def first(pages, before):
    """The first page on a console just opened, which the pager clears in the console's own attribute."""
    return pages.first_screen(before.attribute)


def first_again(pages, before):
    """The first page on a screen that the pager cleared itself, in its body attribute."""
    return pages.first_screen(help_screens.BODY_ATTRIBUTE)


def second(pages, before):
    return pages.second_screen()


REDIRECTED_PROMPTS = len(help_screens.Pages.more_prompts(help_screens.REDIRECTED_PAGE_HEIGHT))
USER_SET_UP = {"set_up": f"color {USER_COLOURS:02X}", "colours": USER_COLOURS}

SESSIONS = {
    # The pages of an 80x25 window: Page Down, Up, End and Home, each at the prompt it is for; ESC.
    "paging": Session("Quorbit.exe /?", (
        Step("first-screen", (), first, picture=True),
        Step("page-down-at-more", ("Next",), second),
        Step("up-at-end", ("Up",), first_again),
        Step("end-at-more", ("End",), second),
        Step("home-at-end", ("Home",), first_again),
        # The prompt stays, the cursor at the start of its row, and new text takes the console's own colour again.
        Step("esc-at-more", ("Escape",), lambda pages, before: pages.left_at_more(first_again(pages, before),
                                                                                    before.attribute), ends=True))),
    # Standard output redirected: only the title bar and the More prompts reach the console, a prompt a row; the
    # file gets lines 1 to 39 and the End prompt, which takes ESC as soon as it is reached.
    "redirected": Session("Quorbit.exe /? >help.txt", tuple(
        Step(f"more-prompt-{prompt}", ("Next",) if prompt > 1 else (),
             lambda pages, before, prompt=prompt: pages.redirected_console(before.attribute, before.cells, prompt),
             judged=False) for prompt in range(1, REDIRECTED_PROMPTS + 1)) + (
        Step("esc-at-end", ("Next", "Escape"),
             lambda pages, before: pages.redirected_console(before.attribute, before.cells), ends=True),),
        output="help.txt"),
    # The ways out of a help in the user's colours: the help draws in its own, and new text takes 0x1E again.
    "colours-esc-at-more": Session("Quorbit.exe /?", (
        Step("first-screen", (), first),
        Step("esc-at-more", ("Escape",), lambda pages, before: pages.left_at_more(first(pages, before),
                                                                                    before.attribute), ends=True)),
        **USER_SET_UP),
    "colours-esc-at-end": Session("Quorbit.exe /?", (
        Step("first-screen", (), first),
        Step("page-down-at-more", ("Next",), second),
        Step("esc-at-end", ("Escape",), lambda pages, before: pages.left_at_end(second(pages, before),
                                                                                  before.attribute), ends=True)),
        **USER_SET_UP),
    # Ctrl+C at a More prompt. Under Wine, cmd.exe does not live through a Ctrl+C (xdotool's ctrl+c or the event: it
    # ends with the tool), so the launcher, a test-only program in the same console, stands in for cmd: it starts the
    # tool, raises Ctrl+C with GenerateConsoleCtrlEvent once the More prompt shows, again until its own handler has
    # seen one (Wine 8 now and then delivers a raised event to none of the console's processes), and reports. Wine 8
    # here does not always run a 32-bit program's control handler (it ran in 4 tries of 5 with Quorbit.exe, 5 of 5
    # with the x86_64 copy), so this runs the x86_64 copy of the same code; the fake console's tests cover the handler
    # itself. The dump server lives through the Ctrl+C and reads the screen left: the first page and its prompt as
    # they were, and the console's own colour for new text.
    "colours-ctrl-c-at-more": Session(
        "launcher.exe ctrl-c colours-ctrl-c-at-more-report.txt Quorbit64.exe /?",
        (Step("ctrl-c-at-more", (), lambda pages, before: dataclasses.replace(
            first(pages, before), attribute=before.attribute, cleared_below=None)),),
        report="colours-ctrl-c-at-more-report.txt", **USER_SET_UP),
    # Ctrl+C at the End prompt of Quorbit /? >help.txt, raised as an event (as Ctrl+Break always is; Wine 8 refuses
    # to raise that one): the End prompt reads its key with the input mode at 0 (no echo, no line input), and none of
    # the console's colours could be changed, yet the mode must come back. The launcher stands in for cmd again, with
    # the x86_64 copy, as above.
    "ctrl-c-at-redirected-end": Session(
        "launcher.exe ctrl-c-at-end ctrl-c-at-redirected-end-report.txt ctrl-c-at-end-help.txt Quorbit64.exe /?",
        report="ctrl-c-at-redirected-end-report.txt"),
}


class Record:
    """What a session's play kept: .before, .screens (by step), .status (the tool's exit status as cmd saw it),
    .report (the launcher's, {key: value}), .output (its OUTPUT file's bytes), .picture (or .picture_fault), and
    .missing: why the play stopped before its end, or None."""

    def __init__(self):
        self.before = self.status = self.report = self.output = self.picture = self.picture_fault = None
        self.missing = None
        self.screens = {}


def batch(name, session, harness, limit):
    """The session's batch file: set the console up, dump it, start the dump server beside the command, run the
    command, keep its status (on its own line, so that %ERRORLEVEL% is read after it ends), dump again."""
    return ["@echo off", 'cd /d "%~dp0"', f"set QUORBIT_LIMIT={max(1, int(limit.share(LAUNCHER_SHARE)))}",
            session.set_up, f"console_dump.exe {name}-before.txt", harness.serve(), session.command,
            f">{name}-rc.txt echo %ERRORLEVEL%", f"console_dump.exe {name}-final.txt", r">ipc\quit echo quit"]


def read_before(window, name, session):
    """The console before the run: blank, the cursor at the top, every cell in one attribute, and the set-up's
    colours where it gives some."""
    dump = console_window.Dump(window.wait_file(f"{name}-before.txt", "the dump of the console before the run"))
    rows = [dump.row(number) for number in range(dump.numbers("size")[1])] if dump.whole else []
    width = dump.numbers("size")[0] if dump.whole else 0
    cells = rows[0][1][0][0] if rows and rows[0][1] else None
    if dump.numbers("cursor") != (0, 0) or any(row != (b" " * width, ((cells, width),)) for row in rows) or not rows:
        raise console_window.Missing(f"the console was not blank with the cursor at the top before the run:\n"
                                     f"{dump.shown()}")
    if session.colours is not None and (dump.attribute, cells) != (session.colours, session.colours):
        raise console_window.Missing(f"the set-up ({session.set_up}) did not give the console the colours "
                                     f"{session.colours:02X}:\n{dump.shown()}")
    return Before(dump.attribute, cells)


def play(harness, name, session, pages, limit):
    record = Record()
    doing = "opening the session"
    window = None
    try:
        window = harness.open(name, batch(name, session, harness, limit))
        doing = "reading the console before the run"
        record.before = read_before(window, name, session)
        if session.report is not None:
            doing = "waiting for the launcher's report"
            text = window.wait_file(session.report, f"the launcher's report ({session.report})",
                                    complete=lambda data: b"\nmode_after " in data)
            record.report = dict(line.split(" ", 1) for line in text.decode().replace("\r", "").splitlines())
        for step in session.steps:
            doing = f"step {step.name}"
            if step.keys:
                window.key(*step.keys)
            if step.ends:
                final = window.wait_file(f"{name}-final.txt", "the tool's end (its status, then the batch's last dump)")
                record.status = (harness.work / f"{name}-rc.txt").read_text().strip()
                record.screens[step.name] = console_window.Dump(final)
            elif session.report is not None:
                record.screens[step.name] = window.dump(f"{step.name}.txt")
            else:
                record.screens[step.name] = window.wait_screen(
                    f"{step.name}.txt", console_window.shows_prompt(step.screen(pages, record.before)),
                    f"the screen after {' '.join(step.keys) or 'the start'} ({step.name})")
            if step.picture:
                # A picture that could not be taken fails its own case, not the session's.
                try:
                    window.picture(harness.logs / PICTURE)
                    record.picture = harness.logs / PICTURE
                except console_window.Missing as missing:
                    record.picture_fault = str(missing)
        if session.output is not None:
            record.output = (harness.work / session.output).read_bytes()
        # The dump server goes, which a batch that Ctrl+C ended (cmd.exe with it, under Wine) did not tell to.
        window.request("quit")
        if not window.end(limit.share(CLOSING_SHARE)):
            window.note("the console window stayed open after the batch file")
    except console_window.Missing as missing:
        record.missing = f"{doing}: {missing}"
        print(f"session {name}: {record.missing}")
        if window is not None:
            window.end(0)
    return record


@pytest.fixture(scope="module")
def played(console_windows, built, help_pages, limit):
    """played(NAME): the Record of session NAME, played the first time it is asked for."""
    for preset, path, name in (("windows-i686", "Quorbit.exe", "Quorbit.exe"),
                               ("windows-x86_64", "Quorbit.exe", "Quorbit64.exe"),
                               ("windows-x86_64", "tests/wine_tools/hostile_launcher.exe", "launcher.exe")):
        shutil.copy(built(preset, path), console_windows.work / name)
    records = {}

    def get(name):
        if name not in records:
            records[name] = play(console_windows, name, SESSIONS[name], help_pages, limit)
        return records[name]
    return get


def screen_faults(record, step, pages):
    """What differs between the screen kept after STEP and the model's; the play's failure when none was kept."""
    if step.name not in record.screens:
        return [f"{step.name}: no screen, as the session stopped: {record.missing}"]
    dump = record.screens[step.name]
    faults = console_window.differences(dump, step.screen(pages, record.before))
    if step.ends and record.status != "0":
        faults.append(f"exit status {record.status!r}, want 0")
    return [f"{step.name}: {fault}" for fault in faults] + ([f"the console showed:\n{dump.shown()}"] if faults else [])


def no_faults(faults):
    """Fails the case with every fault found, each on its own lines, and nothing else."""
    if faults:
        pytest.fail("\n".join(faults), pytrace=False)


def judged_steps(name):
    return [pytest.param(name, step, id=step.name) for step in SESSIONS[name].steps if step.judged]


# --- Paging -------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, step", judged_steps("paging"))
def test_paging(played, help_pages, name, step):
    no_faults(screen_faults(played(name), step, help_pages))


def test_screenshot_title_bar(played, console_windows):
    """The picture of the first screen, the README's, shows the red title bar."""
    record = played("paging")
    assert record.picture is not None, f"no picture was taken: {record.picture_fault or record.missing}"
    counted = console_windows.x("convert", str(record.picture), "-fuzz", "5%", "-fill", "black", "+opaque", TITLE_RED,
                                "-fill", "white", "-opaque", TITLE_RED, "-format", "%[fx:round(mean*w*h)]", "info:")
    assert counted.status == 0, f"convert failed: {counted.errors} {counted.limit_message}"
    red = int(counted.output.strip())
    print(f"{red} red pixels in {record.picture}")
    assert red >= TITLE_RED_PIXELS, f"no red title bar in the picture: {red} pixels of {TITLE_RED}"


# --- Standard output redirected -------------------------------------------------------------------------------

def test_redirected_help_console(played, help_pages):
    """Nothing cleared, and title and prompts in the console's own colours: the colour calls act on the redirected
    output as well."""
    steps = [step for step in SESSIONS["redirected"].steps if step.judged]
    faults = [fault for step in steps for fault in screen_faults(played("redirected"), step, help_pages)]
    no_faults(faults)


def test_redirected_help_file(played, help_pages):
    """Lines 1 to 39, each with CR CR LF, then the End prompt."""
    record = played("redirected")
    assert record.output is not None, f"no file: {record.missing}"
    want = help_pages.redirected_output()
    differs = next((at for at, (a, b) in enumerate(zip(record.output, want)) if a != b), min(len(record.output),
                                                                                               len(want)))
    assert record.output == want, (f"the file differs from byte {differs} on ({len(record.output)} bytes, want "
                                   f"{len(want)}):\n   got:  {record.output[differs:differs + 60]!r}\n"
                                   f"   want: {want[differs:differs + 60]!r}")


# --- The ways out of the help in the user's colours, and a control event ------------------------------------------

def delivered(record, not_judged, name):
    """The launcher's report, once it says that the event reached the console's processes; a case that no event
    reached is not judged, and one without a report fails."""
    report = record.report
    assert report is not None, f"the launcher did not report: {record.missing}"
    if report.get("delivered") == "0":
        raised = int(report.get("raised", "0"))
        assert raised > 0, f"the launcher could not raise Ctrl+C: {report}"
        not_judged(f"{name}: Wine delivered none of the {raised} Ctrl+C events raised to the console's processes "
                   f"(the launcher's own handler saw none), so the tool's handling cannot be told from that: {report}")
    return report


@pytest.mark.parametrize("name", ["colours-esc-at-more", "colours-esc-at-end", "colours-ctrl-c-at-more"],
                         ids=lambda name: name.removeprefix("colours-"))
def test_colours_put_back(played, help_pages, not_judged, name):
    record = played(name)
    if SESSIONS[name].report is not None:
        delivered(record, not_judged, name)
    faults = [fault for step in SESSIONS[name].steps for fault in screen_faults(record, step, help_pages)]
    no_faults(faults)


@pytest.mark.parametrize("name", ["colours-ctrl-c-at-more", "ctrl-c-at-redirected-end"],
                         ids=["ctrl-c-at-more", "ctrl-c-at-redirected-end"])
def test_control_event(played, not_judged, name):
    """Once the event was delivered, the tool ended as Windows or Wine 8 ends an interrupted program, and left the
    console the attribute and the input mode it had before, which was not 0; a tool still at its prompt ignored it."""
    record = played(name)
    report = delivered(record, not_judged, name)
    print(f"the launcher reported {report}")
    status = int(report["status"])
    assert status != LAUNCHER_ENDED, f"the tool ignored the event: still running after the launcher's wait ({report})"
    assert status in INTERRUPTED, \
        f"exit status {status}, want {' or '.join(f'{s} ({w})' for s, w in INTERRUPTED.items())}"
    assert int(report["attribute"], 16) == record.before.attribute, \
        f"attribute {report['attribute']} after the event, want {record.before.attribute:02X} as before"
    assert report["mode_before"] != "0", f"the console's input mode was 0 before the run: {report}"
    assert report["mode_after"] == report["mode_before"], \
        f"input mode {report['mode_after']} after the event, want {report['mode_before']} as before"
