#!/usr/bin/env python3
"""halvyra-sql beside Debian's sqlite3, measured in the same run (by hand, not a test).

    bench/sql_shell_bench.py path/to/halvyra-sql [--mb 50] [--runs 9]

Writes a table of about MB megabytes (visits: id, patient, note, amount) into a plain file with
sqlite3 and into an encrypted one (raw key, so that no key derivation is timed) with halvyra-sql,
from the same statements, then times three questions, the two programs in turn (A B A B ...) so
that the ratio of each pair holds while the machine's speed drifts:

  start      SELECT 1 on the plain file
  scan       every row of the plain file printed (SELECT * FROM visits)
  encrypted  the same scan of the encrypted file by halvyra-sql, beside sqlite3 on the plain one

Each line gives the medians of wall and CPU time (user + system) of A and B and the median and
spread of the pairs' ratios, with /proc/loadavg before and after. Output goes to /dev/null;
before timing, both programs' output of every question is compared byte for byte.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "PRAGMA key = \"x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'\";\n"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def timed(cmd, script, out=subprocess.DEVNULL):
    """Wall seconds and CPU seconds (user + system) of one run of cmd with script on stdin."""
    with tempfile.TemporaryFile() as stdin:
        stdin.write(script.encode())
        stdin.seek(0)
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=stdin, stdout=out, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        err = proc.stderr.read()
        proc.stderr.close()
        proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({proc.returncode}): {err.decode(errors='replace')}")
    return wall, usage.ru_utime + usage.ru_stime


def digest(cmd, script):
    result = subprocess.run(cmd, input=script.encode(), capture_output=True, check=True)
    out = result.stdout
    if script.startswith(KEY) and out.startswith(b"ok\n"):
        out = out[3:]  # the answer to PRAGMA key, which sqlite3 on the plain file is not given
    return hashlib.sha256(out).hexdigest(), len(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("shell")
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    sqlite3 = shutil.which("sqlite3")
    if not sqlite3:
        sys.exit("sqlite3 is not installed (Debian package sqlite3)")
    shell = os.path.abspath(args.shell)

    work = tempfile.mkdtemp()
    try:
        plain = os.path.join(work, "plain.db")
        keyed = os.path.join(work, "keyed.db")
        rows = args.mb * 1000000 // 171
        fill = (
            "CREATE TABLE visits(id INTEGER PRIMARY KEY, patient INTEGER, note TEXT, amount REAL);\n"
            "BEGIN;\n"
            f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows}) "
            "INSERT INTO visits(patient, note, amount) SELECT i % 9973, "
            "printf('visit %d of patient %d: scaling and polishing, review in six months; ', i, i % 9973) "
            "|| substr(hex(zeroblob(60)), 1, 40 + i % 60), (i % 100000) / 7.0 FROM n;\n"
            "COMMIT;\n"
        )
        timed([sqlite3, plain], fill)
        timed([shell, keyed], KEY + fill)
        print(f"table of {rows} rows: plain file {os.path.getsize(plain) / 1e6:.1f} MB, "
              f"encrypted file {os.path.getsize(keyed) / 1e6:.1f} MB")

        scan = "SELECT * FROM visits;\n"
        cases = [
            ("start (SELECT 1)", [shell, plain], "SELECT 1;\n", [sqlite3, plain], "SELECT 1;\n"),
            ("scan, plain file", [shell, plain], scan, [sqlite3, plain], scan),
            ("scan, encrypted file", [shell, keyed], KEY + scan, [sqlite3, plain], scan),
        ]
        for name, a, a_script, b, b_script in cases:
            da, db = digest(a, a_script), digest(b, b_script)
            if da != db:
                sys.exit(f"{name}: the two programs print different output ({da[1]} and {db[1]} bytes)")

        print(f"load before: {loadavg()}")
        print(f"{'question':22} {'halvyra-sql wall/cpu ms':>24} {'sqlite3 wall/cpu ms':>22} "
              f"{'wall ratio median (min-max)':>30} {'cpu ratio':>10}")
        for name, a, a_script, b, b_script in cases:
            timed(a, a_script)  # warm-up, not counted
            timed(b, b_script)
            aw, ac, bw, bc, rw, rc = [], [], [], [], [], []
            for _ in range(args.runs):
                w1, c1 = timed(a, a_script)
                w2, c2 = timed(b, b_script)
                aw.append(w1)
                ac.append(c1)
                bw.append(w2)
                bc.append(c2)
                rw.append(w1 / w2)
                rc.append(c1 / c2 if c2 > 0 else float("nan"))
            med = statistics.median
            print(f"{name:22} {med(aw) * 1e3:12.1f} / {med(ac) * 1e3:<9.1f} {med(bw) * 1e3:10.1f} / {med(bc) * 1e3:<9.1f} "
                  f"{med(rw):12.2f}x ({min(rw):.2f}-{max(rw):.2f}) {med(rc):9.2f}x")
        print(f"load after:  {loadavg()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
