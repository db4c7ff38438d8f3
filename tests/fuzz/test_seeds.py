# The committed seeds of the fuzz targets (tests/fuzz/corpus/TARGET/seed-*) are what make_fuzz_seeds writes today
# from its edge cases and from tests/e2e/cli_cases.txt: a line of the table added, changed or removed without
# writing the seeds again fails here, naming each seed that is missing, left over or different.
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

# The run of make_fuzz_seeds, of the test's limit.
SEEDS_SHARE = 1 / 2


def seeds(folder):
    """{TARGET/seed-NAME: bytes} under a corpus folder."""
    return {str(path.relative_to(folder)): path.read_bytes() for path in folder.glob("*/seed-*")}


def test_the_committed_seeds_are_what_make_fuzz_seeds_writes(built, bounded, tmp_path):
    outcome = bounded([built("fuzz", "tests/fuzz/make_fuzz_seeds"), tmp_path], SEEDS_SHARE, separate_errors=True)
    assert outcome.status == 0, outcome.limit_message or f"make_fuzz_seeds: status {outcome.status}: {outcome.errors}"
    written, committed = seeds(tmp_path), seeds(CORPUS)
    assert written, "make_fuzz_seeds wrote no seed"
    missing = sorted(set(written) - set(committed))
    left_over = sorted(set(committed) - set(written))
    different = sorted(name for name in set(written) & set(committed) if written[name] != committed[name])
    assert not (missing or left_over or different), (
        f"tests/fuzz/corpus is not what make_fuzz_seeds writes: missing {missing}, left over {left_over}, "
        f"different {different}; run build/fuzz/tests/fuzz/make_fuzz_seeds tests/fuzz/corpus and commit what it "
        "writes and removes")
    print(f"{len(written)} seeds, as committed")
