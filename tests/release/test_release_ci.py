# scripts/release_ci.sh, the release workflow's one step, run here as the workflow runs it: the signing
# secrets as environment variables (a throwaway certificate, base64-encoded, and its password), the
# time-stamp URL from a server of the test's own. With both secrets the release is signed (and stamped
# when the URL is set); with neither it is unsigned; and its notes and BUILDINFO say which. Half a set of
# secrets, a tag of another version, or a certificate that is no base64 stop it with no notes. Whatever
# happens, neither the password nor the certificate appears in what it printed or in any file it left. A release
# it makes comes with the winget and Scoop manifests of its zip, whose URLs name the repository given to it.
import base64
import hashlib
import json
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "release_ci.sh"
COMMIT = "0123456789abcdef0123456789abcdef01234567"
REPOSITORY = "quorbit-test/quorbit"
SECRET_VARIABLES = ("QUORBIT_SIGN_CERT_BASE64", "QUORBIT_SIGN_CERT_PASSWORD", "QUORBIT_TIMESTAMP_URL",
                    "QUORBIT_SIGN_PASSWORD", "QUORBIT_SIGN_PASSWORD_FILE")
# One run of the script, and one check of a signature.
RELEASE_SHARE = 1 / 2
CHECK_SHARE = 1 / 20
HEADINGS = ("**Not signed.**", "**Signed, with a time stamp.**", "**Signed, without a time stamp.**")


@pytest.fixture(scope="module")
def secrets(certificate_authority):
    """The repository's secrets as the workflow hands them over, the certificate base64-encoded in lines."""
    pfx = (certificate_authority.folder / "signing.pfx").read_bytes()
    return {"QUORBIT_SIGN_CERT_BASE64": base64.encodebytes(pfx).decode(),
            "QUORBIT_SIGN_CERT_PASSWORD": certificate_authority.password}


@pytest.fixture(scope="module")
def release_ci(build, bounded, secrets, tmp_path_factory):
    """release_ci(NAME, ARGUMENTS, ENV): the script on the run's build into a folder of its own, with its
    own TMPDIR; its result, the folder, and every secret-shaped string that must not appear anywhere."""
    def run(name, arguments, environment):
        work = tmp_path_factory.mktemp(name)
        tmp = work / "tmp"
        tmp.mkdir()
        env = {k: v for k, v in os.environ.items() if k not in SECRET_VARIABLES}
        env.update(environment, QUORBIT_BUILT=str(build), TMPDIR=str(tmp))
        result = bounded(["bash", SCRIPT, *arguments, work / "out"], RELEASE_SHARE, env=env)
        print(result.output)
        result.out, result.tmp = work / "out", tmp
        return result
    return run


def leaks(result, secrets):
    """Where a secret shows: the password, or a piece long enough to mean it of the certificate's base64 or
    of the .pfx itself, in the output or in any file left in the output folder or the private TMPDIR."""
    encoded = "".join(secrets["QUORBIT_SIGN_CERT_BASE64"].split())
    pfx = base64.b64decode(encoded)
    needles = [secrets["QUORBIT_SIGN_CERT_PASSWORD"].encode()]
    needles += [encoded[i:i + 24].encode() for i in range(0, len(encoded) - 24, 24)]
    needles += [pfx[i:i + 24] for i in range(0, len(pfx) - 24, 24)]
    found = [f"the output holds {needle!r}" for needle in needles if needle in result.output.encode()]
    for folder in (result.out, result.tmp):
        for path in folder.rglob("*") if folder.exists() else ():
            if path.is_file():
                data = path.read_bytes()
                found += [f"{path} holds {needle!r}" for needle in needles if needle in data]
    return found


def osslsigncode_verify(bounded, exe, ca):
    return bounded(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca, "-in", exe], CHECK_SHARE)


# name: which secrets are given, whether the time-stamp server's URL is, then the heading the notes must
# open with (None: the release must stop).
CASES = {
    "stamped": (("QUORBIT_SIGN_CERT_BASE64", "QUORBIT_SIGN_CERT_PASSWORD"), True, HEADINGS[1]),
    "signed": (("QUORBIT_SIGN_CERT_BASE64", "QUORBIT_SIGN_CERT_PASSWORD"), False, HEADINGS[2]),
    "unsigned": ((), False, HEADINGS[0]),
    "unsigned-url-alone": ((), True, HEADINGS[0]),
    "certificate-alone": (("QUORBIT_SIGN_CERT_BASE64",), True, None),
    "password-alone": (("QUORBIT_SIGN_CERT_PASSWORD",), True, None),
}


@pytest.mark.parametrize("case", CASES)
def test_secrets_decide_the_signature(case, release_ci, bounded, secrets, version, certificate_authority,
                                      time_stamp_server):
    given, with_url, heading = CASES[case]
    environment = {name: secrets[name] for name in given}
    if with_url:
        environment["QUORBIT_TIMESTAMP_URL"] = time_stamp_server.url
    result = release_ci(case, ["--tag", f"v{version}", "--commit", COMMIT, "--repository", REPOSITORY], environment)

    assert leaks(result, secrets) == []
    assert list(result.tmp.iterdir()) == [], "the private folder of the secrets was left behind"
    notes = result.out / "release-notes.md"
    if heading is None:
        assert result.status == 1
        assert not notes.exists()
        missing = next(name for name in ("QUORBIT_SIGN_CERT_BASE64", "QUORBIT_SIGN_CERT_PASSWORD") if name not in given)
        assert f"{missing} is not" in result.output
        return
    assert result.status == 0, result.output
    text = notes.read_text()
    assert text.startswith(f"Quorbit {version} for 32-bit Windows (x86), built from commit {COMMIT}.\n\n{heading} ")
    assert [h for h in HEADINGS if h in text] == [heading]
    dist = result.out / "dist"
    assert sorted(p.name for p in dist.iterdir()) == sorted(
        ["Quorbit.exe", f"Quorbit-{version}-win32.zip", "BUILDINFO", "SHA256SUMS"])
    assert (dist / "SHA256SUMS").read_text() in text
    # The checker that the workflow's Windows jobs run against the released exe, beside the release.
    assert (result.out / "check" / "quorbit_check.exe").read_bytes()[:2] == b"MZ"
    buildinfo = (dist / "BUILDINFO").read_text()
    assert f"source commit: {COMMIT}\n" in buildinfo
    # The manifests of the zip that is released, for the repository given, which the check lets through.
    zip_path = dist / f"Quorbit-{version}-win32.zip"
    scoop = json.loads((result.out / "manifests" / "scoop" / "quorbit.json").read_text())
    assert scoop["url"] == f"https://github.com/{REPOSITORY}/releases/download/v{version}/{zip_path.name}"
    assert scoop["hash"] == hashlib.sha256(zip_path.read_bytes()).hexdigest()
    assert len(list((result.out / "manifests" / "winget").glob("Quorbit.Quorbit*.yaml"))) == 3
    checked = bounded([sys.executable, ROOT / "scripts" / "check_manifests.py", dist, result.out / "manifests"], CHECK_SHARE)
    assert checked.status == 0, checked.output
    assert f"https://github.com/{REPOSITORY}/releases/download/v{version}/quorbit.json" in text
    verified = osslsigncode_verify(bounded, dist / "Quorbit.exe", certificate_authority.ca)
    if heading == HEADINGS[0]:
        assert "Quorbit.exe is not signed.\n" in buildinfo
        assert verified.status not in (0, None) and "No signature found" in verified.output
        return
    assert "Quorbit.exe is signed" in buildinfo
    assert verified.status == 0, verified.output
    stamped = "Timestamp Server Signature verification: ok" in verified.output
    assert stamped == (heading == HEADINGS[1]), verified.output
    if stamped:
        assert time_stamp_server.url in text


# What must stop the release before anything is published, and what it says.
STOPS = {
    "tag-of-another-version": (["--tag", "v0.01"], True, "does not name the version built"),
    "certificate-not-base64": ([], "not*base64!", "is not base64"),
    "certificate-not-a-pfx": ([], base64.b64encode(b"no certificate here").decode(), "cannot open"),
}


@pytest.mark.parametrize("case", STOPS)
def test_stops_without_notes(case, release_ci, secrets):
    arguments, certificate, said = STOPS[case]
    environment = dict(secrets)
    if certificate is not True:
        environment["QUORBIT_SIGN_CERT_BASE64"] = certificate
    result = release_ci(case, arguments, environment)
    assert result.status == 1
    assert said in result.output
    assert not (result.out / "release-notes.md").exists()
    assert leaks(result, secrets) == []
    assert list(result.tmp.iterdir()) == []
