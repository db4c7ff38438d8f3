# Very long arguments and command lines, passed by Wine straight from argv (beyond cmd's line limit), in the
# 64-bit prefix: the status and the exact bytes written.
import pytest

VERBOSE = b" \xfe Windows version is 64 bit\r\n"
TOO_MANY = b"Too many parameters: use Quorbit /? for help\r\n"
X = "x" * 5000

# name: (the arguments, the status and output wanted)
CASES = {
    "one argument of 5000 characters": ([X], 0, b""),
    "verbose switch of 8000 characters": (["/v" + X + X], 0, VERBOSE),
    "ten arguments of 3000 characters": (["/v"] + [X[:3000]] * 9, 0, VERBOSE),
    "command line near 32767 characters": (["/v"] + [X] * 6 + [X[:2000]], 0, VERBOSE),
    "thirty empty arguments": ([""] * 30, 1, TOO_MANY),
}


@pytest.mark.prefix(64)
@pytest.mark.parametrize("case", CASES)
def test_long_command_line(case, built, wine):
    arguments, want_status, want_output = CASES[case]
    run = wine(64, built("windows-i686", "Quorbit.exe"), *arguments, stderr=None,
               what=f"[64-bit] Quorbit.exe with {case}").result()
    assert run.status is not None, run.limit_message
    assert (run.status, run.data) == (want_status, want_output)
