# A clean copy of the sources, in a folder of another name and depth, packaged by scripts/package.sh with
# what a rebuilder's machine varies set otherwise than for the run's release (time zone, locale, umask,
# SOURCE_DATE_EPOCH set or not), gives that release byte for byte: the exe, the zip, BUILDINFO, SHA256SUMS.
import hashlib
import os
import pathlib
import shutil

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


# The rebuild from scratch: most of the test's limit; listing the sources, a little of it.
REBUILD_SHARE = 3 / 4
LIST_SHARE = 1 / 20


def sources(bounded, copy):
    """The files git would commit (a tracked file deleted in the working tree is left out, as a commit
    of this tree would); without a usable git, everything but build output."""
    listed = bounded(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"], LIST_SHARE,
                     separate_errors=True)
    if listed.status == 0:
        for name in filter(None, listed.output.split("\0")):
            if (ROOT / name).is_file():
                (copy / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(ROOT / name, copy / name)
    else:
        shutil.copytree(ROOT, copy, symlinks=True, ignore=shutil.ignore_patterns("build", "dist", ".git"),
                        copy_function=shutil.copy, dirs_exist_ok=True)


def otherwise():
    """Whatever this environment has, the copy gets something else: (environment changes, umask, said)."""
    tz = "America/Adak" if os.environ.get("TZ") == "Pacific/Kiritimati" else "Pacific/Kiritimati"
    locale = os.environ.get("LC_ALL") or os.environ.get("LC_CTYPE") or os.environ.get("LANG") or "POSIX"
    lc = "C.UTF-8" if locale in ("POSIX", "C") else "POSIX"
    mask = os.umask(0o022)
    os.umask(mask)
    mask = 0o022 if mask == 0o077 else 0o077
    epoch = None if "SOURCE_DATE_EPOCH" in os.environ else "1234567890"
    said = "TZ=%s LC_ALL=%s umask %04o SOURCE_DATE_EPOCH %s" % (tz, lc, mask, epoch or "unset")
    return {"TZ": tz, "LC_ALL": lc, "LANG": lc, "SOURCE_DATE_EPOCH": epoch}, mask, said


@pytest.fixture(scope="module")
def rebuilt(release, bounded, tmp_path_factory):
    """The release that the clean copy's own package.sh makes, from its own sources."""
    copy = tmp_path_factory.mktemp("rebuild") / "second-copy" / "with" / "a" / "longer" / "path"
    copy.mkdir(parents=True)
    sources(bounded, copy)
    changes, mask, said = otherwise()
    # The copy has no git: it names the reference's commit, as a rebuilder would name the one they built.
    commit = next(line.split(": ", 1)[1] for line in (release / "BUILDINFO").read_text().splitlines()
                  if line.startswith("source commit: "))
    environment = {k: v for k, v in os.environ.items() if k != "QUORBIT_BUILT" and k not in changes}
    # Compiled anew, not from the compiler cache that the run's own build filled.
    environment.update({k: v for k, v in changes.items() if v is not None}, QUORBIT_SOURCE_COMMIT=commit,
                       QUORBIT_DIST=str(copy / "dist"), QUORBIT_NO_COMPILER_CACHE="1")
    print(f"copy in {copy}, built with {said}")
    result = bounded(["bash", copy / "scripts" / "package.sh"], REBUILD_SHARE, env=environment,
                     preexec_fn=lambda: os.umask(mask))
    if result.status != 0:
        pytest.fail(f"packaging the copy failed (status {result.status}):\n{result.output}")
    for name, folder in (("reference", release), ("copy", copy / "dist")):
        for path in sorted(folder.iterdir()):
            print(f"{name}: {hashlib.sha256(path.read_bytes()).hexdigest()}  {path.name}")
    return copy / "dist"


def test_same_files(release, rebuilt):
    assert sorted(p.name for p in rebuilt.iterdir()) == sorted(p.name for p in release.iterdir())


@pytest.mark.parametrize("pattern", ["Quorbit.exe", "Quorbit-*-win32.zip", "BUILDINFO", "SHA256SUMS"],
                         ids=["exe", "zip", "BUILDINFO", "SHA256SUMS"])
def test_same_bytes(release, rebuilt, pattern):
    reference = next(release.glob(pattern))
    copy = rebuilt / reference.name
    assert copy.is_file(), f"the copy's release has no {reference.name}"
    ours, theirs = reference.read_bytes(), copy.read_bytes()
    differ = [i for i in range(min(len(ours), len(theirs))) if ours[i] != theirs[i]]
    assert ours == theirs, (f"{reference.name}: {len(ours)} bytes against {len(theirs)}; differing bytes at "
                            f"{[hex(i) for i in differ[:10]]}")
