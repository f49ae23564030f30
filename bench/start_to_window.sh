#!/usr/bin/env bash
# Time from a start command to the program's first window on screen (by hand, not a test):
#   bench/start_to_window.sh [runs] [command ...]
# The command defaults to scripts/run (set-up check, build check, then the program). Each run
# starts the command in a session of its own on a private Xvfb, takes the time of the first
# MapNotify on the root window (the program's main window is mapped with the splash in it),
# then ends that session. Each run is paired with one of the reference, a minimal Qt program
# (build/bench/minimal_window_bench, or $REFERENCE), started the same way just before it, so
# that both are measured under the same load. Prints each run and both medians in
# milliseconds. The first run may include a build step; run it on a built tree.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
runs=${1:-5}
shift || true
cmd=("$@")
[ ${#cmd[@]} -eq 0 ] && cmd=("$ROOT/scripts/run")

display=":$((90 + RANDOM % 400))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
work=$(mktemp -d)
cleanup() { kill "$xvfb" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export DISPLAY="$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

reference=("${REFERENCE:-$ROOT/build/bench/minimal_window_bench}")

# One start of "$@" to its first MapNotify; prints the milliseconds.
time_to_window() {
  local tag=$1; shift
  mkfifo "$work/events.$tag"
  stdbuf -oL xev -root -event substructure >"$work/events.$tag" 2>/dev/null &
  local watcher=$!
  exec 3<"$work/events.$tag"
  sleep 0.2  # xev has selected its events
  local start mapped="" line program
  start=$(date +%s%N)
  setsid "$@" >"$work/out.$tag" 2>&1 &
  program=$!
  while read -r -t 60 line <&3; do
    case "$line" in
      MapNotify*) mapped=$(date +%s%N); break ;;
    esac
  done
  exec 3<&-
  kill "$watcher" 2>/dev/null || true
  sleep 1
  kill -TERM -- "-$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
  if [ -z "$mapped" ]; then
    echo "run $tag: no window within 60 s; output:" >&2
    cat "$work/out.$tag" >&2
    exit 1
  fi
  echo $(( (mapped - start) / 1000000 ))
}

median_of() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}'; }

times=()
refs=()
for i in $(seq "$runs"); do
  ref=$(time_to_window "ref.$i" "${reference[@]}")
  ms=$(time_to_window "run.$i" "${cmd[@]}")
  [ -n "$ref" ] && [ -n "$ms" ] || exit 1
  refs+=("$ref")
  times+=("$ms")
  echo "run $i: ${ms} ms   (minimal Qt program: ${ref} ms)"
done
echo "median of $runs: $(median_of "${times[@]}") ms (${cmd[*]})"
echo "median of $runs: $(median_of "${refs[@]}") ms (reference: ${reference[*]})"
