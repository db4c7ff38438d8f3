# The Debian 13 root that holds Wine 10 (scripts/lib/wine10.sh) and the way into it (scripts/wine10/in_root): a
# program of the root runs as a program of this machine would, sees the folders it shares at their own paths, and
# leaves nothing mounted here, not even when it is killed; a root that cannot be made says why and leaves no half.
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SETUP = ROOT / "scripts" / "setup.sh"
IN_ROOT = ROOT / "scripts" / "wine10" / "in_root"
# One program in the root, which comes however loaded the machine is: a share of what is left of the limit.
RUN_SHARE = 1 / 10


def cache():
    return pathlib.Path(os.environ.get("QUORBIT_CACHE") or "/var/cache/quorbit")


@pytest.fixture(scope="module")
def root():
    """The cached root, which the run's wine10.prefix64 fixture made."""
    found = cache() / "wine10" / "root"
    if not (found / "usr" / "lib" / "wine" / "wine64").is_file():
        pytest.fail(f"{found} holds no Wine 10: the run's wine10.prefix64 fixture did not make it")
    return found


@pytest.fixture
def in_root(bounded, root, limit):
    """in_root(COMMAND..., cwd=..., env=...): COMMAND run in the root as the test run's Wine programs are."""
    def run(*command, cwd=None, env=None):
        shared = f"{ROOT}:{cache()}"
        return bounded([IN_ROOT, *map(str, command)], limit.left_share(RUN_SHARE), separate_errors=True, cwd=cwd,
                       env=dict(os.environ, QUORBIT_WINE10_ROOT=str(root), QUORBIT_WINE10_SHARED=shared, **(env or {})))
    return run


def mounted_under(path):
    """The mounts of this process's namespace at or under PATH."""
    return [line.split()[4] for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines()
            if line.split()[4] == str(path) or line.split()[4].startswith(f"{path}/")]


def test_a_program_runs_in_debian_13_with_the_callers_input_output_and_status(in_root):
    result = in_root("/bin/sh", "-c", 'cat /etc/debian_version; echo "$QUORBIT_PROBE"; exit 7', env={"QUORBIT_PROBE": "given"})
    release, given = result.output.split()
    assert release.split(".")[0] == "13" and given == "given" and result.status == 7, result.errors


def test_the_root_finds_its_own_programs_not_the_links_that_lead_into_it(in_root):
    path = f"{ROOT / 'scripts' / 'wine10' / 'bin'}:{os.environ['PATH']}"
    result = in_root("/bin/sh", "-c", "command -v wine; command -v wineserver", env={"PATH": path})
    assert result.output.split() == ["/usr/bin/wine", "/usr/bin/wineserver"], result.errors


def test_the_shared_folders_and_tmp_are_the_same_at_the_same_paths(in_root, tmp_path):
    # tmp_path lies in /tmp, the tree is shared: a file written on either side is read on the other.
    (tmp_path / "here.txt").write_text("from this machine\n")
    result = in_root("/bin/sh", "-c", f'cat here.txt && echo "$PWD" && head -n 1 {SETUP} && echo inside >there.txt',
                     cwd=tmp_path)
    assert result.output.splitlines() == ["from this machine", str(tmp_path), SETUP.read_text().splitlines()[0]]
    assert (tmp_path / "there.txt").read_text() == "inside\n"


@pytest.mark.parametrize("link, says", [("lib/wine64", "wine-10."), ("lib/wine", "wine-10."), ("bin/wineserver", "Wine 10.")])
def test_each_link_starts_the_roots_wine_program_of_its_name(bounded, root, link, says, limit):
    # wineserver says its version on standard error.
    result = bounded([ROOT / "scripts" / "wine10" / link, "--version"], limit.left_share(RUN_SHARE),
                     env=dict(os.environ, QUORBIT_WINE10_ROOT=str(root)))
    assert result.output.startswith(says) and result.status == 0, result.output


def test_the_program_keeps_the_callers_process_and_a_kill_leaves_nothing_mounted(root, tmp_path, limit):
    # The caller's process becomes the root's program (each step execs the next): its pid is the one that waits, is
    # signalled and ended. Killed with SIGKILL, it takes its mount namespace, and every bind in it, along.
    assert not mounted_under(root)
    started = subprocess.Popen(
        [IN_ROOT, "/bin/sh", "-c", 'echo $$ >pid.new && mv pid.new pid.txt; exec sleep 600'], cwd=tmp_path,
        env=dict(os.environ, QUORBIT_WINE10_ROOT=str(root), QUORBIT_WINE10_SHARED=str(ROOT)))
    try:
        # Whole once it has its name: the program writes it under another one first.
        end = time.monotonic() + limit.left(RUN_SHARE)
        while not (tmp_path / "pid.txt").is_file():
            assert time.monotonic() < end and started.poll() is None, "the program did not start in the root"
            time.sleep(0.05)
        assert int((tmp_path / "pid.txt").read_text()) == started.pid
        # Its mounts, as it sees them from inside the root.
        assert pathlib.Path(f"/proc/{started.pid}/root").resolve() == root
        binds = [line.split()[4] for line in pathlib.Path(f"/proc/{started.pid}/mountinfo").read_text().splitlines()]
        assert {"/proc", "/sys", "/dev", "/tmp", str(ROOT)} <= set(binds)
        assert not mounted_under(root), "the root's binds show on this machine's side"
    finally:
        started.send_signal(signal.SIGKILL)
        started.wait()
    assert not mounted_under(root)


def test_a_root_that_cannot_be_made_says_why_and_leaves_nothing(bounded, tmp_path):
    # A mirror that refuses every connection: debootstrap fails at once.
    made = bounded(["bash", "-c", 'source "$1" && debian_mirror() { echo http://127.0.0.1:9/debian/; } && need_wine10_root',
                    "-", SETUP], RUN_SHARE, separate_errors=True, env=dict(os.environ, QUORBIT_CACHE=str(tmp_path)))
    assert made.status != 0 and made.output == ""
    said = made.errors.splitlines()
    assert said[0].startswith("[quorbit] making a Debian 13 root for Wine 10 in ") and "127.0.0.1:9" in said[0], made.errors
    assert "[quorbit] could not make the Debian 13 root; the end of" in made.errors
    assert sorted(path.name for path in (tmp_path / "wine10").iterdir()) == ["root.lock", "root.log"]


def test_a_process_that_may_not_mount_is_told_so_before_anything_is_made(bounded, tmp_path):
    # Without CAP_SYS_ADMIN, as in a container run without it, no mount namespace can be made.
    made = bounded(["setpriv", "--bounding-set", "-sys_admin", "bash", "-c", 'source "$1" && need_wine10_root', "-",
                    SETUP], RUN_SHARE, separate_errors=True, env=dict(os.environ, QUORBIT_CACHE=str(tmp_path)))
    assert made.status == 1 and made.output == ""
    assert made.errors.startswith("[quorbit] this process may not mount in a mount namespace of its own"), made.errors
    assert "CAP_SYS_ADMIN" in made.errors and not list(tmp_path.iterdir())


def test_this_machines_wineserver_ends_a_wine_10_server_as_the_runs_clean_up_does(in_background, bounded, root, tmp_path,
                                                                                  limit):
    # The server's socket and lock lie in the shared /tmp, in the folder that the prefix's wineserver file names:
    # Wine 8's `wineserver -k` finds the Wine 10 server by its lock and ends it, and `-w` waits for that.
    sys.path.insert(0, str(ROOT / "scripts" / "lib"))
    import processes
    prefix = tmp_path / "prefix"
    prefix.mkdir()
    env = dict(os.environ, QUORBIT_WINE10_ROOT=str(root), WINEPREFIX=str(prefix))
    started = in_background([IN_ROOT, "/usr/bin/wineserver", "-p"], limit.left_share(RUN_SHARE), separate_errors=True,
                            env=env)
    try:
        assert started.result().status == 0, started.result().errors
        servers = processes.tagged(started.tag)
        assert len(servers) == 1 and pathlib.Path(f"/proc/{servers[0].pid}/root").resolve() == root
        for option in ("-k", "-w"):
            done = bounded(["/usr/bin/wineserver", option], limit.left_share(RUN_SHARE),
                           env=dict(os.environ, WINEPREFIX=str(prefix)))
            assert done.status == 0, done.output
        assert not processes.tagged(started.tag), "the Wine 10 server outlived wineserver -k and -w"
    finally:
        processes.end(started.tag, 2)


# A fresh server's first program with no X display, and no XDG_RUNTIME_DIR (root in a container): Wine 10 tried its
# Wayland driver there, whose library printed an error to the program's standard error. The README's commands on
# Debian 13 start Wine so; scripts/setup.sh keeps that driver from loading.
FRESH_SHARE = 1 / 3


def test_wine_10_without_a_display_prints_nothing_of_its_own(bounded, root, tmp_path, limit):
    script = ('source "$1" && use_wine10 && copy_wine10_prefix 64 "$2" || exit 99\n'
              'WINEPREFIX="$2" "$(wine_loader 64)" cmd /c echo hi; status=$?\n'
              'WINEPREFIX="$2" wineserver -k; exit $status')
    result = bounded(["env", "-u", "DISPLAY", "-u", "XDG_RUNTIME_DIR", "-u", "WINEDLLOVERRIDES", "bash", "-c", script,
                      "-", SETUP, tmp_path / "wine10-64"], limit.left_share(FRESH_SHARE), separate_errors=True)
    assert (result.status, result.output) == (0, "hi\r\n"), result.errors + result.limit_message
    assert result.errors == ""
