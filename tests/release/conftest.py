# What the release tests share: the checkers of scripts/, the run's Windows build, scripts/package.sh run
# under a share of the test's limit, and for signing a throwaway certificate authority and a time-stamp server.
import os
import pathlib
import selectors
import shutil
import socket
import subprocess
import sys
import time
import types

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The checkers live with the release scripts, which call them. The tests run them with the python that
# runs pytest: Debian's, which has pefile.
sys.path.insert(0, str(ROOT / "scripts"))
PASSWORD_VARIABLES = ("QUORBIT_SIGN_PASSWORD", "QUORBIT_SIGN_PASSWORD_FILE")


@pytest.fixture(scope="session")
def build(built):
    """The folder of the run's windows-i686 build: Quorbit.exe and version.txt, as package.sh takes it."""
    built("windows-i686", "version.txt")
    return built("windows-i686", "Quorbit.exe").parent


@pytest.fixture(scope="session")
def version(build):
    return (build / "version.txt").read_text(encoding="ascii").strip()


# One packaging: package.sh builds nothing, it packs and checks what the run built.
PACKAGE_SHARE = 1 / 3


@pytest.fixture(scope="session")
def package(build, in_background):
    """package(DIST, ARGUMENTS..., env={...}, share=FRACTION): scripts/package.sh on the run's build under
    that share of the test's limit, its result as bounded() gives it; with background=True, started and
    left running: .result() waits. The signing password comes only from env, never from the caller's
    environment."""
    def run(dist, *arguments, env=None, share=PACKAGE_SHARE, background=False):
        environment = {k: v for k, v in os.environ.items() if k not in PASSWORD_VARIABLES}
        environment.update(env or {}, QUORBIT_BUILT=str(build), QUORBIT_DIST=str(dist))
        started = in_background(["bash", ROOT / "scripts" / "package.sh", *arguments], share,
                                what=f"package.sh {' '.join(map(str, arguments))}", env=environment)
        return started if background else started.result()
    return run


@pytest.fixture(scope="session")
def release(run_folder):
    """The release of the run's build that release.package made (its fixture release_dist)."""
    dist = run_folder / "dist"
    if not (dist / "Quorbit.exe").is_file() or not (dist / "BUILDINFO").is_file():
        pytest.fail(f"{dist} holds no release: the run's release.package did not make it")
    return dist


@pytest.fixture
def dist(release, tmp_path):
    """A copy of the run's release, to read or to break."""
    copy = tmp_path / "dist"
    shutil.copytree(release, copy)
    return copy


def openssl(bounded, folder, *arguments):
    made = bounded(["openssl", *arguments], 1 / 20, cwd=folder)
    if made.status != 0:
        pytest.fail(f"openssl {' '.join(arguments)} could not make the throwaway certificates:\n{made.output}")


@pytest.fixture(scope="session")
def certificate_authority(bounded, tmp_path_factory):
    """A throwaway CA made on the spot, nothing secret kept: its ca.crt; signing.pfx (code signing, valid
    2 days), expired.pfx, tls.pfx (server authentication), each under the password in the file
    "password" ("wrong-password" holds another); tsa.crt and tsa.cnf for the time-stamp server.
    The CA and the time-stamp authority outlive the signing certificate by far, as real ones do, so
    that a verification 10 days on can fail for one reason only: the signing certificate has expired."""
    folder = tmp_path_factory.mktemp("certificates")
    password = "throwaway-%d" % int.from_bytes(os.urandom(4), "little")
    (folder / "password").write_text(password + "\n")
    (folder / "wrong-password").write_text("not-" + password + "\n")
    (folder / "ca").mkdir()
    (folder / "ca" / "index.txt").write_text("")
    (folder / "ca" / "serial").write_text("01\n")
    (folder / "ca.cnf").write_text("[ca]\ndefault_ca = test\n[test]\ndatabase = ca/index.txt\nserial = ca/serial\n"
                                   "new_certs_dir = ca\ndefault_md = sha256\npolicy = any\n[any]\n"
                                   "commonName = supplied\n")
    # For "openssl ts -reply", its paths relative to the folder.
    (folder / "tsa.cnf").write_text("[tsa]\ndefault_tsa = test\n[test]\nserial = tsa-serial\nsigner_cert = tsa.crt\n"
                                    "signer_key = tsa.key\ndefault_policy = 1.2.3.4.1\ndigests = sha256\n"
                                    "signer_digest = sha256\n")
    (folder / "tsa-serial").write_text("01\n")
    extensions = {
        "signing": "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n",
        "tls": "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n",
        "tsa": "keyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n",
    }
    for name, lines in extensions.items():
        (folder / f"{name}.ext").write_text("basicConstraints=CA:FALSE\n" + lines)

    openssl(bounded, folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-days", "30", "-subj", "/CN=Quorbit test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    made = {"signing": (["-days", "2"], "signing.ext"),
            "expired": (["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"], "signing.ext"),
            "tls": (["-days", "2"], "tls.ext"), "tsa": (["-days", "30"], "tsa.ext")}
    for name, (dates, extensions_file) in made.items():
        openssl(bounded, folder, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN=Quorbit test {name}")
        openssl(bounded, folder, "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key", "-in",
                f"{name}.csr", "-out", f"{name}.crt", *dates, "-extfile", extensions_file, "-notext")
    for name in ("signing", "expired", "tls"):
        openssl(bounded, folder, "pkcs12", "-export", "-out", f"{name}.pfx", "-inkey", f"{name}.key", "-in", f"{name}.crt",
                "-certfile", "ca.crt", "-passout", "file:password")
    return types.SimpleNamespace(folder=folder, password=password, ca=folder / "ca.crt")


@pytest.fixture(scope="session")
def time_stamp_server(certificate_authority, in_background, limit, tmp_path_factory):
    """tests/release/tsa_server.py on 127.0.0.1: its url, and closed_port, where connections are refused.
    Ended with the tests whatever way they end; and should this process be killed outright, the server
    ends by itself once its parent is gone."""
    log = tmp_path_factory.mktemp("time-stamp-server") / "server.log"
    with open(log, "wb") as errors:
        server = in_background([sys.executable, ROOT / "tests" / "release" / "tsa_server.py",
                                certificate_authority.folder, str(os.getpid())], 1, what="the time-stamp server",
                               stdout=subprocess.PIPE, stderr=errors)
    # It prints its ports once it listens; then the port must take a connection.
    wait = limit.share(1 / 10)
    deadline = time.monotonic() + wait
    with selectors.DefaultSelector() as waiting:
        waiting.register(server.process.stdout, selectors.EVENT_READ)
        ready = waiting.select(timeout=wait)
    line = server.process.stdout.readline().decode() if ready else ""
    if len(line.split()) != 2:
        pytest.fail(f"the time-stamp server did not print its ports within {wait:.0f} s:\n{log.read_text()}")
    port, closed_port = (int(word) for word in line.split())
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if server.process.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f"the time-stamp server took no connection on port {port}:\n{log.read_text()}")
            time.sleep(0.1)
    return types.SimpleNamespace(url=f"http://127.0.0.1:{port}", closed_port=closed_port, log=log)
