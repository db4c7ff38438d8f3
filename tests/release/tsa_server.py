# A throwaway RFC 3161 time-stamp authority on 127.0.0.1 for the signing tests, and time-stamp servers that fail.
"""Usage: tsa_server.py FOLDER PARENT_PID

FOLDER holds tsa.cnf (for "openssl ts -reply", its paths relative to FOLDER) and ca.crt. Prints one
line, "PORT CLOSED_PORT", once PORT takes connections; nothing ever listens on CLOSED_PORT while the
server runs. POST on PORT:
  /         a time stamp for the query in the body; queries and replies are kept in FOLDER/queries
  /silent   reads the query and never answers
  /garbage  200 with bytes that are no time-stamp reply
  /error    HTTP 500
The server ends when it is sent SIGTERM, or by itself once PARENT_PID, the process that started it
(its parent), is gone.
"""
import http.server
import itertools
import os
import socket
import subprocess
import sys
import threading
import time

folder = os.path.abspath(sys.argv[1])
queries = os.path.join(folder, "queries")
os.makedirs(queries, exist_ok=True)
numbers = itertools.count(1)
# openssl ts -reply writes the serial file: one reply at a time. Each gets a fifteenth of the server's
# limit: its share of the test's (QUORBIT_LIMIT, from tests/conftest.py), or a command by hand's.
reply_lock = threading.Lock()
REPLY_LIMIT = float(os.environ.get("QUORBIT_LIMIT") or 1800) / 15


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body, content_type="application/timestamp-reply"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path == "/silent":
            # No answer, ever: the connection stays open until the client gives up.
            while self.connection.recv(4096):
                pass
        elif self.path == "/garbage":
            self.answer(200, b"this is no time-stamp reply\n" * 8)
        elif self.path == "/error":
            self.answer(500, b"internal error\n", "text/plain")
        elif self.path == "/":
            with reply_lock:
                n = next(numbers)
                query_file = os.path.join(queries, f"{n}.tsq")
                reply_file = os.path.join(queries, f"{n}.tsr")
                with open(query_file, "wb") as f:
                    f.write(query)
                made = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", query_file,
                     "-chain", "ca.crt", "-out", reply_file],
                    cwd=folder, capture_output=True, timeout=REPLY_LIMIT)
            if made.returncode == 0:
                with open(reply_file, "rb") as f:
                    self.answer(200, f.read())
            else:
                sys.stderr.write(made.stderr.decode(errors="replace"))
                self.answer(500, made.stderr, "text/plain")
        else:
            self.answer(404, b"no such path\n", "text/plain")


def end_with_parent(parent):
    # A parent killed outright runs no clean-up, and the server must not outlive it. Also ends at
    # once if PARENT_PID is not the parent: a server started by a subshell would outlive the test.
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    threading.Thread(target=end_with_parent, args=(int(sys.argv[2]),), daemon=True).start()
    # Bound but not listening: connections to it are refused, and no other program can take it.
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], closed.getsockname()[1], flush=True)
    server.serve_forever()


main()
