# scripts/ci_step.sh, the workflows' steps that report on the job or make room for it, run here as the workflows run
# them: each line it says goes to standard output and, where GITHUB_STEP_SUMMARY names a file, into that job summary
# too. Making room empties only mount points, which the test makes in a mount namespace of its own (tmpfs), beside a
# folder that is no mount point and must be left whole. winget validate runs a winget of the test's own, that passes
# or fails, and none at all.
import os
import pathlib
import shutil
import stat

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "ci_step.sh"
# One call of the script.
STEP_SHARE = 1 / 10


@pytest.fixture
def step(bounded, tmp_path):
    """step(ARGUMENTS..., path=None, summary=True, wrap=()): the script under WRAP (a command it runs in), in
    tmp_path, with a job summary file of its own unless summary is False; .status, .output, .summary (its text)."""
    def run(*arguments, path=None, summary=True, wrap=()):
        env = dict(os.environ)
        env.pop("GITHUB_STEP_SUMMARY", None)
        summary_file = tmp_path / "summary.md"
        summary_file.unlink(missing_ok=True)
        if summary:
            env["GITHUB_STEP_SUMMARY"] = str(summary_file)
        if path is not None:
            env["PATH"] = path
        result = bounded([*wrap, "bash", SCRIPT, *map(str, arguments)], STEP_SHARE, separate_errors=True,
                         env=env, cwd=tmp_path)
        assert result.status is not None, result.limit_message
        result.summary = summary_file.read_text() if summary_file.exists() else None
        return result
    return run


def said(result):
    return [line for line in result.output.splitlines() if line]


def test_space_says_the_free_space_and_what_each_folder_takes(step, tmp_path):
    (tmp_path / "filled").mkdir()
    (tmp_path / "filled" / "data").write_bytes(b"\0" * 3_000_000)
    result = step("space", "end", tmp_path / "filled", tmp_path / "absent")
    assert result.status == 0, result.errors
    usage = shutil.disk_usage(tmp_path)
    [free, filled] = said(result)
    words = free.split()
    assert free.startswith("Disk space (end): ") and words[4:7] == ["GB", "free", "of"], free
    # df's and Python's figures of the same disk, in GB of 10^9 bytes, a tenth apart at most (files come and go).
    assert abs(float(words[3]) - usage.free / 1e9) < 0.5 and abs(float(words[7]) - usage.total / 1e9) < 0.1, free
    assert filled == f"- {tmp_path / 'filled'} takes 0.0 GB", filled
    # The job summary gets the same lines, each a paragraph of its own.
    assert result.summary.split("\n\n")[:2] == [free, filled]


def test_without_a_job_summary_it_only_says_it(step):
    result = step("space", "start", summary=False)
    assert result.status == 0 and said(result)[0].startswith("Disk space (start): ")
    assert result.summary is None


def test_make_room_empties_only_mount_points(step, tmp_path):
    room = tmp_path / "room"
    for folder in ("bound", "own"):
        (room / folder / "sub").mkdir(parents=True)
        (room / folder / "sub" / "file").write_text("x")
        (room / folder / ".hidden").write_text("x")
    # Inside a mount namespace of its own, "bound" is a tmpfs filled like the others, gone with the namespace: what
    # it holds after the step is written down before the namespace ends.
    fill = (f'mount -t tmpfs none "{room}/bound" && mkdir "{room}/bound/sub" && : >"{room}/bound/.hidden" || exit 9; '
            f'"$@"; status=$?; ls -A "{room}/bound" >"{tmp_path}/bound-after"; exit $status')
    result = step("make-room", room, wrap=("unshare", "--mount", "--propagation", "private", "sh", "-c", fill, "-"))
    lines = said(result)
    assert result.status == 1, result.output + result.errors
    assert f"Emptied {room}/bound, which this job does not need" in lines
    assert any(line.startswith(f"Not emptied: {room}/own is no mount point") for line in lines), lines
    assert [line.split(":")[0] for line in lines if line.startswith("Disk space")] == [
        "Disk space (start, before making room)", "Disk space (start, after making room)"]
    # The tmpfs was emptied; the folder that is no mount point is whole, and so are the files under the tmpfs.
    assert (tmp_path / "bound-after").read_text() == ""
    assert sorted(p.name for p in (room / "bound").iterdir()) == [".hidden", "sub"]
    assert sorted(p.name for p in (room / "own").iterdir()) == [".hidden", "sub"]
    assert (room / "own" / "sub" / "file").read_text() == "x"


def test_make_room_of_mount_points_alone_passes_and_leaves_them_empty(step, tmp_path):
    room = tmp_path / "room"
    (room / "bound").mkdir(parents=True)
    fill = (f'mount -t tmpfs none "{room}/bound" && mkdir -p "{room}/bound/a/b" && : >"{room}/bound/.x" && '
            f'"$@" && test -z "$(ls -A "{room}/bound")" && mountpoint -q "{room}/bound"')
    result = step("make-room", room, wrap=("unshare", "--mount", "--propagation", "private", "sh", "-c", fill, "-"))
    assert result.status == 0, result.output + result.errors


# (arguments, what the one line must say)
NOTES = {
    "no-attestation": (["no-attestation", "private"], ["No build provenance attestation", "is private",
                                                       "GitHub Enterprise Cloud", "QUORBIT_ATTESTATIONS"]),
    "arm-not-offered": (["arm-not-offered", "internal"], ["windows-11-arm", "public repositories only",
                                                          "is internal"]),
}


@pytest.mark.parametrize("case", NOTES)
def test_a_note_says_why_in_the_job_summary(case, step):
    arguments, words = NOTES[case]
    result = step(*arguments)
    assert result.status == 0, result.errors
    [line] = said(result)
    assert all(word in line for word in words), line
    assert result.summary == line + "\n\n"


def fake_winget(folder, status):
    """A winget that logs its arguments beside itself and ends with STATUS."""
    folder.mkdir()
    path = folder / "winget"
    path.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >"{folder}/arguments"\nexit {status}\n')
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return folder


@pytest.mark.parametrize("status", [0, 1, 7])
def test_winget_validate_runs_winget_and_takes_its_status(step, tmp_path, status):
    folder = fake_winget(tmp_path / "bin", status)
    result = step("winget-validate", tmp_path / "set", path=f"{folder}:{os.environ['PATH']}")
    assert result.status == status, result.output + result.errors
    assert (folder / "arguments").read_text().split("\n")[:3] == ["validate", "--manifest", str(tmp_path / "set")]
    assert ("is valid" if status == 0 else f"failed, with status {status}") in said(result)[-1]


def test_winget_validate_without_winget_says_so_and_passes(step, tmp_path):
    # A PATH with the shell's tools but no winget.
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in ("bash", "uname"):
        (tools / tool).symlink_to(shutil.which(tool))
    result = step("winget-validate", tmp_path / "set", path=str(tools))
    assert result.status == 0, result.output + result.errors
    assert "this machine has no winget" in result.summary


@pytest.mark.parametrize("arguments", [[], ["space"], ["make-room"], ["make-room", "a", "b"], ["no-attestation"],
                                       ["arm-not-offered", "a", "b"], ["winget-validate"], ["other"]],
                         ids=lambda arguments: "-".join(arguments) or "none")
def test_a_wrong_command_line(step, arguments):
    result = step(*arguments)
    assert result.status == 2
    assert "Usage: ci_step.sh" in result.errors
