# scripts/answer_summary.cmd, which writes Quorbit.exe's plain answer into a CI job's summary on hosted
# Windows, run here by Wine's cmd in each prefix (one test of the run per prefix, --bits): it appends the
# exe's own exit status and /v line (the product's, and the 64-bit copy's, which answers 32 even on 64-bit
# Windows), and says so when there is no exe to ask.
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EARLIER = "written by an earlier step\n"


# name: prefix, the build whose Quorbit.exe is asked (None: a path with no exe), the script's status, and
# the lines it must append.
CASES = {
    "product-64": (64, "windows-i686", 0, ["**0** (64-bit)", "`Windows version is 64 bit`"]),
    "product-32": (32, "windows-i686", 0,
                   ["**1** (not 64-bit, or the question could not be asked)", "`Windows version is 32 bit`"]),
    "64-bit-copy-64": (64, "windows-x86_64", 0,
                       ["**1** (not 64-bit, or the question could not be asked)", "`Windows version is 32 bit`"]),
    "no-exe": (64, None, 1, None),
}


def start(case, folder, wine, built, windows_path):
    """Starts the script for CASE under its share of the test's limit; returns the exe's path and the run."""
    bits, preset, _, _ = CASES[case]
    exe = built(preset, "Quorbit.exe") if preset else folder / "missing" / "Quorbit.exe"
    # Into a file, not a pipe, which a Wine service that the run started could keep open; the summary as the
    # earlier step left it before each try, as the script appends to it.
    with open(folder / "printed", "wb") as printed:
        return exe, wine(bits, "cmd", "/c", windows_path(ROOT / "scripts" / "answer_summary.cmd"), windows_path(exe),
                         windows_path(folder / "summary.md"), stdout=printed, stderr=subprocess.STDOUT,
                         before=lambda: (folder / "summary.md").write_text(EARLIER))


@pytest.fixture(scope="module")
def summaries(request, built, wine, windows_path, tmp_path_factory):
    """{CASE: (the exe's path, the script's status, what it printed, what the summary file then held)}: the
    cases chosen (--bits picks a prefix's), one at a time in each prefix, as the script's scratch file is in
    the prefix's TEMP."""
    chosen = {item.callspec.params["case"] for item in request.session.items if hasattr(item, "callspec")
              and "case" in item.callspec.params}
    results = {}
    for case in CASES:
        if case not in chosen:
            continue
        folder = tmp_path_factory.mktemp(case)
        exe, run = start(case, folder, wine, built, windows_path)
        result = run.result()
        results[case] = (exe, result.status, (folder / "printed").read_bytes().decode(errors="replace")
                         + result.limit_message, (folder / "summary.md").read_bytes().decode(errors="replace"))
    return results


@pytest.mark.parametrize("case", [pytest.param(case, marks=pytest.mark.prefix(CASES[case][0])) for case in CASES])
def test_answer_in_summary(case, summaries, windows_path):
    bits, preset, want_status, want = CASES[case]
    exe, status, printed, written = summaries[case]
    print(printed, written, sep="\n")
    assert status == want_status
    assert written.startswith(EARLIER)
    added = written[len(EARLIER):].split("\r\n")
    if preset is None:
        assert added == [f"Quorbit.exe was not found at `{windows_path(exe)}`: nothing was asked.", ""]
        return
    status_words, line_words = want
    assert added[:4] == ["### What Quorbit.exe answers here", "",
                         f"- exit status: {status_words}", f"- `Quorbit.exe /v` wrote: {line_words}"]
    assert re.fullmatch(r"- Windows: Microsoft Windows [\d.]+; this script's processor: x86( under WOW64 on AMD64)?",
                        added[4]), added[4]
    assert ("WOW64" in added[4]) == (bits == 64)
    assert added[5:] == [""]
    assert f"Quorbit.exe /v: exit status {status_words[2]}, \"{line_words.strip('`')}\"" in printed
