# quorbit_check.exe fails where it must: copies of the run's Quorbit.exe, each with one fault planted in its
# bytes (through pefile), and stand-ins that run the real one as a wrapper does with one fault of their own
# (tests/wine_tools/standin.cpp), go through the checker under Wine in the 64-bit prefix, where the right status
# is 0, each with --only the groups its fault touches: exactly the checks that the fault touches fail, chosen by
# the ids and properties that the checker's JUnit file gives them (what each judges, what it runs, what it wants),
# and a stand-in that only passes everything through passes everything. What this Wine is declared to do otherwise
# excuses nothing here: a declaration excuses one aspect of its check, with exactly the value declared, so a fault
# fails a declared check as any other (the stand-in with junk on standard error, and the one that hangs when it is
# given no arguments, fail batch.andor, whose output Wine 8 is declared to show otherwise). The copy that never
# ends (of the x86-64 build: what it shows is the checker's bounding) goes through the whole check, which must still end soon after its deadline (WHOLE_CHECK_BOUND), and through
# each way the checker bounds a run; those and the stand-in that hangs only wait, so they run beside the others,
# which take turns two at a time.
import re
import struct

import pefile
import pytest


def only_once(data, pattern, what):
    """The offset of the one match of pattern in data; the planting fails loudly on none or several."""
    found = [m.start() for m in re.finditer(pattern, bytes(data), re.DOTALL)]
    if len(found) != 1:
        pytest.fail(f"{what}: {len(found)} matches of {pattern!r} in the exe, want exactly one; the fault "
                    "can no longer be planted as written here")
    return found[0]


def line_end(pe, data):
    """The verbose line's format ends in CR instead of LF."""
    at = only_once(data, rb" \xfe Windows version is %s bit\n\x00", "the verbose format")
    data[at + len(b" \xfe Windows version is %s bit")] = ord("\r")


def probe_name(pe, data):
    """The probe asks for a function that kernel32 does not have, so it answers 0: status 1, "32 bit"."""
    at = only_once(data, rb"IsWow64Process\x00", "the probe's function name")
    data[at + len("IsWow64Proces")] = ord("z")


def argument_limit(pe, data):
    """main's test of the argument count jumps over the "Too many parameters" branch whatever the count.

    The branch is the instruction that hands the message's address to the output call; right before it the
    count is compared with 10 or 11 (cmp r32, imm8) and a conditional jump skips the branch. That jump
    becomes unconditional."""
    message = only_once(data, rb"Too many parameters\x00", "the message")
    address = pe.OPTIONAL_HEADER.ImageBase + pe.get_rva_from_offset(message)
    at = only_once(data, rb"\x83[\xf8-\xff][\x0a\x0b][\x75\x7c\x7e].\xc7\x04\x24" + re.escape(struct.pack("<I", address)),
                   "main's argument limit (cmp r32, 10 or 11; jne/jl/jle over the message)")
    data[at + 3] = 0xEB


def never_ends(pe, data):
    """The entry point calls Sleep(INFINITE) through the import table, again and again, without using the CPU: in an
    i386 copy or an x86-64 one."""
    sleep = [f for entry in pe.DIRECTORY_ENTRY_IMPORT for f in entry.imports if f.name == b"Sleep"]
    if len(sleep) != 1:
        pytest.fail(f"{len(sleep)} imports of Sleep in the exe, want one for the planted wait")
    entry_rva = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    entry = pe.get_offset_from_rva(entry_rva)
    if pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        # sub rsp, 40 (the callee's shadow space, and the stack aligned again); mov ecx, -1; call [rip + to Sleep's
        # slot], which the next instruction, 15 bytes in, is counted from; jmp back to the mov. RIP-relative: the
        # copy may load anywhere.
        slot_rva = sleep[0].address - pe.OPTIONAL_HEADER.ImageBase
        code = (b"\x48\x83\xec\x28\xb9\xff\xff\xff\xff\xff\x15" + struct.pack("<i", slot_rva - (entry_rva + 15)) +
                b"\xeb\xf3")
        data[entry:entry + len(code)] = code
        return
    # push -1; call [Sleep's slot]; jmp back to the push.
    code = b"\x6a\xff\xff\x15" + struct.pack("<I", sleep[0].address) + b"\xeb\xf6"
    data[entry:entry + len(code)] = code
    # The slot's address is absolute: the copy must load at its preferred base, so no relocation.
    characteristics = pe.OPTIONAL_HEADER.get_field_absolute_offset("DllCharacteristics")
    value = struct.unpack_from("<H", data, characteristics)[0]
    struct.pack_into("<H", data, characteristics, value & ~pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE"])


def help_word(pe, data):
    """One word of the help changed in place, to one of the same length: help line 2's "detect" becomes "deduce"."""
    at = only_once(data, rb"Batch tool to detect if Windows is 64-bit or not\x00", "help line 2")
    start = at + len(b"Batch tool to ")
    data[start:start + len(b"detect")] = b"deduce"


def planted(exe, folder, fault):
    data = bytearray(exe.read_bytes())
    fault(pefile.PE(data=bytes(data)), data)
    copy = folder / fault.__name__ / "Quorbit.exe"
    copy.parent.mkdir(parents=True, exist_ok=True)
    copy.write_bytes(data)
    assert data != exe.read_bytes()
    return copy


class Turns:
    """The checks that work, two at a time in the order given, so that the next ones run while a test waits for
    its own: result(name) starts that one if it has not started, and while it waits, starts the next in line
    whenever fewer than two run: a check that waits for a run's limit (argument_limit's copy shows the help,
    which waits for a key) then holds one place, not both."""

    def __init__(self, width=2):
        self.width = width
        self.order = []
        self.makers = {}
        self.checks = {}

    def add(self, name, make):
        self.order.append(name)
        self.makers[name] = make

    def _top_up(self):
        for name in self.order:
            if sum(check.running() for check in self.checks.values()) >= self.width:
                return
            if name not in self.checks:
                self.checks[name] = self.makers[name]()

    def result(self, name):
        if name not in self.checks:
            self.checks[name] = self.makers[name]()
        self._top_up()
        run = self.checks[name].run
        while run.left() > 0 and not run.ended.wait(min(1.0, run.left())):
            self._top_up()
        outcome = self.checks[name].result()
        self._top_up()
        return outcome


@pytest.fixture(scope="module")
def exe(built):
    return built("windows-i686", "Quorbit.exe")


@pytest.fixture(scope="module")
def exe64(built):
    """The x86-64 copy, for the exe that never ends: what that shows is how the checker bounds a run, whatever the
    run's machine; in this 64-bit prefix Wine starts it without the emulation that every i386 start costs here
    (a third of a processor-second each, some ninety of them in these checks)."""
    return built("windows-x86_64", "Quorbit.exe")


# Shares of the test's limit. Beside the run's builds and the other copies, the healthy cases of a copy take far
# longer than the checker's own deadline and limit per run allow under Wine: each check of a copy gets half the
# test's limit, of which the driver gives the checker its deadline and limit per run. The copy that never ends
# is held to the checker's own (--own-limits), and each way of bounding to BOUND_LIMITS; those only wait.
LOADED_SHARE = 1 / 2
WAITING_SHARE = 1 / 2
# The stand-in that hangs waits out a run's limit in each of the batch files' two cmd.exes, and twice in the one
# whose first item it hangs in (that item's limit holds cmd.exe's start too): a third of the test's limit gives the
# checker runs of 48 s, so that it ends with the checks that take turns, not after them.
HANG_SHARE = 1 / 3

# What the test holds the whole check to with the checker's own limits (50 s deadline, 15 s a run), and each way
# of bounding to with BOUND_LIMITS (40 s and 5 s): thresholds measured on purpose, which the test's limit leaves
# alone. The checker promises 60 s on Windows; under Wine, ending the runs in flight at the deadline took up to
# 15 s more with two test runs at once (65.2 s in all), and the bounded checks, with a 20 s deadline, took 24 s
# alone and up to 43 s so. A checker that did not stop at its deadline would take minutes (25 table cases of
# 15 s each in one cmd.exe alone); a run that a way failed to end is caught by the driver's check for what was
# left running.
WHOLE_CHECK_BOUND = 90
BOUNDED_CHECK_BOUND = 80

# The ways the checker bounds a run (--bound), and how its closing line names each.
BOUNDS = {
    "nested-job": "a job of its own, nested in any job this process is in",
    "breakaway": "a job of its own, broken away from this process's job",
    "process-tree": "no job: its process tree ended by hand",
}
# Each way with the copy that never ends, on the table and the launches (cmd.exe with Quorbit.exe under it, and
# Quorbit.exe alone): runs of 5 s, no new work after 40 s, which leaves a run room to reach its own limit
# however slowly Wine starts the first ones (with two test runs at once, none had by a 20 s deadline).
BOUND_LIMITS = ("--only", "cli,launch", "--deadline", "40", "--run-limit", "5")

# stand-in: (the groups its fault touches, the checks it must fail; None: none, it passes everything through)
STANDINS = {
    "pass": ("cli,batch,launch,console", None),
    "errors": ("cli,batch,launch,console", "errors"),
    "mode": ("console", "mode"),
    "verbose": ("console", "verbose"),
}
# The stand-in that hangs where it is given no arguments, through the idioms (the README's example and && || run it
# so); it only waits, beside the rest.
HANGING = ("hang", "batch")


@pytest.fixture(scope="module")
def bound_check(exe64, checker, tmp_path_factory):
    """bound_check(BOUND): the copy that never ends through the table and the launches, each run bounded that way."""
    def start(bound):
        folder = tmp_path_factory.mktemp(f"bound_{bound}")
        return checker(folder, planted(exe64, folder, never_ends), "--bound", bound, *BOUND_LIMITS,
                       share=WAITING_SHARE)
    return start


@pytest.fixture(scope="module")
def waiting(exe, exe64, built, checker, tmp_path_factory, bound_check):
    """The copy that never ends, through the whole check and through each way of bounding, and the stand-in that
    hangs, started at once: these only wait, so the rest runs beside them."""
    folder = tmp_path_factory.mktemp("never_ends")
    started = {"whole": checker(folder, planted(exe64, folder, never_ends), "--own-limits", share=WAITING_SHARE)}
    for bound in BOUNDS:
        started[bound] = bound_check(bound)
    standin, groups = HANGING
    folder = tmp_path_factory.mktemp(f"standin_{standin}")
    started[standin] = checker(folder, built("windows-x86_64", f"tests/wine_tools/standin_{standin}.exe"), "--only",
                               groups, share=HANG_SHARE, real=exe)
    return started


@pytest.fixture(scope="module")
def turns(exe, built, checker, tmp_path_factory, waiting):
    queue = Turns()
    for fault in CLI_FAULTS:
        def copy_check(fault=fault):
            folder = tmp_path_factory.mktemp(fault.__name__)
            return checker(folder, planted(exe, folder, fault), "--only", "cli", share=LOADED_SHARE)
        queue.add(fault.__name__, copy_check)

    def word_check():
        folder = tmp_path_factory.mktemp("help_word")
        return checker(folder, planted(exe, folder, help_word), "--only", "launch,console", share=LOADED_SHARE)
    queue.add("help_word", word_check)
    for standin, (groups, _) in STANDINS.items():
        def standin_check(standin=standin, groups=groups):
            folder = tmp_path_factory.mktemp(f"standin_{standin}")
            return checker(folder, built("windows-x86_64", f"tests/wine_tools/standin_{standin}.exe"), "--only", groups,
                           share=LOADED_SHARE, real=exe)
        queue.add(f"standin_{standin}", standin_check)
    return queue


def failed(checks):
    return {name for name, check in checks.items() if check.verdict == "FAIL"}


def caught_exactly(what, outcome, want, message):
    """The check failed exactly the checks in want, each with message in what it said; prints them."""
    caught = failed(outcome.checks)
    assert outcome.status == 1, f"quorbit_check.exe passed {what}"
    assert want, f"no check is meant to catch {what}"
    assert caught == want, f"caught by {sorted(caught)}, want exactly {sorted(want)}"
    for name in caught:
        said = outcome.checks[name].message
        assert message in said, f"{name}: {said!r} does not say {message!r}"
    print(f"{what} is caught by: " + "; ".join(sorted(caught)))


# fault: (which cases of the table it fails, by the properties of their checks, and what the message of each must
# hold)
CLI_FAULTS = {
    line_end: (lambda wants: wants["want-output"] == "verbose", "output "),
    probe_name: (lambda wants: wants["want-status"] == "probe", "status 1, want 0"),
    argument_limit: (lambda wants: wants["want-status"] == "1", ""),
}


@pytest.mark.parametrize("fault", CLI_FAULTS, ids=[fault.__name__ for fault in CLI_FAULTS])
def test_a_planted_fault_fails_exactly_the_cases_it_touches(fault, turns):
    touches, message = CLI_FAULTS[fault]
    outcome = turns.result(fault.__name__)
    assert outcome.checks, "no JUnit results"
    outside = sorted(name for name, check in outcome.checks.items() if check.properties["group"] != "cli")
    assert not outside, f"checks reported outside --only cli: {outside}"
    want = {name for name, check in outcome.checks.items() if touches(check.properties)}
    caught_exactly(f"{fault.__name__}'s copy", outcome, want, message)


def test_an_exe_that_never_ends_fails_every_check_and_the_check_ends_at_its_deadline(waiting):
    outcome = waiting["whole"].result()
    assert outcome.status == 1
    assert outcome.seconds is not None and outcome.seconds < WHOLE_CHECK_BOUND, \
        f"the whole check took {outcome.seconds} s, want less than {WHOLE_CHECK_BOUND}"
    assert outcome.checks, "no JUnit results"
    passed = [name for name, check in outcome.checks.items() if check.verdict == "ok"]
    assert not passed, f"passed with an exe that never ends: {passed}"
    messages = [outcome.checks[name].message for name in failed(outcome.checks)]
    # Some runs were ended by their own limit, and the deadline cut the rest short or left them unreached: the
    # checker says which, by a property of each check, whatever its message.
    assert any("did not end within" in message for message in messages), messages
    assert any(message.startswith("not reached") for message in messages), messages
    cut = sorted(name for name, check in outcome.checks.items() if "cut-short" in check.properties)
    own_limit = sorted(name for name, check in outcome.checks.items()
                       if "did not end within" in check.message and "cut-short" not in check.properties)
    assert cut and own_limit, f"cut short by the deadline: {cut}; ended by their own limit: {own_limit}"
    assert all(outcome.checks[name].verdict == "FAIL" for name in cut)
    assert re.search(r"^0 passed, [1-9][0-9]* failed, [0-9]+ skipped$", outcome.log, re.MULTILINE)
    print(f"never ends: {len(messages)} checks failed in {outcome.seconds} s, {len(cut)} of them cut short by the "
          "deadline")


def touched_by(fault, checks):
    """The checks that fault must fail, and what each message must hold, among those the checker reported: by what
    they judge. The stand-in with junk on standard error fails every check that reads a standard error of
    Quorbit.exe's own (start /wait gives it a console of its own, and with it its standard error; a launch's is read
    only as a file or a pipe); the one that turns processed input off and never puts it back fails every check of the
    console's state, the input mode that the help's prompt waits in included (Ctrl+C is then written as a key); the
    one whose /v line is wrong on a console fails the check of that line."""
    if fault == "errors":
        return {name for name, check in checks.items() if "errors" in check.judges}, \
            "standard error: \"stand-in: junk on standard error"
    if fault == "mode":
        return {name for name, check in checks.items() if "console-state" in check.judges}, "input mode "
    if fault == "verbose":
        return {"console.verbose-line"}, "32 bit"
    if fault == "hang":
        return {name for name, check in checks.items() if check.properties.get("runs") == ""}, "did not end within"
    return set(), ""


def judged_alike(what, outcome, fault):
    """A stand-in's outcome: exactly the checks its fault touches failed, skipped ones only where this Wine cannot show
    them as declared, and a declared check that the fault touches failed as any other."""
    checks = outcome.checks
    skipped = {name for name, check in checks.items() if check.verdict == "skipped"}
    for name in skipped:
        assert "declared-difference" in checks[name].properties, f"{name} was skipped, and no difference is declared"
        assert checks[name].properties["judged-against"] == "not-shown", f"{name}: {checks[name].properties}"
    if fault is None:
        assert outcome.status == 0 and not failed(checks), \
            f"the stand-in that passes everything through failed {sorted(failed(checks))}"
        print(f"the pass-through stand-in passed {len(checks) - len(skipped)} checks ({len(skipped)} not shown under "
              "this Wine, as declared)")
        return
    want, message = touched_by(fault, checks)
    caught_exactly(what, outcome, want, message)
    declared = sorted(name for name in want if "declared-difference" in checks[name].properties)
    print(f"{what}: of the checks with a difference declared for this Wine, it fails {declared}")


@pytest.mark.parametrize("standin", STANDINS)
def test_a_stand_in_fails_exactly_the_checks_its_fault_touches(standin, turns):
    outcome = turns.result(f"standin_{standin}")
    groups, fault = STANDINS[standin]
    assert outcome.checks, "no JUnit results"
    assert {check.properties["group"] for check in outcome.checks.values()} == set(groups.split(",")), \
        f"checks reported outside --only {groups}, or a group reported nothing"
    judged_alike(f"the stand-in {standin}", outcome, fault)
    if fault == "errors":
        assert "batch.andor" in failed(outcome.checks)


def test_a_stand_in_that_hangs_without_arguments_fails_the_checks_that_run_it_so(waiting):
    standin, groups = HANGING
    outcome = waiting[standin].result()
    assert outcome.checks, "no JUnit results"
    assert {check.properties["group"] for check in outcome.checks.values()} == set(groups.split(","))
    judged_alike(f"the stand-in {standin}", outcome, standin)
    assert "batch.andor" in failed(outcome.checks)


def test_one_word_of_the_help_changed_fails_the_checks_that_show_it(turns):
    outcome = turns.result("help_word")
    # The help as a redirected output holds it, and each console screen from help line 0 on shows help line 2.
    want = {name for name, check in outcome.checks.items()
            if (check.properties["group"] == "launch" and check.properties.get("want-output") == "help")
            or (check.properties["group"] == "console" and check.properties.get("shows-from-line") == "0")}
    assert "console.help-first-screen" in want
    caught_exactly("help_word's copy", outcome, want, "deduce")


def left_running(log):
    """What the driver found running after the checker: its FAIL line with the processes it names under it."""
    return re.findall(r"^FAIL quorbit_check.exe left processes running.*(?:\n  .*)*", log, re.MULTILINE)


@pytest.mark.parametrize("bound", BOUNDS)
def test_each_way_of_bounding_ends_an_exe_that_never_ends(bound, waiting, bound_check, second_tries):
    outcome = waiting[bound].result()
    left = left_running(outcome.log)
    if left:
        # A run that Wine was still starting when the deadline ended it outlived the checker once in 27 of these
        # checks (a start under emulation that stalls for good, out of reach of every way of ending it): once more,
        # said in the run's summary. A way that leaves its runs running leaves them the second time too.
        second_tries.append(f"second try: --bound {bound} (first try: {' '.join(' '.join(left).split())[:300]})")
        waiting[bound].run.stop()
        outcome = bound_check(bound).result()
    assert outcome.status == 1
    assert f"quorbit_check: each run bounded by {BOUNDS[bound]}" in outcome.log, f"--bound {bound} was not the way used"
    assert outcome.checks, "no JUnit results"
    passed = [name for name, check in outcome.checks.items() if check.verdict == "ok"]
    assert not passed, f"passed with an exe that never ends: {passed}"
    messages = [outcome.checks[name].message for name in failed(outcome.checks)]
    # Some runs were ended by their limit (a cmd.exe's first run has its start's limit as well), and the deadline
    # cut the rest short or left them unreached.
    assert any("did not end within" in message for message in messages), messages
    # No new work after 40 s, and a run started by then ends within its 5 s: the rest is Wine's start of it.
    assert outcome.seconds is not None and outcome.seconds < BOUNDED_CHECK_BOUND, \
        f"the whole check took {outcome.seconds} s, want less than {BOUNDED_CHECK_BOUND}"
    assert not left_running(outcome.log), "runs outlived the checker"
    print(f"--bound {bound}: {len(messages)} checks failed in {outcome.seconds} s, nothing left running")
