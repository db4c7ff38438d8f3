# scripts/package.sh --sign with a throwaway CA (nothing secret kept): the signed exe verifies against that
# CA, taking the signature off gives back the unsigned release's exe byte for byte, the release around it
# passes its checks, and under Wine it answers exactly as the unsigned one. With --timestamp and a
# time-stamp server of the test's own, the signature still verifies once the signing certificate has
# expired, where one without a time stamp fails. A bad certificate or password, and each time-stamp server
# that cannot be used, make package.sh fail, say why, and leave no release behind.
import calendar
import hashlib
import itertools
import re
import subprocess
import sys
import time

import pytest

import check_pe
import check_release

# package.sh gives a time-stamp server 30 s; one that never answers must not hold it for longer than this,
# beyond what packaging with a refused connection takes beside it (the same steps, on a machine as loaded).
# A bound the test measures on purpose: the test's limit leaves it alone.
SILENT_BOUND = 60
# One check of a signature or a file: osslsigncode, openssl, the checkers.
CHECK_SHARE = 1 / 15
NO_TIME_STAMP_WARNING = "will stop verifying when the certificate expires"


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("signing")


@pytest.fixture(scope="module")
def password_file(certificate_authority):
    return {"QUORBIT_SIGN_PASSWORD_FILE": str(certificate_authority.folder / "password")}


def sign_with(certificate_authority, name="signing"):
    return ("--sign", certificate_authority.folder / f"{name}.pfx")


# Each refused packaging: (certificate, password file, time-stamp server: None, "closed" or a path on
# the server, what package.sh must say).
CERTIFICATE_FAULTS = {
    "wrong-password": ("signing", "wrong-password", None, "wrong password"),
    "expired": ("expired", "password", None, "expired on"),
    "not-for-code-signing": ("tls", "password", None, "not for code signing"),
    "no-password": ("signing", None, None, "needs the certificate's password"),
}
TIME_STAMP_FAILURES = {
    "refused-connection": ("signing", "password", "closed",
                           "no time stamp from .*: the connection was refused"),
    "silent": ("signing", "password", "/silent",
               "no time stamp: the time-stamp server .* did not answer within"),
    "not-a-time-stamp": ("signing", "password", "/garbage",
                         "no time stamp from .*: its answer is no RFC 3161 time stamp"),
    # OpenSSL 3.0 names the status of an error page, 3.5 only its content type.
    "http-500": ("signing", "password", "/error",
                 "no time stamp from .*: it answered with (HTTP status 500|text/plain, not a time-stamp reply)"),
}
REFUSALS = dict(CERTIFICATE_FAULTS, **TIME_STAMP_FAILURES)


def chosen(request, parameter):
    """The parameters of this module's cases that the run chose (all, or those that -k names) and that
    have the parameter named."""
    found = []
    for item in request.session.items:
        params = getattr(getattr(item, "callspec", None), "params", {})
        if item.module is request.module and parameter in params:
            found.append(params)
    return found


@pytest.fixture(scope="module")
def refusals(request, certificate_authority, time_stamp_server, package, work):
    """{CASE: package.sh started in that refused case, and its release folder}, for each case chosen, and the
    refused connection that the silent server's case is measured against. All start at once, at the
    module's start, and run beside the other cases: the silent server holds package.sh for its whole limit."""
    started = {}
    cases = {params["case"] for params in chosen(request, "case")}
    if "silent" in cases:
        cases.add("refused-connection")
    for case in cases:
        certificate, password, server, _ = REFUSALS[case]
        env = {"QUORBIT_SIGN_PASSWORD_FILE": str(certificate_authority.folder / password)} if password else {}
        stamp = () if server is None else ("--timestamp", f"http://127.0.0.1:{time_stamp_server.closed_port}"
                                           if server == "closed" else time_stamp_server.url + server)
        dist = work / f"refused-{case}"
        started[case] = (package(dist, *sign_with(certificate_authority, certificate), *stamp, env=env,
                                 background=True), dist)
    return started


@pytest.fixture(scope="module", autouse=True)
def refusals_first(request):
    if chosen(request, "case"):
        request.getfixturevalue("refusals")


def packaged(result, what, more=""):
    print(result.output)
    if result.status != 0:
        pytest.fail(f"package.sh {what} failed (status {result.status}):\n{result.output}{more}")


@pytest.fixture(scope="module")
def signed(certificate_authority, password_file, package, work):
    """The release signed without a time stamp, the password from a file; and what package.sh printed."""
    result = package(work / "signed", *sign_with(certificate_authority), env=password_file)
    packaged(result, "--sign with QUORBIT_SIGN_PASSWORD_FILE")
    return work / "signed", result.output


@pytest.fixture(scope="module")
def stamped(certificate_authority, time_stamp_server, password_file, package, work):
    """The release signed with a time stamp; what package.sh printed; from when until when it ran."""
    began = int(time.time())
    result = package(work / "stamped", *sign_with(certificate_authority), "--timestamp", time_stamp_server.url,
                     env=password_file)
    ended = int(time.time()) + 1
    packaged(result, f"--sign --timestamp {time_stamp_server.url}",
             f"\nthe time-stamp server's log:\n{time_stamp_server.log.read_text()}")
    return work / "stamped", result.output, began, ended


@pytest.fixture(scope="module")
def later(stamped):
    """10 days after the time stamp: the 2-day signing certificate has expired by then."""
    return stamped[3] + 10 * 86400


def verify(bounded, certificate_authority, exe, *options):
    """osslsigncode verify against the test CA: (whether the signature verifies, what it printed). Every
    verification goes through here, so that a failure is verification's own."""
    ca = certificate_authority.ca
    done = bounded(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca, *options, "-in", exe], CHECK_SHARE)
    return done.status == 0 and re.search(r"^Signature verification: ok", done.output, re.M) is not None, done.output


def printed_time(label, log):
    """A time that osslsigncode printed ("LABEL: Dec 13 18:01:19 2026 GMT"), in seconds since 1970."""
    match = re.search(r"^\s*%s: (.*GMT)$" % re.escape(label), log, re.M)
    if not match:
        return None
    return calendar.timegm(time.strptime(" ".join(match.group(1).split()), "%b %d %H:%M:%S %Y GMT"))


def refused(result, dist, words):
    """package.sh failed, said why, and left no release."""
    print(result.output)
    assert result.status is not None, f"package.sh had not ended after {result.seconds:.0f} s"
    assert result.status != 0, "package.sh succeeded"
    assert re.search(words, result.output), f"package.sh failed without saying {words!r}"
    assert not dist.exists(), f"package.sh failed but left {sorted(p.name for p in dist.iterdir())}"


# --- Signed, the password from a file and from the environment --------------------------------------

def test_signed_exe_verifies_against_test_ca(bounded, certificate_authority, signed):
    ok, log = verify(bounded, certificate_authority, signed[0] / "Quorbit.exe")
    assert ok, log


def test_signature_refused_without_test_ca(bounded, signed):
    done = bounded(["osslsigncode", "verify", "-in", signed[0] / "Quorbit.exe"], CHECK_SHARE)
    assert done.status not in (0, None), "verified without the test CA: the check against it proves nothing"


def test_password_from_environment(bounded, certificate_authority, package, work):
    result = package(work / "signed-env", *sign_with(certificate_authority),
                     env={"QUORBIT_SIGN_PASSWORD": certificate_authority.password})
    packaged(result, "--sign with QUORBIT_SIGN_PASSWORD")
    ok, log = verify(bounded, certificate_authority, work / "signed-env" / "Quorbit.exe")
    assert ok, log


def test_warns_once_without_time_stamp(signed):
    warnings = [line for line in signed[1].splitlines() if NO_TIME_STAMP_WARNING in line]
    assert len(warnings) == 1, signed[1]


# --- A signed release holds the unsigned release's exe ----------------------------------------------

@pytest.fixture(params=["signed", "stamped"], ids=["signed", "time-stamped"])
def signed_release(request):
    return request.getfixturevalue(request.param)[0]


def test_signature_comes_off_to_unsigned_exe(bounded, signed_release, release, tmp_path):
    stripped = tmp_path / "stripped.exe"
    bounded(["osslsigncode", "remove-signature", "-in", signed_release / "Quorbit.exe", "-out", stripped], CHECK_SHARE)
    assert stripped.is_file() and stripped.read_bytes() == (release / "Quorbit.exe").read_bytes()


def test_signed_release_passes_checks(bounded, signed_release):
    for checker, target in ((check_pe, signed_release / "Quorbit.exe"), (check_release, signed_release)):
        done = bounded([sys.executable, checker.__file__, target], CHECK_SHARE)
        print(done.output)
        assert done.status == 0, done.output


def test_buildinfo_gives_unsigned_sha256(signed_release, release):
    digest = hashlib.sha256((release / "Quorbit.exe").read_bytes()).hexdigest()
    assert f"unsigned Quorbit.exe: SHA-256 {digest}" in (signed_release / "BUILDINFO").read_text()


# --- Time-stamped: still verifies once the signing certificate has expired --------------------------

def test_time_stamped_verifies_now(bounded, certificate_authority, stamped):
    _, _, began, ended = stamped
    ok, log = verify(bounded, certificate_authority, stamped[0] / "Quorbit.exe")
    assert ok and re.search(r"^Timestamp Server Signature verification: ok", log, re.M), log
    stamp = printed_time("Timestamp time", log)
    assert stamp is not None and began <= stamp <= ended, f"time stamp {stamp}, not from {began} to {ended}:\n{log}"


def test_later_only_signing_certificate_expired(bounded, certificate_authority, later):
    left = str(later - int(time.time()))

    def valid_then(name):
        return bounded(["openssl", "x509", "-in", certificate_authority.folder / f"{name}.crt", "-noout",
                        "-checkend", left], CHECK_SHARE).status == 0
    assert (valid_then("signing"), valid_then("ca"), valid_then("tsa")) == (False, True, True)


def test_time_stamped_verifies_after_expiry(bounded, certificate_authority, stamped, later):
    _, now = verify(bounded, certificate_authority, stamped[0] / "Quorbit.exe")
    ok, log = verify(bounded, certificate_authority, stamped[0] / "Quorbit.exe", "-time", str(later))
    assert ok and re.search(r"^Timestamp Server Signature verification: ok", log, re.M), log
    # Checked as of its time stamp.
    stamp = printed_time("Timestamp time", now)
    assert stamp is not None and printed_time("Signature verification time", log) == stamp, log


def test_unstamped_fails_after_expiry(bounded, certificate_authority, signed, later):
    ok, log = verify(bounded, certificate_authority, signed[0] / "Quorbit.exe", "-time", str(later))
    assert not ok, "still verifies on the later date: that date proves nothing\n" + log
    assert re.search(r"^Signature verification: failed", log, re.M) and "certificate has expired" in log, log
    assert printed_time("Signature verification time", log) == later, log


def test_no_warning_with_time_stamp(stamped):
    assert NO_TIME_STAMP_WARNING not in stamped[1]


# --- Under Wine: the signed and the time-stamped exe answer as the unsigned one -----------------------

@pytest.fixture(scope="module")
def answers(request, wine, release, signed, stamped, tmp_path_factory):
    """{(BITS, EXE, ARGUMENTS): (status, output)} of the unsigned, signed or stamped Quorbit.exe in that
    prefix, for the cases chosen; the two prefixes side by side, one run at a time in each."""
    folder = tmp_path_factory.mktemp("wine")
    for name, dist in (("unsigned", release), ("signed", signed[0]), ("stamped", stamped[0])):
        (folder / f"{name}.exe").write_bytes((dist / "Quorbit.exe").read_bytes())
    wanted = {bits: sorted({(bits, exe, params["arguments"]) for params in chosen(request, "bits")
                            if params["bits"] == bits for exe in ("unsigned", params["exe"])})
              for bits in (64, 32)}
    known = {}
    for turn in itertools.zip_longest(*wanted.values()):
        running = []
        for key in filter(None, turn):
            bits, exe, arguments = key
            out = folder / ("%d-%s-%d.out" % (bits, exe, len(known) + len(running)))
            # Into a file, not a pipe, which a Wine service started by the run would keep open.
            with open(out, "wb") as output:
                running.append((key, out, wine(bits, f"{exe}.exe", *arguments, cwd=folder, stdout=output,
                                               stderr=subprocess.DEVNULL)))
        for key, out, started in running:
            result = started.result()
            known[key] = (result.status, out.read_bytes(), result.limit_message)
    return known


@pytest.mark.parametrize("exe", ["signed", "stamped"], ids=["signed", "time-stamped"])
@pytest.mark.parametrize("arguments", [("/v",), ()], ids=["v", "no-arguments"])
@pytest.mark.parametrize("bits", [64, 32], ids=["64", "32"])
def test_under_wine_answers_as_unsigned(answers, bits, arguments, exe):
    unsigned_status, unsigned_output, unsigned_limit = answers[bits, "unsigned", arguments]
    status, output, limit_message = answers[bits, exe, arguments]
    assert None not in (unsigned_status, status), unsigned_limit or limit_message
    # The unsigned exe's own answer on that Windows: 64-bit (status 0) or not (status 1).
    assert unsigned_status == (0 if bits == 64 else 1), f"unsigned: status {unsigned_status}, {unsigned_output!r}"
    assert (status, output) == (unsigned_status, unsigned_output)


# --- Refused: a clear message, and no release ---------------------------------------------------------
# Last: these packagings started with the module (refusals_first) and have run beside the cases above.

@pytest.mark.parametrize("case", CERTIFICATE_FAULTS)
def test_certificate_refused(refusals, case):
    started, dist = refusals[case]
    refused(started.result(), dist, CERTIFICATE_FAULTS[case][3])


@pytest.mark.parametrize("case", TIME_STAMP_FAILURES)
def test_time_stamp_server_refused(refusals, case):
    started, dist = refusals[case]
    result = started.result()
    refused(result, dist, TIME_STAMP_FAILURES[case][3])
    if case == "silent":
        refused_at_once = refusals["refused-connection"][0].result().seconds
        assert result.seconds - refused_at_once < SILENT_BOUND, \
            f"package.sh ended after {result.seconds:.1f} s, {refused_at_once:.1f} s with a refused connection"
