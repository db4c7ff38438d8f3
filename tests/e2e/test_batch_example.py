# The example batch file of the tool's help text (between its two dashed lines, as tests/data/help_screen.txt
# holds the help, which the unit tests hold the product's table to and quorbit_check.exe holds Quorbit.exe /?'s
# output to), run by cmd.exe in one prefix, must take the 64-bit branch on 64-bit Windows and the 32-bit branch
# on 32-bit Windows, and run to its end: a GOTO to a label that the example lost would end it early. One test
# of the run per prefix (--bits).
import shutil

import pytest


def example(help_screen):
    """The lines between the help's two dashed lines, and one after them that shows the batch got there."""
    lines = [line.decode("latin-1") for line in help_screen["line"]]
    dashes = [number for number, line in enumerate(lines) if line and set(line) == {"-"}]
    assert len(dashes) == 2, f"the help has {len(dashes)} dashed lines, want the two around its example"
    body = lines[dashes[0] + 1:dashes[1]]
    assert "IF ERRORLEVEL 1 GOTO win_32" in body, body
    return body + ["ECHO ran to the end"]


@pytest.fixture(scope="module")
def work(built, help_screen, tmp_path_factory):
    folder = tmp_path_factory.mktemp("batch")
    shutil.copy(built("windows-i686", "Quorbit.exe"), folder / "Quorbit.exe")
    (folder / "example.bat").write_bytes("".join(line + "\r\n" for line in example(help_screen)).encode("latin-1"))
    return folder


# The cmd.exe that a batch file gets on each Windows: the 64-bit one on 64-bit Windows (started by Wine's
# 64-bit loader, which also spares it the emulation of the 32-bit one).
@pytest.mark.parametrize("bits", [pytest.param(bits, marks=pytest.mark.prefix(bits), id=f"{bits}-bit")
                                  for bits in (64, 32)])
def test_example_takes_the_branch_of_the_prefix(bits, wine, work):
    run = wine(bits, "cmd", "/c", "example.bat", loader=bits, cwd=work, stderr=None).result()
    assert run.status is not None, f"{run.limit_message}; it printed: {run.output!r}"
    assert run.output.replace("\r", "") == f"Windows {bits} bit\nran to the end\n", f"it printed: {run.output!r}"
