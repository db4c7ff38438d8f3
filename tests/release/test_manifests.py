# The package managers' manifests of the run's release: scripts/manifests.py writes a winget set and a Scoop manifest
# from the release's own zip, and scripts/check_manifests.py, which release_ci.sh runs before anything is uploaded,
# lets them through only when they are valid by the schemas of packaging/schemas/ and name that zip. What the test
# expects of them it works out itself, from the zip and the build's version.txt. Copies with one thing planted (a
# hash or a version that is not the zip's, a field the schema refuses, ...) must each fail the check. The scripts
# run as the release runs them where their command line counts; the planted faults call them in this process, as
# each start of a Python that reads the schema library takes seconds on a loaded machine.
import json
import pathlib
import re
import sys
import zipfile

import jsonschema
import pytest
import yaml

import check_manifests
import manifests
from release_copies import digest, rewrite_zip, zip_of

ROOT = pathlib.Path(__file__).resolve().parents[2]
WRITE = ROOT / "scripts" / "manifests.py"
CHECK = ROOT / "scripts" / "check_manifests.py"
SCHEMAS = ROOT / "packaging" / "schemas"
REPOSITORY = "quorbit-test/quorbit"
WINGET_FILES = ["Quorbit.Quorbit.installer.yaml", "Quorbit.Quorbit.locale.en-US.yaml", "Quorbit.Quorbit.yaml"]
SCHEMA_OF = {"Quorbit.Quorbit.installer.yaml": "winget-installer.schema.json",
             "Quorbit.Quorbit.locale.en-US.yaml": "winget-defaultlocale.schema.json",
             "Quorbit.Quorbit.yaml": "winget-version.schema.json"}

# One call of either script.
RUN_SHARE = 1 / 10


@pytest.fixture
def run(bounded):
    """run(SCRIPT, ARGUMENTS...): the script with Debian's python, which has yaml and jsonschema; .status, .output."""
    def call(script, *arguments):
        outcome = bounded([sys.executable, script, *map(str, arguments)], RUN_SHARE, separate_errors=True)
        assert outcome.status is not None, outcome.limit_message
        return outcome
    return call


@pytest.fixture
def written(dist, tmp_path):
    """The manifests of the release copy, as the release workflow writes them for REPOSITORY."""
    out = tmp_path / "manifests"
    assert manifests.main([str(dist), str(out), "--repository", REPOSITORY]) == 0
    return out


def sha256(path):
    return digest(path.read_bytes())


def test_the_release_gets_manifests_that_pass_the_check(dist, tmp_path, run, version):
    written = tmp_path / "manifests"
    made = run(WRITE, dist, written, "--repository", REPOSITORY)
    assert made.status == 0, made.output + made.errors
    result = run(CHECK, dist, written)
    assert result.status == 0, result.output
    assert "FAIL" not in result.output
    # What the test expects, worked out here: the zip's name, hash and version, the repository's release of it.
    zip_path = zip_of(dist)
    assert zip_path.name == f"Quorbit-{version}-win32.zip"
    url = f"https://github.com/{REPOSITORY}/releases/download/v{version}/{zip_path.name}"
    assert sorted(p.name for p in (written / "winget").iterdir()) == WINGET_FILES
    assert sorted(p.name for p in (written / "scoop").iterdir()) == ["quorbit.json"]
    winget = {name: yaml.safe_load((written / "winget" / name).read_text()) for name in WINGET_FILES}
    for name, fields in winget.items():
        assert fields["PackageVersion"] == version, name
        schema = json.loads((SCHEMAS / SCHEMA_OF[name]).read_text())
        assert list(jsonschema.Draft7Validator(schema).iter_errors(fields)) == [], name
    [installer] = winget["Quorbit.Quorbit.installer.yaml"]["Installers"]
    assert installer["InstallerUrl"] == url
    assert installer["InstallerSha256"].lower() == sha256(zip_path)
    assert winget["Quorbit.Quorbit.installer.yaml"]["NestedInstallerFiles"] == [
        {"RelativeFilePath": "Quorbit.exe", "PortableCommandAlias": "Quorbit"}]
    with zipfile.ZipFile(zip_path) as archive:
        assert "Quorbit.exe" in archive.namelist()
    scoop = json.loads((written / "scoop" / "quorbit.json").read_text())
    assert (scoop["version"], scoop["url"], scoop["hash"], scoop["bin"]) == (version, url, sha256(zip_path), "Quorbit.exe")
    assert list(jsonschema.Draft7Validator(json.loads((SCHEMAS / "scoop.schema.json").read_text())).iter_errors(scoop)) == []


def test_scoop_autoupdate_finds_the_zip_hash_in_sha256sums(written, dist, version):
    """What Scoop's autoupdate does with this version: the URL from its template, the hash found by its regex in the
    release's SHA256SUMS, the placeholders put as Scoop puts them ($sha256 a hex group, $basename escaped)."""
    update = json.loads((written / "scoop" / "quorbit.json").read_text())["autoupdate"]
    url = update["url"].replace("$version", version)
    assert url.endswith(f"/v{version}/{zip_of(dist).name}")
    assert update["hash"]["url"].replace("$baseurl", url.rsplit("/", 1)[0]) == url.rsplit("/", 1)[0] + "/SHA256SUMS"
    regex = update["hash"]["regex"].replace("$sha256", "([a-fA-F0-9]{64})").replace("$basename", re.escape(zip_of(dist).name))
    found = re.search(regex, (dist / "SHA256SUMS").read_text())
    assert found and found.group(1) == sha256(zip_of(dist))


def test_without_a_repository_the_urls_name_the_placeholder(dist, tmp_path, run):
    out = tmp_path / "placeholder"
    assert run(WRITE, dist, out).status == 0
    scoop = json.loads((out / "scoop" / "quorbit.json").read_text())
    assert scoop["url"].startswith("https://github.com/OWNER/REPOSITORY/releases/download/v")
    assert check_manifests.check(dist, out)[0] == []


def replace_in(name, old, new):
    """A fault: in the manifest file NAME (relative to the manifests' folder), OLD (a regex) becomes NEW, once."""
    def plant(folder, dist):
        path = folder / name
        text, count = re.subn(old, new, path.read_text(), count=1)
        assert count == 1, f"{name} holds no {old!r}: plant this fault elsewhere"
        path.write_text(text)
    return plant


def another_zip(folder, dist):
    """The release's zip made again with another Quorbit.exe, SHA256SUMS agreeing: the manifests name the old one."""
    rewrite_zip(dist, lambda data: data + b"x")


INSTALLER = "winget/Quorbit.Quorbit.installer.yaml"
LOCALE = "winget/Quorbit.Quorbit.locale.en-US.yaml"
VERSION = "winget/Quorbit.Quorbit.yaml"
SCOOP = "scoop/quorbit.json"
OTHER_SHA = "AB" * 32

# (what one FAIL line must say, the fault planted)
FAULTS = {
    "winget-hash": ("InstallerSha256", replace_in(INSTALLER, r"InstallerSha256: '[0-9A-F]{64}'", f"InstallerSha256: '{OTHER_SHA}'")),
    "winget-version": ("PackageVersion '9.99'", replace_in(VERSION, r"PackageVersion: '[^']*'", "PackageVersion: '9.99'")),
    "winget-locale-version": ("PackageVersion '9.99'", replace_in(LOCALE, r"PackageVersion: '[^']*'", "PackageVersion: '9.99'")),
    "winget-installer-version": ("PackageVersion '9.99'",
                                 replace_in(INSTALLER, r"PackageVersion: '[^']*'", "PackageVersion: '9.99'")),
    "winget-url-of-another-tag": ("is not Quorbit-", replace_in(INSTALLER, r"/download/v[0-9.]+/", "/download/v9.99/")),
    "scoop-hash": ('hash ' + OTHER_SHA.lower(), replace_in(SCOOP, r'"hash": "[0-9a-f]{64}"', f'"hash": "{OTHER_SHA.lower()}"')),
    "scoop-version": ("version '9.99'", replace_in(SCOOP, r'"version": "[^"]*"', '"version": "9.99"')),
    "scoop-url-of-another-repository": ("different repositories",
                                        replace_in(SCOOP, r'"url": "https://github.com/[^/]+/', '"url": "https://github.com/other/')),
    "zip-changed": ("the zip's SHA-256 is", another_zip),
    "scoop-autoupdate-url": ("autoupdate's url", replace_in(SCOOP, r"/v\$version/", "/$version/")),
    "scoop-autoupdate-regex": ("autoupdate's hash regex", replace_in(SCOOP, r"\\\\s\+\$basename", r"\\\\s+Quorbit.exe")),
    "winget-field-missing": ("'ShortDescription' is a required property", replace_in(LOCALE, r"ShortDescription: '[^']*'\n", "")),
    "winget-field-misspelt": ("InstallerSha265", replace_in(INSTALLER, "InstallerSha256:", "InstallerSha265:")),
    "winget-format-version": ("ManifestVersion", replace_in(VERSION, r"ManifestVersion: '[^']*'", "ManifestVersion: '1.11.0'")),
    "winget-header-missing": ("schema header", replace_in(INSTALLER, r"^# yaml-language-server: [^\n]*\n", "")),
    "winget-command-alias": ("command Quorbit", replace_in(INSTALLER, "PortableCommandAlias: 'Quorbit'", "PortableCommandAlias: 'qb'")),
    "winget-hash-not-hex": ("InstallerSha256", replace_in(INSTALLER, r"InstallerSha256: '[0-9A-F]{64}'", "InstallerSha256: 'sha'")),
    "scoop-bin-not-in-zip": ("bin 'quorbit64.exe'", replace_in(SCOOP, r'"bin": "Quorbit.exe"', '"bin": "quorbit64.exe"')),
    "scoop-field-unknown": ("Additional properties", replace_in(SCOOP, r'"bin":', '"binary": "Quorbit.exe", "bin":')),
}


@pytest.mark.parametrize("case", FAULTS)
def test_a_manifest_that_disagrees_with_the_zip_fails(case, dist, written, capsys):
    words, plant = FAULTS[case]
    plant(written, dist)
    assert check_manifests.main([str(dist), str(written)]) == 1
    output = capsys.readouterr().out
    failures = [line for line in output.splitlines() if line.startswith("FAIL: ")]
    assert any(words in line for line in failures), output


def test_the_check_as_a_command_fails_on_a_planted_fault(dist, written, run):
    FAULTS["winget-hash"][1](written, dist)
    result = run(CHECK, dist, written)
    assert result.status == 1 and "FAIL: winget/Quorbit.Quorbit.installer.yaml: InstallerSha256" in result.output


@pytest.mark.parametrize("script, arguments", [
    (manifests, []), (manifests, ["dist"]), (manifests, ["dist", "out", "--repository"]),
    (manifests, ["dist", "out", "--repository", "not a repository"]), (manifests, ["dist", "out", "--repository", "a/b/c"]),
    (check_manifests, []), (check_manifests, ["dist"]), (check_manifests, ["dist", "out", "more"]),
], ids=lambda value: getattr(value, "__name__", None) or "-".join(value) or "none")
def test_a_wrong_command_line(script, arguments, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert script.main(arguments) == 2
    assert not (tmp_path / "out").exists()
