#!/usr/bin/env bash
# What a slow card costs the capture: two daemons side by side, each against
# its own ATP simulator (115200 baud, paced) and GPS simulator, MinSI 200, one
# on a normal card and one whose every data-file write and flush takes a time
# drawn between 0.5 and 3 s (tests/emulation/slow_card.c preloaded, as an SD
# card busy with its own housekeeping).
#
#   slow-card.sh [SECONDS]     (default 60 s)
#
# Over a window of SECONDS once both have written records: records taken
# (written + waiting in memory, from status.json) and records in the file;
# then both are stopped (SIGTERM) and the files counted again, with the time
# each stop took. Prints "name value unit" lines; the ratios are slow against
# normal (goal >= 0.95).
set -euo pipefail
cd "$(dirname "$0")/.."
export FSDAQ_SET_CLOCK=0
seconds="${1:-60}"
build="${BUILD_DIR:-build}"
shim="$build/tests/libfsdaq_slow_card.so"
[ -f "$shim" ] || { echo "no $shim: build the tests first" >&2; exit 1; }

work="$(mktemp -d)"
cleanup() {
    local p
    for p in $(jobs -p); do kill -TERM "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
source tools/lib.sh

records() { find "$1" -name '*.dat' -printf '%s\n' | awk '{n += int($1 / 16400)} END {print n + 0}'; }
status() { /usr/bin/python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(int(s["records_written"]) + int(s.get("records_waiting", 0)))' "$1/Data/status.json"; }
per() { awk -v a="$1" -v b="$2" 'BEGIN {printf (b > 0 ? "%.3f" : "nan"), a / b}'; }

declare -A pid=()
for card in normal slow; do
    root="$work/$card"
    make_sim_root "$root" WEMBA ATP00001 200
    make_dark_table "$root" 2048
    "$build/tools/fsdaq-atp-sim" --link "$root/atp" --baud 115200 --seed 3 >/dev/null &
    "$build/tools/fsdaq-gps-sim" --link "$root/gps" --rate 5 --baud 9600 >/dev/null &
done
sleep 1
for card in normal slow; do
    root="$work/$card"
    preload=""
    [ "$card" = slow ] && preload="$PWD/$shim"
    FSDAQ_ROOT="$root" PATH="$root/bin:$PATH" LD_PRELOAD="$preload" \
        QT_LOGGING_RULES='fsdaq.pass.debug=false' \
        "$build/main/fsdaq" >/dev/null 2>"$root/daemon.log" &
    pid[$card]=$!
done
for card in normal slow; do
    deadline=$((SECONDS + 120))
    until [ "$(records "$work/$card/Data")" -ge 1 ]; do
        [ $SECONDS -lt $deadline ] || { tail "$work/$card/daemon.log" >&2; exit 1; }
        sleep 0.2
    done
done

declare -A t0=() t1=() f0=() f1=() stopped=() stop_ms=()
for card in normal slow; do t0[$card]=$(status "$work/$card"); f0[$card]=$(records "$work/$card/Data"); done
sleep "$seconds"
for card in normal slow; do t1[$card]=$(status "$work/$card"); f1[$card]=$(records "$work/$card/Data"); done
for card in normal slow; do
    start=$(date +%s%N)
    kill -TERM "${pid[$card]}"
    wait "${pid[$card]}" || { echo "$card exited $?" >&2; tail "$work/$card/daemon.log" >&2; exit 1; }
    stop_ms[$card]=$((($(date +%s%N) - start) / 1000000))
    stopped[$card]=$(records "$work/$card/Data")
done

for card in normal slow; do
    printf 'slowcard_taken_%s %s records\n' "$card" "$((t1[$card] - t0[$card]))"
    printf 'slowcard_in_file_%s %s records\n' "$card" "$((f1[$card] - f0[$card]))"
    printf 'slowcard_after_stop_%s %s records\n' "$card" "$((stopped[$card] - f0[$card]))"
    printf 'slowcard_stop_ms_%s %s ms\n' "$card" "${stop_ms[$card]}"
done
printf 'slowcard_taken_ratio %s x\n' "$(per "$((t1[slow] - t0[slow]))" "$((t1[normal] - t0[normal]))")"
printf 'slowcard_stored_ratio %s x\n' \
    "$(per "$((stopped[slow] - f0[slow]))" "$((stopped[normal] - f0[normal]))")"
grep -h "too slow for the stop\|fill their" "$work/slow/daemon.log" >&2 || true
