# quorbit_check.exe --differences FILE under Wine 8, in the 64-bit prefix: the declarations of FILE, not those built
# in, decide what a check's outcome counts as, and a table that is not what this Wine does fails the run. FILE is
# the committed table (tests/data/wine_differences.txt) as it is, or with one change, and the checker runs its
# batch group, where Wine 8's cmd runs both sides of A && B || C: as committed, the idiom is skipped as declared
# and the run passes; without that declaration the idiom fails; a declaration for call, which Wine runs as Windows
# does, fails as stale; and one for an id that no check has fails the table itself.
import pathlib

import pytest

TABLE = pathlib.Path(__file__).resolve().parents[1] / "data" / "wine_differences.txt"

# All runs at once, each under its share of the test's limit: they only start batch files.
RUN_SHARE = 1 / 2


def without(text, check_id):
    """The table without the line that declares check_id."""
    return "".join(line for line in text.splitlines(keepends=True) if line.split("|")[0].strip() != check_id)


# case: (the table given, the run's status, {check id: (its verdict, what its message says)}); every other check
# of the group passes.
CASES = {
    "as_committed": (lambda text: text, 0,
                     {"batch.andor": ("skipped", "as declared at line")}),
    "without_the_and_or_declaration": (lambda text: without(text, "batch.andor"), 1,
                                       {"batch.andor": ("FAIL", "output \"64 \\r\\n32\\r\\n\", want \"64 \\r\\n\"")}),
    "declaring_a_check_that_passes": (lambda text: text + "batch.calling | * | said to differ\n", 1,
                                      {"batch.andor": ("skipped", "as declared at line"),
                                       "batch.calling": ("FAIL", "passes under Wine {major}: its declaration is stale")}),
    "declaring_no_check": (lambda text: text + "\nbatch.gone | 8 | said to differ\n", 1,
                           {"batch.andor": ("skipped", "as declared at line"),
                            "setup.differences": ("FAIL", "no check has the id batch.gone")}),
}


@pytest.fixture(scope="module")
def runs(exe, checker, tmp_path_factory):
    started = {}
    for case, (table, _, _) in CASES.items():
        folder = tmp_path_factory.mktemp(case)
        (folder / "differences.txt").write_text(table(TABLE.read_text()))
        started[case] = checker(folder, exe, "--only", "batch", "--differences", folder / "differences.txt",
                                share=RUN_SHARE)
    return started


@pytest.fixture(scope="module")
def exe(built):
    return built("windows-i686", "Quorbit.exe")


@pytest.mark.parametrize("case", CASES)
def test_the_declarations_given_decide_the_verdicts(case, runs):
    _, status, want = CASES[case]
    outcome = runs[case].result()
    major = outcome.suite["wine"].split(".")[0]
    assert outcome.suite["differences"].endswith("differences.txt"), outcome.suite
    assert outcome.checks, "no JUnit results"
    for check_id, (verdict, said) in want.items():
        assert check_id in outcome.checks, f"{check_id} was not reported"
        check = outcome.checks[check_id]
        assert check.verdict == verdict, f"{check_id}: {check.verdict} ({check.message}), want {verdict}"
        assert said.format(major=major) in check.message, f"{check_id}: {check.message!r}"
    others = {name: check.verdict for name, check in outcome.checks.items() if name not in want and check.verdict != "ok"}
    assert not others, f"other checks did not pass: {others}"
    assert outcome.status == status, f"status {outcome.status}, want {status}"
