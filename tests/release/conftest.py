# What the release tests share: the checkers of scripts/, the run's Windows build, scripts/package.sh run
# under a time limit, and for signing a throwaway certificate authority and a time-stamp server.
import os
import pathlib
import selectors
import signal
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


def end_group(process):
    """Ends a process started with start_new_session=True, and everything it started: TERM, then KILL."""
    for sig, grace in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            process.wait(grace)
            return
        except subprocess.TimeoutExpired:
            continue


class Started:
    """A command running in a process group of its own under a time limit, from start() to result()."""

    def __init__(self, command, limit, **options):
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.STDOUT)
        self.limit = limit
        self.began = time.monotonic()
        self.process = subprocess.Popen([str(part) for part in command], start_new_session=True, **options)

    def result(self):
        """status (None when the limit ended it), output (what went to a pipe, as text) and seconds."""
        timed_out = False
        try:
            output, _ = self.process.communicate(timeout=max(0.0, self.began + self.limit - time.monotonic()))
        except subprocess.TimeoutExpired:
            timed_out = True
            end_group(self.process)
            output, _ = self.process.communicate()
        finally:
            # Also when the test is interrupted while it waits.
            if self.process.poll() is None:
                end_group(self.process)
        return types.SimpleNamespace(status=None if timed_out else self.process.returncode,
                                     output=(output or b"").decode(errors="replace"),
                                     seconds=time.monotonic() - self.began)

    def stop(self):
        if self.process.poll() is None:
            end_group(self.process)


@pytest.fixture(scope="session")
def in_background():
    """in_background(COMMAND, SECONDS, **Popen options): started and left running; .result() waits for it
    (see Started). Whatever still runs when the tests end, however they end, is ended with them."""
    started = []

    def start(command, limit, **options):
        started.append(Started(command, limit, **options))
        return started[-1]
    yield start
    for each in started:
        each.stop()


@pytest.fixture(scope="session")
def bounded(in_background):
    """bounded(COMMAND, SECONDS, **Popen options): runs it to its end or its limit; see Started.result()."""
    return lambda command, limit, **options: in_background(command, limit, **options).result()


@pytest.fixture(scope="session")
def build(built):
    """The folder of the run's windows-i686 build: Quorbit.exe and version.txt, as package.sh takes it."""
    built("windows-i686", "version.txt")
    return built("windows-i686", "Quorbit.exe").parent


@pytest.fixture(scope="session")
def version(build):
    return (build / "version.txt").read_text(encoding="ascii").strip()


@pytest.fixture(scope="session")
def package(build, in_background):
    """package(DIST, ARGUMENTS..., env={...}, limit=SECONDS): scripts/package.sh on the run's build, its
    result as bounded() gives it; with background=True, started and left running: .result() waits. The
    signing password comes only from env, never from the caller's environment."""
    def run(dist, *arguments, env=None, limit=300, background=False):
        environment = {k: v for k, v in os.environ.items() if k not in PASSWORD_VARIABLES}
        environment.update(env or {}, QUORBIT_BUILT=str(build), QUORBIT_DIST=str(dist))
        started = in_background(["bash", ROOT / "scripts" / "package.sh", *arguments], limit, env=environment)
        return started if background else started.result()
    return run


@pytest.fixture(scope="session")
def release(run_folder):
    """The release of the run's build that release.package made (its fixture release_dist)."""
    dist = run_folder / "dist"
    if not (dist / "Quorbit.exe").is_file() or not (dist / "BUILDINFO").is_file():
        pytest.fail(f"{dist} holds no release: the run's release.package did not make it")
    return dist


def openssl(folder, *arguments):
    made = subprocess.run(["openssl", *arguments], cwd=folder, capture_output=True, text=True, timeout=60)
    if made.returncode != 0:
        pytest.fail(f"openssl {' '.join(arguments)} could not make the throwaway certificates:\n{made.stderr}")


@pytest.fixture(scope="session")
def certificate_authority(tmp_path_factory):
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

    openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-days", "30", "-subj", "/CN=Quorbit test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    made = {"signing": (["-days", "2"], "signing.ext"),
            "expired": (["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"], "signing.ext"),
            "tls": (["-days", "2"], "tls.ext"), "tsa": (["-days", "30"], "tsa.ext")}
    for name, (dates, extensions_file) in made.items():
        openssl(folder, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN=Quorbit test {name}")
        openssl(folder, "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key", "-in",
                f"{name}.csr", "-out", f"{name}.crt", *dates, "-extfile", extensions_file, "-notext")
    for name in ("signing", "expired", "tls"):
        openssl(folder, "pkcs12", "-export", "-out", f"{name}.pfx", "-inkey", f"{name}.key", "-in", f"{name}.crt",
                "-certfile", "ca.crt", "-passout", "file:password")
    return types.SimpleNamespace(folder=folder, password=password, ca=folder / "ca.crt")


@pytest.fixture(scope="session")
def time_stamp_server(certificate_authority, tmp_path_factory):
    """tests/release/tsa_server.py on 127.0.0.1: its url, and closed_port, where connections are refused.
    In a process group of its own, ended with it whatever way the tests end; and should this process be
    killed outright, the server ends by itself once its parent is gone."""
    log = tmp_path_factory.mktemp("time-stamp-server") / "server.log"
    with open(log, "wb") as errors:
        server = subprocess.Popen([sys.executable, ROOT / "tests" / "release" / "tsa_server.py",
                                   certificate_authority.folder, str(os.getpid())],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors,
                                  start_new_session=True)
    try:
        # It prints its ports once it listens; then the port must take a connection.
        deadline = time.monotonic() + 30
        with selectors.DefaultSelector() as waiting:
            waiting.register(server.stdout, selectors.EVENT_READ)
            ready = waiting.select(timeout=30)
        line = server.stdout.readline().decode() if ready else ""
        if len(line.split()) != 2:
            pytest.fail(f"the time-stamp server did not print its ports within 30 s:\n{log.read_text()}")
        port, closed_port = (int(word) for word in line.split())
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    pytest.fail(f"the time-stamp server took no connection on port {port}:\n{log.read_text()}")
                time.sleep(0.1)
        yield types.SimpleNamespace(url=f"http://127.0.0.1:{port}", closed_port=closed_port, log=log)
    finally:
        end_group(server)
