#!/bin/sh
# Peak memory of halvyra-sql on a large script (by hand, not a test):
#   bench/sql_shell_memory.sh build/bin/halvyra-sql [MB]
# Writes a script of about MB megabytes (default 236) of INSERT statements in one transaction
# under a raw key, runs the shell on it and prints the peak resident size that /usr/bin/time
# reports, and the same for Debian's sqlite3 on a plain file when it is installed.
set -eu
shell=${1:?usage: $0 path/to/halvyra-sql [MB]}
mb=${2:-236}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir/script.sql" "$mb" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
row = "INSERT INTO visits(patient, note) VALUES (%d, '" + "n" * 180 + "');\n"
with open(path, "w") as f:
    f.write("PRAGMA key = \"x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'\";\n")
    f.write("CREATE TABLE visits(id INTEGER PRIMARY KEY, patient INTEGER, note TEXT);\nBEGIN;\n")
    i, size = 0, 0
    while size < mb * 1000000:
        line = row % i
        f.write(line)
        size += len(line)
        i += 1
    f.write("COMMIT;\nSELECT count(*) FROM visits;\n")
PY
ls -l "$dir/script.sql" | awk '{printf "script: %.0f MB\n", $5 / 1e6}'
measure() {
    /usr/bin/time -v "$@" < "$dir/script.sql" 2> "$dir/time.txt" > "$dir/out.txt" || { cat "$dir/time.txt"; exit 1; }
    printf '%s: rows %s, peak RSS %s kB, %s s\n' "$1" "$(tail -n 1 "$dir/out.txt")" \
        "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")" \
        "$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time.txt")"
}
measure "$shell" "$dir/keyed.db"
if command -v sqlite3 > /dev/null; then
    sed 1d "$dir/script.sql" > "$dir/plain.sql" && mv "$dir/plain.sql" "$dir/script.sql"
    measure sqlite3 "$dir/plain.db"
fi
