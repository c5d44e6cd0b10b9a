#!/usr/bin/python3
"""Writes the SQL of the demo's sample monitoring data to standard output.

One database per data source (pellagrove, quinmere, tarnwick) and one table
<code>_24h_pro per station (time DATETIME, RoverE, RoverN, RoverU DOUBLE),
with a row every 30 seconds over the 13 hours up to now, in local time as the
stations write it. The values are east, north and up displacements in metres:
a slow trend with a daily swing, millimetre noise, 7 decimals, and a few NULLs
where a component was not solved.

    sample.py [--hours H] [--now UNIX_SECONDS]
"""

import argparse
import datetime
import math
import random
import sys
import time

# Every station of the built-in site table, start-up and scheduled lists.
DATASOURCES = {
    "pellagrove": ["JY03", "JY04", "JY05", "JY06", "JY08"],
    "quinmere": ["JY13", "JY15", "JY20"],
    "tarnwick": ["JY12", "JY17", "JY19"],
}
EPOCH_SECONDS = 30
ROWS_PER_INSERT = 500
NULL_CHANCE = 0.0012  # about five missing components per station and 13 hours


def station_rows(code, first, count):
    """(local time text, e, n, u) for `count` epochs from unix time `first`."""
    rng = random.Random(code)  # the same series shape on every run
    base = [rng.uniform(-0.02, 0.02) for _ in range(3)]          # m
    trend = [rng.uniform(-2.0, 2.0) / 1000 / 86400,               # m/s, about 2 mm a day
             rng.uniform(-2.0, 2.0) / 1000 / 86400,
             rng.uniform(-1.0, 1.0) / 1000 / 86400]
    swing = [rng.uniform(0.5, 1.5) / 1000 for _ in range(3)]      # daily thermal swing, m
    noise = [0.0012, 0.0012, 0.0028]                              # horizontal and vertical sigma, m
    phase = rng.uniform(0, 2 * math.pi)
    for i in range(count):
        t = first + i * EPOCH_SECONDS
        daily = math.sin(2 * math.pi * t / 86400 + phase)
        values = []
        for k in range(3):
            if rng.random() < NULL_CHANCE:
                values.append(None)
                continue
            v = base[k] + trend[k] * (t - first) + swing[k] * daily + rng.gauss(0, noise[k])
            values.append(round(v, 7))
        local = datetime.datetime.fromtimestamp(t).strftime("%Y-%m-%d %H:%M:%S")
        yield (local, *values)


def sql_value(v):
    return "NULL" if v is None else f"{v:.7f}"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--hours", type=float, default=13)
    parser.add_argument("--now", type=int, default=None, help="unix seconds (default: the present)")
    opts = parser.parse_args(argv)
    now = opts.now if opts.now is not None else int(time.time())
    last = now - now % EPOCH_SECONDS
    count = int(opts.hours * 3600) // EPOCH_SECONDS
    first = last - (count - 1) * EPOCH_SECONDS

    out = sys.stdout
    out.write("SET autocommit=0;\n")
    for database, stations in DATASOURCES.items():
        out.write(f"CREATE DATABASE `{database}` CHARACTER SET utf8mb4;\nUSE `{database}`;\n")
        for code in stations:
            table = f"`{code}_24h_pro`"
            out.write(f"CREATE TABLE {table} (time DATETIME NOT NULL, RoverE DOUBLE, RoverN DOUBLE, "
                      f"RoverU DOUBLE, KEY (time)) ENGINE=InnoDB;\n")
            rows = list(station_rows(code, first, count))
            for start in range(0, len(rows), ROWS_PER_INSERT):
                chunk = rows[start:start + ROWS_PER_INSERT]
                values = ",".join(f"('{r[0]}',{sql_value(r[1])},{sql_value(r[2])},{sql_value(r[3])})"
                                  for r in chunk)
                out.write(f"INSERT INTO {table} (time, RoverE, RoverN, RoverU) VALUES {values};\n")
        out.write("COMMIT;\n")


if __name__ == "__main__":
    main(sys.argv[1:])
