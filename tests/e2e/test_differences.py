# quorbit_check.exe --differences FILE under this machine's Wine, in the 64-bit prefix: the declarations of FILE, not
# those built in, decide what a check's outcome counts as, and a table that is not what this Wine does fails the
# run. FILE is the committed table (tests/data/wine_differences.txt) as it is, or with one change, and the checker
# runs its batch group and the group of the first difference that the table declares for this Wine (Wine 8: A && B
# || C, whose both sides its cmd runs, in the batch group; Wine 10: the verbose line's 0xFE, in the console group):
# as committed, that check is skipped as declared and the run passes; without its declaration it fails; a
# declaration for call, which every Wine runs as Windows does, fails as stale; and one for an id that no check has
# fails the table itself.
import pathlib

import pytest

TABLE = pathlib.Path(__file__).resolve().parents[1] / "data" / "wine_differences.txt"

# All runs at once, each under its share of the test's limit: they only start batch files.
RUN_SHARE = 1 / 2


def without(text, check_id):
    """The table without the line that declares check_id."""
    return "".join(line for line in text.splitlines(keepends=True) if line.split("|")[0].strip() != check_id)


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

# case: (the table given, from the committed one and the differing check; the run's status; {check id, or None for
# the differing one: (its verdict, what its message says, or None for one that says it was not declared)}); every
# other check of the groups run passes, or is skipped as the table declares it for this Wine.
CASES = {
    "as_committed": (lambda text, check_id: text, 0, {None: ("skipped", "as declared at line")}),
    "without_its_declaration": (without, 1, {None: ("FAIL", None)}),
    "declaring_a_check_that_passes": (lambda text, check_id: text + "batch.calling | * | said to differ\n", 1,
                                      {None: ("skipped", "as declared at line"),
                                       "batch.calling": ("FAIL", "passes under Wine {major}: its declaration is stale")}),
    "declaring_no_check": (lambda text, check_id: text + "\nbatch.gone | 8 | said to differ\n", 1,
                           {None: ("skipped", "as declared at line"),
                            "setup.differences": ("FAIL", "no check has the id batch.gone")}),
}


@pytest.fixture(scope="module")
def runs(exe, checker, differing, tmp_path_factory):
    groups = ",".join(sorted({"batch", differing.split(".")[0]}))
    started = {}
    for case, (table, _, _) in CASES.items():
        folder = tmp_path_factory.mktemp(case)
        (folder / "differences.txt").write_text(table(TABLE.read_text(), differing))
        started[case] = checker(folder, exe, "--only", groups, "--differences", folder / "differences.txt",
                                share=RUN_SHARE)
    return started


@pytest.fixture(scope="module")
def exe(built):
    return built("windows-i686", "Quorbit.exe")


@pytest.mark.parametrize("case", CASES)
def test_the_declarations_given_decide_the_verdicts(case, runs, differing, wine_major):
    _, status, wanted = CASES[case]
    want = {check_id or differing: said for check_id, said in wanted.items()}
    if want[differing] == ("FAIL", None) and differing in MEASURED:
        want[differing] = ("FAIL", MEASURED[differing])
    outcome = runs[case].result()
    assert outcome.suite["wine"].split(".")[0] == wine_major, outcome.suite
    assert outcome.suite["differences"].endswith("differences.txt"), outcome.suite
    assert outcome.checks, "no JUnit results"
    for check_id, (verdict, said) in want.items():
        assert check_id in outcome.checks, f"{check_id} was not reported"
        check = outcome.checks[check_id]
        assert check.verdict == verdict, f"{check_id}: {check.verdict} ({check.message}), want {verdict}"
        if said is None:
            assert "declared" not in check.message, f"{check_id}: {check.message!r}"
        else:
            assert said.format(major=wine_major) in check.message, f"{check_id}: {check.message!r}"
    also_declared = set(declared(TABLE.read_text(), wine_major))
    others = {name: check.verdict for name, check in outcome.checks.items()
              if name not in want and check.verdict != "ok" and not (check.verdict == "skipped" and name in also_declared)}
    assert not others, f"other checks did not pass: {others}"
    assert outcome.status == status, f"status {outcome.status}, want {status}"
