# The scripts of fuzzing at length, on the run's fuzz build: fuzz_at_length.sh as the scheduled workflow runs
# it (its grown corpus kept, what the kept corpus lacks set apart for a maintainer) and take_new_inputs.sh,
# which merges into a corpus only what adds coverage and shows every input it added.
import hashlib
import os
import pathlib
import shutil

import pytest

HERE = pathlib.Path(__file__).resolve().parent
KEPT = HERE / "corpus" / "fuzz_keys"


@pytest.fixture(scope="module")
def fuzz_build(built):
    return built("fuzz", "tests/fuzz/fuzz_keys").parent


# One script's run, of the test's limit.
SCRIPT_SHARE = 2 / 5


@pytest.fixture
def script(bounded, fuzz_build):
    """script(NAME, ARGUMENTS...): tests/fuzz/NAME on the run's fuzz build, to its end: .status, .output, .errors."""
    def call(name, *arguments):
        outcome = bounded(["bash", HERE / name, *map(str, arguments)], SCRIPT_SHARE, separate_errors=True,
                          env=dict(os.environ, QUORBIT_FUZZ_BUILT=str(fuzz_build)))
        assert outcome.status is not None, outcome.limit_message
        return outcome
    return call


def sha1(path):
    return hashlib.sha1(path.read_bytes()).hexdigest()


def test_fuzzing_at_length_grows_its_corpus_and_sets_apart_what_is_new(tmp_path, script):
    grown, out = tmp_path / "grown", tmp_path / "out"
    (grown / "fuzz_keys").mkdir(parents=True)
    # An input that the kept corpus already has, left in the grown corpus by an earlier run.
    kept_one = sorted(KEPT.iterdir())[0]
    shutil.copy(kept_one, grown / "fuzz_keys" / "from-an-earlier-run")
    result = script("fuzz_at_length.sh", "fuzz_keys", 3, grown, out)
    print(result.output, result.errors)
    assert result.status == 0
    assert "fuzz targets: 1 passed, 0 failed" in result.output
    assert (out / "logs" / "fuzz_keys.log").is_file() and not any((out / "artifacts").iterdir())
    # What the fuzzer found, if anything, stays in the grown corpus; only what the kept corpus lacks is new.
    grown_files = list((grown / "fuzz_keys").iterdir())
    assert grown_files
    kept = {sha1(path) for path in KEPT.iterdir()}
    new = {path.name for path in (out / "new" / "fuzz_keys").iterdir()}
    assert new == {sha1(path) for path in grown_files} - kept
    assert sha1(kept_one) not in new


def test_a_wrong_target_or_time_is_refused(tmp_path, script):
    for arguments in (["fuzz_nothing", 3, tmp_path, tmp_path], ["fuzz_keys", "long", tmp_path, tmp_path]):
        assert script("fuzz_at_length.sh", *arguments).status == 2


@pytest.fixture
def offered(tmp_path):
    """A corpus of one kept input, and new inputs: that input again, and 20 more of the kept corpus, each twice."""
    corpus, new = tmp_path / "corpus", tmp_path / "new"
    corpus.mkdir()
    new.mkdir()
    inputs = sorted(KEPT.iterdir())
    shutil.copy(inputs[0], corpus / inputs[0].name)
    shutil.copy(inputs[0], new / "the-same-again")
    for path in inputs[1:21]:
        shutil.copy(path, new / path.name)
        shutil.copy(path, new / (path.name + "-again"))
    return corpus, new


def test_only_inputs_that_add_coverage_enter_and_each_is_shown(offered, script):
    corpus, new = offered
    before = {path.name: path.read_bytes() for path in corpus.iterdir()}
    result = script("take_new_inputs.sh", "fuzz_keys", new, "--corpus", corpus)
    print(result.output, result.errors)
    assert result.status == 0
    added = {path.name for path in corpus.iterdir()} - set(before)
    assert added, "none of the kept corpus's inputs added coverage to a corpus of one"
    assert {path.name: path.read_bytes() for path in corpus.iterdir() if path.name in before} == before
    contents = [(corpus / name).read_bytes() for name in added]
    assert len(set(contents)) == len(contents) <= 20, "an input offered twice entered twice"
    assert before[next(iter(before))] not in contents, "an input the corpus had entered again"
    shown = {line.split()[1] for line in result.output.splitlines() if line.startswith("added ")}
    assert shown == added
    assert f"fuzz_keys: {len(list(new.iterdir()))} inputs offered, {len(added)} added to {corpus}" in result.output


def test_nothing_is_taken_without_a_target_and_inputs(tmp_path, script):
    for arguments in ([], ["fuzz_keys"], ["fuzz_nothing", tmp_path], ["fuzz_keys", tmp_path / "missing"]):
        assert script("take_new_inputs.sh", *arguments).status == 2
