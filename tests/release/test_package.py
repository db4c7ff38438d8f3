# scripts/package.sh on the run's build writes the run's release (dist/ in the run's folder, which the
# other release tests take), and scripts/check_release.py passes it; each fault put into a copy of that
# release is named by the check.
import hashlib
import shutil
import sys
import zipfile

import pytest

import check_release


@pytest.fixture(scope="module")
def made(run_folder, package):
    """The run's release, made anew from the run's build."""
    dist = run_folder / "dist"
    result = package(dist)
    print(result.output)
    if result.status != 0:
        pytest.fail(f"package.sh failed (status {result.status}):\n{result.output}")
    return dist


def zip_of(dist):
    return next(path for path in dist.iterdir() if check_release.ZIP_NAME.match(path.name))


def resum(dist):
    """SHA256SUMS written again for what the folder now holds, so that only the planted fault is wrong."""
    names = ["Quorbit.exe", zip_of(dist).name]
    (dist / "SHA256SUMS").write_text("".join("%s  %s\n" % (hashlib.sha256((dist / n).read_bytes()).hexdigest(), n)
                                             for n in names))


def in_zip(change):
    """A fault in the zip: each entry written again as change(info, data) gives it."""
    def apply(dist):
        path = zip_of(dist)
        with zipfile.ZipFile(path) as archive:
            entries = [(info, archive.read(info)) for info in archive.infolist()]
        with zipfile.ZipFile(path, "w") as archive:
            for info, data in entries:
                archive.writestr(*change(info, data))
        resum(dist)
    return apply


def dated(info, data):
    info.date_time = (2026, 12, 13, 12, 0, 0)
    return info, data


def unix_modes(info, data):
    info.create_system, info.external_attr = 3, 0o100644 << 16
    return info, data


def lf_readme(info, data):
    return info, data.replace(b"\r\n", b"\n") if info.filename == "README.txt" else data


def other_exe(info, data):
    return info, data + b"x" if info.filename == "Quorbit.exe" else data


def renamed(dist):
    path = zip_of(dist)
    path.rename(path.with_name(path.name.replace("-win32", "-1-win32")))


def version_in_name(dist):
    zip_of(dist).rename(dist / "Quorbit-9.99-win32.zip")
    resum(dist)


def buildinfo_version(dist):
    path = dist / "BUILDINFO"
    path.write_bytes(path.read_bytes().replace(b"Quorbit ", b"Quorbit 9.99 was ", 1))


def stale_sum(dist):
    with open(dist / "Quorbit.exe", "ab") as exe:
        exe.write(b"x")


def extra_file(dist):
    shutil.copy(dist / "BUILDINFO", dist / "notes.txt")


# (words the check must say, how the copy of the release is broken)
RELEASE_FAULTS = [
    pytest.param("dated", in_zip(dated), id="zip-entry-dated"),
    pytest.param("Unix origin", in_zip(unix_modes), id="zip-entries-with-unix-modes"),
    pytest.param("line end other than CR LF", in_zip(lf_readme), id="README-with-LF"),
    pytest.param("not the Quorbit.exe of the release", in_zip(other_exe), id="other-exe-in-zip"),
    pytest.param("the release holds", renamed, id="zip-misnamed"),
    pytest.param("version differs", version_in_name, id="version-in-zip-name"),
    pytest.param("version differs", buildinfo_version, id="version-in-BUILDINFO"),
    pytest.param("SHA256SUMS", stale_sum, id="exe-not-in-SHA256SUMS"),
    pytest.param("the release holds", extra_file, id="file-too-many"),
]


# One run of the checker as a command.
CHECK_SHARE = 1 / 4


@pytest.fixture
def checked(bounded):
    return lambda dist: bounded([sys.executable, check_release.__file__, dist], CHECK_SHARE, separate_errors=True)


def test_release_passes(made, checked):
    result = checked(made)
    print(result.output)
    assert result.status == 0 and result.output.endswith(": ok\n"), result.output + result.errors


@pytest.mark.parametrize("words, fault", RELEASE_FAULTS)
def test_release_fault_is_named(made, tmp_path, words, fault):
    copy = tmp_path / "dist"
    shutil.copytree(made, copy)
    fault(copy)
    failures, _ = check_release.check(copy)
    assert any(words.lower() in failure.lower() for failure in failures), failures


def test_command_line_fails_with_fail_lines(made, checked, tmp_path):
    copy = tmp_path / "dist"
    shutil.copytree(made, copy)
    extra_file(copy)
    result = checked(copy)
    assert result.status == 1, result.output + result.errors
    assert any(line.startswith("FAIL: the release holds") for line in result.output.splitlines()), result.output
