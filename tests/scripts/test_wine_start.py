# Wine's first program in a prefix copy where a seccomp filter keeps every program from reaching the Wine server,
# as Docker's default profile does for 32-bit Wine: the start gives up at its first failed try with one line that
# says why and what to change, where it would otherwise try three times and stop servers. The same start of a copy
# of the same prefix without the filter is the run's wine.prefix32, which this test requires: it answered.
import errno
import pathlib

import pytest

seccomp = pytest.importorskip("seccomp", reason="python3-seccomp, which the test command installs")

# The start of the copy under the filter; its waits are shares of this (scripts/lib/wine.sh): what the refused start
# takes is its wait for Wine's first program, a fifteenth.
START_SHARE = 2 / 5
SETUP = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "setup.sh"


def refusing_connect():
    """For the child and all it starts: connect(2) fails, which is how a refused socketcall ends for Wine's client
    under qemu, the way this machine runs 32-bit programs."""
    rules = seccomp.SyscallFilter(seccomp.ALLOW)
    rules.add_rule(seccomp.ERRNO(errno.EPERM), "connect")
    rules.load()


def in_bash(bounded, script, copy, share=1 / 10, **options):
    return bounded(["bash", "-c", f'source "{SETUP}" && {script} "$1"', "bash", copy], share, separate_errors=True,
                   **options)


@pytest.fixture
def own_copy(bounded, tmp_path, wine_prefix):
    """A private copy of the cached 32-bit prefix, which the run's own copy (wine_prefix) shows is there; its server
    stopped at the end."""
    wine_prefix(32)
    copy = tmp_path / "wine32"
    run = in_bash(bounded, "copy_prefix 32", copy)
    assert run.status == 0, run.errors
    yield copy
    in_bash(bounded, "stop_prefix", copy)


def test_under_a_filter_that_refuses_the_server_the_start_says_why_once_and_gives_up(bounded, own_copy):
    refused = in_bash(bounded, "warm_prefix", own_copy, START_SHARE, preexec_fn=refusing_connect)
    print(refused.errors)
    assert refused.status is not None, refused.limit_message
    assert refused.status != 0, "Wine started under a filter that refuses connect(2)"
    said = [line for line in refused.errors.splitlines() if "seccomp" in line]
    assert len(said) == 1, f"want one line about the filter, got {said}"
    for words in ("Seccomp: 2", "socketcall", "moby issue 52506", "--security-opt seccomp=unconfined"):
        assert words in said[0]
    assert "try 2" not in refused.errors and "restarting" not in refused.errors, "it tried again"
