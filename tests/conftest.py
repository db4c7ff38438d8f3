# What every pytest module of the test run shares: the run's folders, as the test run passes them.
import pathlib
import signal

import pytest


def _interrupted(signum, frame):
    raise KeyboardInterrupt


def pytest_configure(config):
    # A test's time limit (tests/in_run.sh) ends it with SIGTERM, which would end Python at once: as
    # Ctrl+C instead, pytest still tears every fixture down (servers, process groups) and writes its report.
    signal.signal(signal.SIGTERM, _interrupted)


def pytest_addoption(parser):
    group = parser.getgroup("quorbit", "the test run's folders")
    group.addoption("--run", type=pathlib.Path, help="the run's folder: its bin/ holds the copies of what the "
                    "builds made (tests/fixture.sh), its dist/ the release")
    group.addoption("--prefixes", type=pathlib.Path, help="the folder of the run's Wine prefix copies (wine64, wine32)")
    group.addoption("--bits", type=int, choices=(64, 32), help="only the cases marked for this prefix "
                    "(@pytest.mark.prefix(BITS)), as one test of the run per prefix")


def pytest_collection_modifyitems(config, items):
    bits = config.getoption("bits")
    if bits is None:
        return
    chosen, other = [], []
    for item in items:
        mark = item.get_closest_marker("prefix")
        (other if mark is not None and mark.args[0] != bits else chosen).append(item)
    if other:
        config.hook.pytest_deselected(items=other)
        items[:] = chosen


def _given(request, option):
    value = request.config.getoption(option)
    if value is None:
        pytest.fail(f"--{option} was not given: run this module through the test run (scripts/test.sh -R NAME)")
    return value.resolve()


@pytest.fixture(scope="session")
def run_folder(request):
    return _given(request, "run")


@pytest.fixture(scope="session")
def built(run_folder):
    """built(PRESET, PATH): a file that the run's build of PRESET made, as fixture.sh copied it."""
    def find(preset, path):
        found = run_folder / "bin" / preset / path
        if not found.is_file():
            pytest.fail(f"{found} is missing: the build fixture of the run did not copy it")
        return found
    return find


@pytest.fixture(scope="session")
def wine_prefix(request):
    """wine_prefix(BITS): the run's copy of the 64-bit or 32-bit Wine prefix, its server running."""
    prefixes = _given(request, "prefixes")

    def find(bits):
        found = prefixes / f"wine{bits}"
        if not (found / "system.reg").is_file():
            pytest.fail(f"{found} is no Wine prefix: the run's wine.prefix{bits} fixture did not make it")
        return found
    return find
