#!/usr/bin/python3
"""HTTPS stand-in of the data platform, for tests, demos and benchmarks.

It answers the two requests of the platform's web API that websrv makes and
records every request it receives, so a test can check the exact bytes that
went over the wire. Python standard library only; listens on 127.0.0.1 only.

Commands
--------
make-certs DIR [--host H] [--days N] [--expired] [--wrong-host]
    Generates with the openssl command a test CA and a server certificate
    signed by it, in DIR: ca.pem (trust this one), server.pem, server.key.
    The server certificate names 127.0.0.1 and localhost (and H).
    --expired     the server certificate's validity ended yesterday
    --wrong-host  the server certificate names only wrong-host.invalid

serve --cert PEM --key KEY --port-file F --record-dir DIR [options]
    Serves HTTPS on 127.0.0.1 (HTTP/1.1, keep-alive). Once listening it writes
    the port to F (atomically). Options:
    --port N                   0 (default) picks a free port
    --token T                  token of the default token answer ("test-token")
    --control-file F           answer settings read before every request (below)
    --exit-with-parent         exit when the process that started it is gone
    --discard-bodies           count request bodies but keep no .body files
                               (a benchmark's receiver that costs little CPU)
    --token-body TEXT, --upload-body TEXT      verbatim answer body
    --token-status N, --upload-status N        status code (default 200)
    --token-cut N, --upload-cut N              cut the answer off (below)
    --token-close, --upload-close              close without answering
    --token-delay S, --upload-delay S          wait S seconds before answering
    --token-silent, --upload-silent            answer nothing, keep the connection
    --token-drip S, --upload-drip S            send the body one byte every S seconds
    --token-endless, --upload-endless          send a chunked body that never ends
    --token-hold-until-uploads N, --upload-hold-until-uploads N
                                               answer only once N upload requests
                                               have been recorded (below)
    --token-header "NAME: VALUE", --upload-header "NAME: VALUE"
                                               an extra header line of the answer
                                               (repeatable), e.g. "Retry-After: 120"

Paths
-----
POST /common_api/api_access_token/get_access_token
    default answer {"result":"<token>","code":0}
POST /get_data/batch_add_data_by_outside
    default answer {"op":"success","message":"ok"}
POST /__control
    replaces the run-time answer settings with the JSON object of the body
    (not recorded). Example:
      curl --cacert ca.pem -d '{"upload_status":500}' https://127.0.0.1:PORT/__control
any other request: 404 with {"error":"not found"}

Answer settings
---------------
The flags above give the start settings. At run time a JSON object with the
same names in snake case overrides them: token, token_body, token_status,
token_cut, token_close, token_delay, token_silent, token_drip, token_endless,
token_hold_until_uploads, token_headers (a list of [name, value] pairs), and
the same with upload_. While --control-file
exists, its object is used; otherwise the last object posted to /__control;
{} restores the start settings. Unknown names are refused with a message (400 for /__control, a
line on standard error for the control file).

"cut N": the answer declares a Content-Length one byte longer than its body,
sends the headers and the first N bytes of the body, then closes the
connection, so the client sees a body that breaks off.

Misbehaving peers, for clients that must bound their waits and their memory
(the request is read and recorded first in every case):
"silent": sends nothing and keeps the connection open until the client
    closes it (at most 10 minutes, then the stand-in closes it).
"drip S": sends the status line and the headers with the body's
    Content-Length at once, then the body one byte every S seconds (with
    "cut N", only the first N bytes, then it closes).
"endless": sends the status (200 unless set) and a chunked body that never
    ends, a 64 KiB chunk of "[[[[..." after another, as fast as the client
    reads it, until the client closes the connection (at most 10 minutes).
"delay" comes first (after a hold, below); then "close", "silent", "endless"
and "drip", the first that is set wins.

Holding an answer, for tests that need two requests in flight together:
"hold_until_uploads N": the request is recorded, then not answered until N
    upload requests (POST to the upload path, this one included) have been
    recorded; then it is answered as the settings of that moment say. N is
    read from the settings again while the request waits, so removing the
    setting (or lowering N) lets it go. A hold ends after 5 minutes at most,
    with a line on standard error. With N = 2 on the upload path, the first
    upload is answered only once a second one has arrived, so both are
    unanswered at the same time.

Records
-------
Every request other than /__control is recorded in the record directory as
two files, numbered in arrival order (000001.json, 000001.body, ...):
  NNNNNN.body  the raw request body, streamed to disk as it arrives
  NNNNNN.json  {"seq", "method", "path", "headers": [[name, value], ...],
               "connection", "body_file", "body_size"}
"connection" numbers the TCP connections (1, 2, ...) in the order of their
first recorded request, so counting distinct values counts connections.
Texts in records are the request's raw bytes read as ISO-8859-1. The .json
file appears (by rename) only after the body is complete and before the
answer is sent.
"""

import argparse
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

TOKEN_PATH = "/common_api/api_access_token/get_access_token"
UPLOAD_PATH = "/get_data/batch_add_data_by_outside"
CONTROL_PATH = "/__control"

ANSWER_FIELDS = ("body", "status", "cut", "close", "delay", "silent", "drip", "endless",
                 "hold_until_uploads", "headers")
SETTING_NAMES = {"token"} | {
    f"{endpoint}_{field}" for endpoint in ("token", "upload") for field in ANSWER_FIELDS
}
CHUNK = 1 << 20
# How long a misbehaving answer may hold a connection at most.
MISBEHAVE_SECONDS = 600
# How long "hold_until_uploads" keeps a request unanswered at most, and how
# often it reads the answer settings again meanwhile.
HOLD_SECONDS = 300
HOLD_RECHECK_SECONDS = 0.05
ENDLESS_CHUNK = b"%x\r\n" % (64 << 10) + b"[" * (64 << 10) + b"\r\n"


# ---------------------------------------------------------------- make-certs


def run_openssl(args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"openssl {args[0]} failed: {done.stderr.strip()}")


def make_certs(opts):
    out = os.path.abspath(opts.dir)
    os.makedirs(out, exist_ok=True)
    if opts.wrong_host:
        names = ["DNS:wrong-host.invalid"]
    else:
        names = ["IP:127.0.0.1", "DNS:localhost"]
        if opts.host and opts.host not in ("127.0.0.1", "localhost"):
            is_ip = all(part.isdigit() for part in opts.host.split(".")) or ":" in opts.host
            names.append(("IP:" if is_ip else "DNS:") + opts.host)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    with tempfile.TemporaryDirectory(dir=out) as work:
        run_openssl(["req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem",
                     "-days", str(opts.days), "-subj", "/CN=websrv test CA",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"], work)
        run_openssl(["req", *ec, "-keyout", "server.key", "-out", "server.csr",
                     "-subj", "/CN=" + ("wrong-host.invalid" if opts.wrong_host else "127.0.0.1")],
                    work)
        with open(os.path.join(work, "server.ext"), "w") as ext:
            ext.write("basicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n"
                      f"subjectAltName={','.join(names)}\n")
        # A negative validity gives a certificate whose notAfter lies a day in the past.
        days = "-1" if opts.expired else str(opts.days)
        run_openssl(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                     "-days", days, "-extfile", "server.ext", "-out", "server.pem"], work)
        for name in ("ca.pem", "server.pem", "server.key"):
            shutil.move(os.path.join(work, name), os.path.join(out, name))
    print(out)


# ---------------------------------------------------------------- answers


class Answers:
    """Start settings, run-time overrides and the optional control file."""

    def __init__(self, start, control_file):
        self.start = start
        self.control_file = control_file
        self.posted = {}
        self.lock = threading.Lock()

    @staticmethod
    def check(overrides):
        if not isinstance(overrides, dict):
            return "answer settings must be a JSON object"
        unknown = sorted(set(overrides) - SETTING_NAMES)
        if unknown:
            return "unknown answer settings: " + ", ".join(unknown)
        for key, value in overrides.items():
            field = key.split("_", 1)[-1] if key != "token" else "token"
            if value is None:
                continue
            ok = {
                "token": isinstance(value, str),
                "body": isinstance(value, str),
                "status": isinstance(value, int) and 100 <= value <= 599,
                "cut": isinstance(value, int) and value >= 0,
                "close": isinstance(value, bool),
                "delay": isinstance(value, (int, float)) and value >= 0,
                "silent": isinstance(value, bool),
                "drip": isinstance(value, (int, float)) and value >= 0,
                "endless": isinstance(value, bool),
                "hold_until_uploads": isinstance(value, int) and not isinstance(value, bool)
                and value >= 0,
                "headers": isinstance(value, list) and all(
                    isinstance(h, list) and len(h) == 2 and all(
                        isinstance(part, str) and "\r" not in part and "\n" not in part
                        for part in h)
                    for h in value),
            }[field]
            if not ok:
                return f"bad value for {key}: {value!r}"
        return None

    def post(self, overrides):
        problem = self.check(overrides)
        if problem is None:
            with self.lock:
                self.posted = overrides
        return problem

    def current(self):
        overrides = None
        if self.control_file:
            try:
                with open(self.control_file, "rb") as f:
                    overrides = json.loads(f.read().decode("utf-8"))
            except FileNotFoundError:
                overrides = None
            except (OSError, ValueError) as e:
                print(f"platform_standin: control file {self.control_file}: {e}", file=sys.stderr)
                overrides = {}
            if overrides is not None:
                problem = self.check(overrides)
                if problem:
                    print(f"platform_standin: control file {self.control_file}: {problem}",
                          file=sys.stderr)
                    overrides = {}
        if overrides is None:
            with self.lock:
                overrides = self.posted
        merged = dict(self.start)
        merged.update({k: v for k, v in overrides.items() if v is not None})
        return merged


# ---------------------------------------------------------------- server


class Recorder:
    def __init__(self, directory, discard_bodies=False):
        self.directory = directory
        self.discard_bodies = discard_bodies
        os.makedirs(directory, exist_ok=True)
        self.lock = threading.Lock()
        self.seq = 0
        self.connections = 0
        # The upload requests recorded so far; held answers wait on it.
        self.uploads_recorded = threading.Condition(self.lock)
        self.uploads = 0

    def next_seq(self):
        with self.lock:
            self.seq += 1
            return self.seq

    def next_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def count_upload(self):
        with self.lock:
            self.uploads += 1
            self.uploads_recorded.notify_all()

    def wait_for_uploads(self, wanted, seconds):
        """Waits until `wanted` uploads are recorded or `seconds` pass; whether they were."""
        with self.lock:
            return self.uploads_recorded.wait_for(lambda: self.uploads >= wanted, seconds)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "platform-standin/1"
    # Headers and body go out in separate writes; with Nagle's algorithm the
    # body would wait for the client's delayed ACK (40 ms per answer).
    disable_nagle_algorithm = True

    def setup(self):
        # The TLS handshake runs here, on the connection's own thread, so a
        # client that refuses the certificate cannot stall the accept loop.
        self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        self.connection_id = None
        super().setup()

    def log_message(self, format, *args):
        if self.server.verbose:
            super().log_message(format, *args)

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    do_PUT = do_DELETE = do_HEAD = do_GET

    def read_body(self, sink):
        """Copies the request body to sink (a file or a list, or None to only
        count it); returns its size."""
        def copy(remaining):
            if sink is None:
                # Counting only: into one buffer, read again and again, so the
                # receiver of a benchmark makes no object per piece.
                view = memoryview(bytearray(CHUNK))
                while remaining:
                    n = self.rfile.readinto(view[:min(CHUNK, remaining)])
                    if not n:
                        raise ConnectionError("body ended early")
                    remaining -= n
                return
            while remaining:
                data = self.rfile.read(min(CHUNK, remaining))
                if not data:
                    raise ConnectionError("body ended early")
                sink(data)
                remaining -= len(data)

        size = 0
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                line = self.rfile.readline(65537)
                length = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if length == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return size
                copy(length)
                size += length
                self.rfile.readline(3)
        size = int(self.headers.get("Content-Length") or 0)
        copy(size)
        return size

    def handle_any(self):
        self.extra_headers = []
        path = self.path.split("?", 1)[0]
        if path == CONTROL_PATH:
            return self.handle_control()
        recorder = self.server.recorder
        if self.connection_id is None:
            self.connection_id = recorder.next_connection()
        seq = recorder.next_seq()
        base = os.path.join(recorder.directory, f"{seq:06d}")
        if recorder.discard_bodies:
            size = self.read_body(None)
        else:
            with open(base + ".body", "wb") as body_file:
                size = self.read_body(body_file.write)
        record = {
            "seq": seq,
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "connection": self.connection_id,
            "body_file": None if recorder.discard_bodies else f"{seq:06d}.body",
            "body_size": size,
        }
        with open(base + ".json.tmp", "w", encoding="ascii") as f:
            json.dump(record, f, ensure_ascii=True)
        os.rename(base + ".json.tmp", base + ".json")

        if path == TOKEN_PATH and self.command == "POST":
            endpoint = "token"
        elif path == UPLOAD_PATH and self.command == "POST":
            endpoint = "upload"
            recorder.count_upload()
        else:
            return self.answer(404, '{"error":"not found"}')
        self.hold(endpoint, seq)
        settings = self.server.answers.current()
        if endpoint == "token":
            default = json.dumps({"result": settings["token"], "code": 0}, separators=(",", ":"))
        else:
            default = '{"op":"success","message":"ok"}'
        body = settings.get(endpoint + "_body")
        if body is None:
            body = default
        if settings.get(endpoint + "_delay"):
            time.sleep(settings[endpoint + "_delay"])
        if settings.get(endpoint + "_close"):
            self.close_connection = True
            return
        status = settings.get(endpoint + "_status") or 200
        self.extra_headers = settings.get(endpoint + "_headers") or []
        if settings.get(endpoint + "_silent"):
            return self.stay_silent()
        if settings.get(endpoint + "_endless"):
            return self.answer_endless(status)
        if settings.get(endpoint + "_drip"):
            return self.answer_drip(status, body, settings[endpoint + "_drip"],
                                    settings.get(endpoint + "_cut"))
        self.answer(status, body, settings.get(endpoint + "_cut"))

    def hold(self, endpoint, seq):
        """Keeps the request unanswered while "hold_until_uploads" says so."""
        deadline = time.monotonic() + HOLD_SECONDS
        while True:
            wanted = self.server.answers.current().get(endpoint + "_hold_until_uploads")
            left = deadline - time.monotonic()
            if not wanted:
                return
            if left <= 0:
                print(f"platform_standin: request {seq} held for {HOLD_SECONDS} s without "
                      f"{wanted} uploads arriving; answered now", file=sys.stderr)
                return
            if self.server.recorder.wait_for_uploads(wanted, min(left, HOLD_RECHECK_SECONDS)):
                return

    def handle_control(self):
        parts = []
        self.read_body(parts.append)
        try:
            overrides = json.loads(b"".join(parts).decode("utf-8"))
        except ValueError as e:
            return self.answer(400, json.dumps({"error": f"control body is not JSON: {e}"}))
        problem = self.server.answers.post(overrides)
        if problem:
            return self.answer(400, json.dumps({"error": problem}))
        self.answer(200, '{"ok":true}')

    def send_extra_headers(self):
        for name, value in self.extra_headers:
            self.send_header(name, value)

    def answer(self, status, body, cut=None):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_extra_headers()
        kind = "text/html" if body.lstrip().startswith("<") else "application/json"
        self.send_header("Content-Type", kind + "; charset=utf-8")
        self.send_header("Content-Length", str(len(data) + (1 if cut is not None else 0)))
        self.end_headers()
        if cut is None:
            self.wfile.write(data)
            return
        self.wfile.write(data[:cut])
        self.wfile.flush()
        self.close_connection = True


    def stay_silent(self):
        """Sends nothing; returns when the client closes or the time is up."""
        self.close_connection = True
        deadline = time.monotonic() + MISBEHAVE_SECONDS
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.connection.settimeout(left)
                if not self.connection.recv(65536):
                    return
        except (OSError, ValueError):
            return

    def answer_endless(self, status):
        self.close_connection = True
        deadline = time.monotonic() + MISBEHAVE_SECONDS
        try:
            self.send_response(status)
            self.send_extra_headers()
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.connection.settimeout(MISBEHAVE_SECONDS)
            while time.monotonic() < deadline:
                self.wfile.write(ENDLESS_CHUNK)
        except OSError:
            return

    def answer_drip(self, status, body, seconds, cut):
        data = body.encode("utf-8")
        if cut is not None:
            data = data[:cut]
            self.close_connection = True
        try:
            self.send_response(status)
            self.send_extra_headers()
            kind = "text/html" if body.lstrip().startswith("<") else "application/json"
            self.send_header("Content-Type", kind + "; charset=utf-8")
            self.send_header("Content-Length", str(len(data) + (1 if cut is not None else 0)))
            self.end_headers()
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                if i + 1 < len(data):
                    time.sleep(seconds)
        except OSError:
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        kind, value = sys.exc_info()[:2]
        if self.verbose or not isinstance(value, (ssl.SSLError, ConnectionError)):
            print(f"platform_standin: connection from {client_address}: "
                  f"{kind.__name__}: {value}", file=sys.stderr)


def serve(opts):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(opts.cert, opts.key)
    start = {"token": opts.token}
    for endpoint in ("token", "upload"):
        for field in ANSWER_FIELDS:
            value = getattr(opts, f"{endpoint}_{field}")
            if field == "headers" and value is not None:
                value = [[part.strip() for part in line.split(":", 1)] for line in value]
                if any(len(pair) != 2 for pair in value):
                    raise SystemExit(f"platform_standin: --{endpoint}-header wants NAME: VALUE")
            if value is not None and value is not False:
                start[f"{endpoint}_{field}"] = value
    problem = Answers.check(start)
    if problem:
        raise SystemExit("platform_standin: " + problem)

    server = Server(("127.0.0.1", opts.port), Handler)
    server.tls = tls
    server.verbose = opts.verbose
    server.recorder = Recorder(opts.record_dir, opts.discard_bodies)
    server.answers = Answers(start, opts.control_file)

    port = server.server_address[1]
    tmp = opts.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.rename(tmp, opts.port_file)

    if opts.exit_with_parent:
        parent = os.getppid()

        def watch():
            while os.getppid() == parent:
                time.sleep(0.5)
            os._exit(0)

        threading.Thread(target=watch, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


def main(argv):
    parser = argparse.ArgumentParser(
        prog="platform_standin.py", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)

    certs = commands.add_parser("make-certs", help="generate a test CA and server certificate")
    certs.add_argument("dir")
    certs.add_argument("--host", default="127.0.0.1")
    certs.add_argument("--days", type=int, default=30)
    certs.add_argument("--expired", action="store_true")
    certs.add_argument("--wrong-host", action="store_true")

    srv = commands.add_parser("serve", help="serve HTTPS on 127.0.0.1 and record requests")
    srv.add_argument("--cert", required=True)
    srv.add_argument("--key", required=True)
    srv.add_argument("--port", type=int, default=0)
    srv.add_argument("--port-file", required=True)
    srv.add_argument("--record-dir", required=True)
    srv.add_argument("--token", default="test-token")
    srv.add_argument("--control-file")
    srv.add_argument("--exit-with-parent", action="store_true")
    srv.add_argument("--discard-bodies", action="store_true")
    srv.add_argument("--verbose", action="store_true", help="log every request on standard error")
    for endpoint in ("token", "upload"):
        srv.add_argument(f"--{endpoint}-body")
        srv.add_argument(f"--{endpoint}-status", type=int)
        srv.add_argument(f"--{endpoint}-cut", type=int, metavar="N")
        srv.add_argument(f"--{endpoint}-close", action="store_true")
        srv.add_argument(f"--{endpoint}-delay", type=float, metavar="S")
        srv.add_argument(f"--{endpoint}-silent", action="store_true")
        srv.add_argument(f"--{endpoint}-drip", type=float, metavar="S")
        srv.add_argument(f"--{endpoint}-endless", action="store_true")
        srv.add_argument(f"--{endpoint}-hold-until-uploads", type=int, metavar="N")
        srv.add_argument(f"--{endpoint}-header", dest=f"{endpoint}_headers", action="append",
                         metavar="NAME: VALUE")

    opts = parser.parse_args(argv)
    if opts.command == "make-certs":
        make_certs(opts)
    else:
        serve(opts)


if __name__ == "__main__":
    main(sys.argv[1:])
