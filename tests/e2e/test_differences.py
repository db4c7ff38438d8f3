# quorbit_check.exe --differences FILE under this machine's Wine, in the 64-bit prefix: the declarations of FILE, not
# those built in, decide what a check's outcome counts as, and a table that is not what this Wine does fails the
# run. FILE is the committed table (tests/data/wine_differences.txt) as it is, or with one change, and the checker
# runs its batch group and the group of the first difference that the table declares for this Wine (Wine 8: A && B
# || C, whose both sides its cmd runs, in the batch group; Wine 10: the verbose line's 0xFE, in the console group):
# as committed, that check passes as declared and so does the run; without its declaration it fails; and in one run,
# with another value declared it fails, since a declaration excuses exactly what it declares, a declaration for call,
# which every Wine runs as Windows does, fails as stale, and one for an id that no check has, or for an aspect that
# its check does not measure, fails the table itself. And a check left out of the report on purpose (--leave-out)
# fails the run, whose checks of each group that ran must each be reported once.
import pathlib

import pytest

TABLE = pathlib.Path(__file__).resolve().parents[1] / "data" / "wine_differences.txt"

# All runs at once, each under its share of the test's limit: they only start batch files.
RUN_SHARE = 1 / 2


def without(text, check_id):
    """The table without the line that declares check_id."""
    return "".join(line for line in text.splitlines(keepends=True) if line.split("|")[0].strip() != check_id)


def another_value(text, check_id):
    """The table with another VALUE declared for check_id: what its ASPECT is said to show under this Wine."""
    lines = []
    for line in text.splitlines(keepends=True):
        fields = line.split("|", 4)
        if fields[0].strip() == check_id:
            line = "|".join(fields[:3] + [' "not what it shows" '] + fields[4:])
        lines.append(line)
    return "".join(lines)


def declared(text, major):
    """The ids that the table declares for that Wine major, in the table's order."""
    found = []
    for line in text.splitlines():
        # What differs may hold a "|" of its own; a comment is a line that starts with "#".
        fields = [field.strip() for field in line.split("|", 2)]
        if not line.startswith("#") and len(fields) == 3 and (fields[1] == "*" or major in fields[1].split()):
            found.append(fields[0])
    return found


@pytest.fixture(scope="module")
def wine_major(bounded):
    """The major version of this machine's Wine ("8" for "wine-8.0 (Debian 8.0~repack-4)")."""
    said = bounded(["/usr/lib/wine/wine64", "--version"], RUN_SHARE, separate_errors=True)
    assert said.status == 0 and said.output.startswith("wine-"), said.output + said.errors
    return said.output[len("wine-"):].split(".")[0]


@pytest.fixture(scope="module")
def differing(wine_major):
    """The check that the committed table's first declaration for this Wine names, of the batch group if any."""
    ids = declared(TABLE.read_text(), wine_major)
    assert ids, f"the table declares no difference for Wine {wine_major}"
    return next((check_id for check_id in ids if check_id.startswith("batch.")), ids[0])


# What the differing check's failure says when it is not declared, as measured under the Wine that differs so.
MEASURED = {"batch.andor": 'output "64 \\r\\n32\\r\\n", want "64 \\r\\n"',
            "console.verbose-square": "shows U+00FE, want U+25A0"}

# case: (the table given, from the committed one and the differing check; more arguments for the checker; the run's
# status; {check id, or None for the differing one: (its verdict, what its message says (or each of several things it
# says), or None for one that says it was not declared), or None for a check that must not be reported}); every other
# check of the groups run passes, or is skipped as not shown under this Wine as the table declares it.
CASES = {
    "as_committed": (lambda text, check_id: text, (), 0, {None: ("ok", "as declared at line")}),
    "without_its_declaration": (without, (), 1, {None: ("FAIL", None)}),
    # Each declaration here fails on its own, so one run shows them all: under Wine, starting the checker's runs (each
    # with an X display of its own) is what costs.
    "declarations_that_do_not_hold": (
        lambda text, check_id: another_value(text, check_id) + '\nbatch.calling | * | output | "x" | said to differ\n'
                                                               'batch.gone | 8 | output | "x" | said to differ\n'
                                                               'batch.pipe | 8 | screen | "x" | said to differ\n',
        (), 1, {None: ("FAIL", ', not "not what it shows" as declared at line'),
                "batch.calling": ("FAIL", "passes under Wine {major}: its declaration is stale"),
                "setup.differences": ("FAIL", ("no check has the id batch.gone",
                                               "batch.pipe measures no screen (it measures output)"))}),
    "leaving_a_check_out": (lambda text, check_id: text, ("--leave-out", "batch.calling"), 1,
                            {None: ("ok", "as declared at line"), "batch.calling": None,
                             "setup.every-check-reported": ("FAIL", "the batch group: never reported: batch.calling")}),
}


def runs_groups(differing):
    """The groups each run takes: the batch group, and the differing check's."""
    return {"batch", differing.split(".")[0]}


@pytest.fixture(scope="module")
def runs(exe, checker, differing, tmp_path_factory):
    groups = ",".join(sorted(runs_groups(differing)))
    started = {}
    for case, (table, arguments, _, _) in CASES.items():
        folder = tmp_path_factory.mktemp(case)
        (folder / "differences.txt").write_text(table(TABLE.read_text(), differing))
        started[case] = checker(folder, exe, "--only", groups, "--differences", folder / "differences.txt",
                                *arguments, share=RUN_SHARE)
    return started


@pytest.fixture(scope="module")
def exe(built):
    return built("windows-i686", "Quorbit.exe")


@pytest.mark.parametrize("case", CASES)
def test_the_declarations_given_decide_the_verdicts(case, runs, differing, wine_major):
    _, _, status, wanted = CASES[case]
    want = {check_id or differing: said for check_id, said in wanted.items()}
    if want[differing] == ("FAIL", None) and differing in MEASURED:
        want[differing] = ("FAIL", MEASURED[differing])
    outcome = runs[case].result()
    assert outcome.suite["wine"].split(".")[0] == wine_major, outcome.suite
    assert outcome.suite["differences"].endswith("differences.txt"), outcome.suite
    assert outcome.checks, "no JUnit results"
    for check_id, wanted_verdict in want.items():
        if wanted_verdict is None:
            assert check_id not in outcome.checks, f"{check_id} was reported"
            continue
        verdict, said = wanted_verdict
        assert check_id in outcome.checks, f"{check_id} was not reported"
        check = outcome.checks[check_id]
        assert check.verdict == verdict, f"{check_id}: {check.verdict} ({check.message}), want {verdict}"
        if said is None:
            assert "declared" not in check.message, f"{check_id}: {check.message!r}"
        for part in (said,) if isinstance(said, str) else said or ():
            assert part.format(major=wine_major) in check.message, f"{check_id}: {check.message!r}"
    also_declared = set(declared(TABLE.read_text(), wine_major))
    others = {name: check.verdict for name, check in outcome.checks.items()
              if name not in want and check.verdict != "ok" and not (check.verdict == "skipped" and name in also_declared)}
    assert outcome.suite["groups"] == " ".join(group for group in ("cli", "batch", "launch", "console", "pty")
                                              if group in runs_groups(differing)), outcome.suite
    assert not others, f"other checks did not pass: {others}"
    assert outcome.status == status, f"status {outcome.status}, want {status}"
