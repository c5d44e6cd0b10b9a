#!/usr/bin/python3
"""Runs websrv for the demo until its start-up pass is done, then reports.

Starts websrv in the run directory with standard output in stdout.txt and
standard error in stderr.txt, follows the log file until every site of the
pass has its outcome line ("Submitted data:", or a "mistake:" that ends the
site's run), stops websrv (SIGTERM, then SIGKILL) and prints per site: the
stations with the rows read, the records and bytes the platform stand-in
received, the time taken and the platform's answer. Exits 0 when every site
uploaded its batch and the platform answered op=success, 1 otherwise.

    watch.py --websrv BIN --run-dir DIR --received DIR [--timeout S]
"""

import argparse
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

# The built-in site table (websrv/sites.cpp), start-up pass.
SITES = [
    ("pellagrove", ["JY03", "JY05", "JY06", "JY08"], "ARDproject"),
    ("quinmere", ["JY13", "JY15", "JY20"], "QENproject"),
    ("tarnwick", ["JY12", "JY17", "JY19"], "TORproject"),
]
UPLOAD_PATH = "/get_data/batch_add_data_by_outside"
LOG_LINE = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) ([^ :]+):(\d+): (.*)$", re.S)
QUERY_TABLE = re.compile(r" from (\S+)_24h_pro ")
# Mistakes that end a site's run: the data source cannot be opened, or the
# token request or the upload got no answer. A failed query or a cut-off
# answer body is logged too, but the run goes on.
ENDS_RUN = re.compile(r"对应的配置不完整|^sql: unknown driver|^invalid DSN|^invalid value for option|"
                      r"^POST https?://|^invalid access token")


def die_with_parent():
    """Makes the kernel stop websrv when this script dies."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


class Output:
    """Copies websrv's standard output to a file, noting when each line came."""

    def __init__(self, pipe, path):
        self.lines = []  # (monotonic time, text)
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.copy, args=(pipe, path), daemon=True)
        self.thread.start()

    def copy(self, pipe, path):
        with open(path, "wb") as out:
            for raw in iter(pipe.readline, b""):
                out.write(raw)
                out.flush()
                with self.lock:
                    self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def snapshot(self):
        with self.lock:
            return list(self.lines)


class Log:
    """Follows the log file, noting when each line was seen."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.lines = []  # (monotonic time, date time, source file, text)

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        self.offset += len(data)
        data = self.partial + data
        *complete, self.partial = data.split(b"\n")
        now = time.monotonic()
        for raw in complete:
            text = raw.decode("utf-8", "replace")
            m = LOG_LINE.match(text)
            if m:
                self.lines.append((now, m.group(1), m.group(2), m.group(4)))
            elif self.lines:  # a message that spans lines
                t, when, source, message = self.lines[-1]
                self.lines[-1] = (t, when, source, message + "\n" + text)

    def outcomes(self):
        return sum(1 for line in self.lines if ends_site(line))


def ends_site(line):
    _, _, source, message = line
    if source != "transmission.cpp":
        return False
    if message.startswith("Submitted data:"):
        return True
    return message.startswith("mistake:") and bool(ENDS_RUN.search(message[len("mistake:"):]))


def stop(proc):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run(opts):
    run_dir = opts.run_dir
    env = dict(os.environ)
    # Settings from the operator's own environment must not replace the demo's.
    for name in ("DATA_PLATFORM_API_BASE", "DATA_PLATFORM_APP_ID", "DATA_PLATFORM_CA_FILE"):
        env.pop(name, None)
    stderr = open(os.path.join(run_dir, "stderr.txt"), "wb")
    started = time.monotonic()
    proc = subprocess.Popen([opts.websrv, "-log", "cServer.log"], cwd=run_dir, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                            preexec_fn=die_with_parent)
    with open(os.path.join(run_dir, "websrv.pid"), "w") as f:
        f.write(f"{proc.pid}\n")
    output = Output(proc.stdout, os.path.join(run_dir, "stdout.txt"))
    log = Log(os.path.join(run_dir, "cServer.log"))
    deadline = started + opts.timeout
    exit_status = None
    try:
        while log.outcomes() < len(SITES) and time.monotonic() < deadline:
            exit_status = proc.poll()
            log.poll()
            if exit_status is not None:
                break
            time.sleep(0.01)
        log.poll()
    finally:
        stop(proc)
        output.thread.join(timeout=10)
        stderr.close()
    finished = time.monotonic()
    return report(opts, started, finished, exit_status, output.snapshot(), log)


def received_uploads(directory):
    """dataBase -> list of (records, bytes) of the uploads the stand-in kept."""
    uploads = {}
    if not os.path.isdir(directory):
        return uploads
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(directory, name), encoding="ascii") as f:
            record = json.load(f)
        if record.get("path", "").split("?", 1)[0] != UPLOAD_PATH:
            continue
        with open(os.path.join(directory, record["body_file"]), "rb") as f:
            form = urllib.parse.parse_qs(f.read().decode("ascii", "replace"), keep_blank_values=True)
        batch = json.loads(form.get("data", ["{}"])[0] or "{}")
        count = len(batch) if isinstance(batch, list) else 0
        uploads.setdefault(form.get("dataBase", [""])[0], []).append((count, record["body_size"]))
    return uploads


def stdout_segments(lines):
    """Per site (by its stations): first-line time, [(station, rows)], records printed."""
    segments = {}
    current = None
    for t, text in lines:
        if current is None:
            current = {"start": t, "stations": [], "datasource": None}
        m = QUERY_TABLE.search(text) if text.startswith("select ") else None
        if m:
            current["stations"].append(m.group(1))
            continue
        # The batch text closes the site's output.
        try:
            batch = json.loads(text)
        except ValueError:
            batch = {}
        rows = {code: 0 for code in current["stations"]}
        for record in batch if isinstance(batch, list) else []:
            station, _, column = record.get("sjbh", "").rpartition("-")
            if column == "e":
                rows[station] = rows.get(station, 0) + 1
        current["rows"] = rows
        current["records"] = len(batch) if isinstance(batch, list) else 0
        for datasource, stations, _ in SITES:
            if current["stations"] and current["stations"][0] in stations:
                current["datasource"] = datasource
                break
        else:
            current["datasource"] = next(d for d, _, _ in SITES if d not in segments)
        segments[current["datasource"]] = current
        current = None
    return segments


def log_by_site(lines):
    """Per site: its log lines, and those that belong to no site."""
    per_site = {d: [] for d, _, _ in SITES}
    general = []
    index = 0
    for line in lines:
        _, _, source, _ = line
        if source not in ("transmission.cpp", "DataPlatformClient.cpp") or index >= len(SITES):
            general.append(line)
            continue
        per_site[SITES[index][0]].append(line)
        if ends_site(line):
            index += 1
    return per_site, general


def first(lines, prefix):
    for _, _, _, message in lines:
        if message.startswith(prefix):
            return message[len(prefix):]
    return None


def report(opts, started, finished, exit_status, out_lines, log):
    segments = stdout_segments(out_lines)
    per_site, general = log_by_site(log.lines)
    uploads = received_uploads(opts.received)
    all_ok = True
    p = print
    p("")
    p("websrv demo report")
    p("==================")
    if exit_status is not None:
        p(f"websrv ended by itself with exit status {exit_status} (see stderr.txt below)")
    elif log.outcomes() < len(SITES):
        p(f"the start-up pass did not finish within {opts.timeout:.0f} s")
    else:
        p(f"start-up pass done {finished - started:.1f} s after websrv started")
    for _, _, _, message in general:
        if message.startswith("mistake:"):
            p(f"  at start-up: {message}")
    for datasource, stations, database in SITES:
        lines = per_site[datasource]
        seg = segments.get(datasource)
        sent = uploads.get(database, [])
        submitted = first(lines, "Submitted data:") is not None
        accepted = first(lines, "op:") == "success"
        ok = submitted and bool(sent) and accepted
        all_ok = all_ok and ok
        records = sum(count for count, _ in sent)
        p("")
        if ok:
            outcome = f"uploaded {records} records"
        elif submitted and sent:
            outcome = "NOT ACCEPTED: the platform did not answer op=success"
        else:
            outcome = "NOT UPLOADED"
        p(f"site {datasource} ({database}): {outcome}")
        if seg:
            listed = ", ".join(f"{code} {seg['rows'].get(code, 0)}" for code in seg["stations"])
            p(f"  stations        {listed} (rows read)")
            p(f"  rows read       {sum(seg['rows'].values())}")
        else:
            p(f"  stations        {', '.join(stations)} (not queried)")
            p("  rows read       0")
        p(f"  records sent    {records}")
        p(f"  bytes sent      {sum(size for _, size in sent)} (form body of the upload)")
        end = next((t for line in lines if ends_site(line) for t in [line[0]]), None)
        if seg and end is not None:
            p(f"  time taken      {end - seg['start']:.2f} s (queries, token, upload)")
        if submitted:
            p(f"  platform answer op={first(lines, 'op:')!r} message={first(lines, 'message:')!r}")
        for _, _, _, message in lines:
            if message.startswith("mistake:"):
                p(f"  log             {message[:300]}")
    return 0 if all_ok else 1


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--websrv", required=True)
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--received", required=True)
    parser.add_argument("--timeout", type=float, default=60)
    sys.exit(run(parser.parse_args(argv)))


if __name__ == "__main__":
    main(sys.argv[1:])
