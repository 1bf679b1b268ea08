#!/usr/bin/env bash
# What a record costs the daemon against the plainest program that does the
# same: CPU time, system calls and wake-ups per record of the daemon and of
# bench/minimal_receiver.c, each against its own ATP simulator on the line a
# board has (115200 baud, paced), with the same settings.
#
#   side-by-side.sh [SECONDS] [PIXELS...]     (default 60 s; 2048 and 4096)
#
# What is compared. For each pixel count, three recorders run at the same time
# (side by side, on the same cores), each against its own simulator started
# with the same pixel count and seed:
#   daemon        the daemon as bench/daemon-load.sh runs it: MinSI 0, a dark
#                 table of 100s, auto exposure, GPS simulator at 5 Hz / 9600
#                 baud (whose sentences it reads, a board's real cost too);
#                 the temperature is asked with each spectrum
#   minimal       one C file, no shared code: set the integration time once
#                 (the one the daemon's auto exposure settled on), then ask
#                 for a spectrum, sleep through exposure and wire time, read
#                 it, check the sum, subtract a flat dark row, take the 99th
#                 percentile, append a 16400-byte record, fdatasync every 10 s
#   minimal_temp  the same, also asking the temperature with each spectrum
#                 (the exchange the daemon does)
# The minimal receiver does none of the daemon's other work: no exposure
# control, no GPS or clock, no sidecar or status file, no log, no checks of
# the device's identity. The gap is the price of those and of Qt.
#
# Two windows of SECONDS each, after every recorder has written records:
#   1. without tracing: CPU (first field of /proc/PID/task/*/schedstat, all
#      threads) and wake-ups (voluntary context switches of all threads);
#   2. a separate pass under `strace -f -c -p` (attached to the running
#      recorders; tracing slows them, so no CPU or wake-up figure is taken
#      from it): system calls.
# Records are counted by the data files' sizes / 16400. The daemon's system
# calls by name (top 12) go to stderr.
#
# Prints "name value unit" lines. BUILD_DIR (default build) holds the daemon
# and the simulators; the receiver is compiled here with `cc -O2`.
set -euo pipefail
cd "$(dirname "$0")/.."
export FSDAQ_SET_CLOCK=0
seconds="${1:-60}"
[ $# -gt 0 ] && shift
pixel_counts=("$@")
[ ${#pixel_counts[@]} -gt 0 ] || pixel_counts=(2048 4096)
build="${BUILD_DIR:-build}"
seed=3
names=(daemon minimal minimal_temp)

work="$(mktemp -d)"
cleanup() {
    local p
    for p in $(jobs -p); do kill -TERM "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
source tools/lib.sh
command -v strace >/dev/null || install_missing strace >/dev/null
cc -O2 -Wall -Wextra -o "$work/minimal_receiver" bench/minimal_receiver.c

records() { find "$1" -name '*.dat' -printf '%s\n' | awk '{n += int($1 / 16400)} END {print n + 0}'; }
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{n += $1} END {printf "%.0f", n}'; }
wakeups() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n}'; }
# Every call counted by `strace -c` (its summary: calls in column 4, the name last).
syscalls() { awk '$4 ~ /^[0-9]+$/ && $NF != "total" {n += $4} END {print n + 0}' "$1"; }
per() { awk -v a="$1" -v b="$2" -v f="${3:-%.2f}" 'BEGIN {printf (b > 0 ? f : "nan"), a / b}'; }

# wait_records DIR N: until DIR's data files hold N records (120 s at most).
wait_records() {
    local deadline=$((SECONDS + 120))
    while [ "$(records "$1")" -lt "$2" ]; do
        [ $SECONDS -lt $deadline ] || { echo "no record in $1 in 120 s" >&2; return 1; }
        sleep 0.2
    done
}

for n in "${pixel_counts[@]}"; do
    root="$work/$n"
    declare -A dir=([daemon]="$root/daemon" [minimal]="$root/minimal" [minimal_temp]="$root/minimal_temp")
    mkdir -p "${dir[minimal]}" "${dir[minimal_temp]}"
    make_sim_root "${dir[daemon]}" WEMBA ATP00001 0
    make_dark_table "${dir[daemon]}" "$n"

    declare -A pid=()
    sims=()
    for name in "${names[@]}"; do
        nice -n 10 "$build/tools/fsdaq-atp-sim" --link "${dir[$name]}/atp" --baud 115200 \
            --pixels "$n" --seed "$seed" >/dev/null &
        sims+=($!)
    done
    nice -n 10 "$build/tools/fsdaq-gps-sim" --link "${dir[daemon]}/gps" --rate 5 --baud 9600 \
        >/dev/null &
    sims+=($!)
    sleep 1

    FSDAQ_ROOT="${dir[daemon]}" PATH="${dir[daemon]}/bin:$PATH" \
        QT_LOGGING_RULES='fsdaq.pass.debug=false' \
        nice -n 10 "$build/main/fsdaq" >/dev/null 2>"$root/daemon.log" &
    pid[daemon]=$!
    wait_records "${dir[daemon]}/Data" 1 || { tail "$root/daemon.log" >&2; exit 1; }
    sleep 5 # auto exposure settles
    dat="$(find "${dir[daemon]}/Data" -name '*.dat' -print -quit)"
    last=$(($(stat -c %s "$dat") / 16400 - 1))
    exposure=$(od -An -tu4 -j $((last * 16400)) -N4 "$dat" | tr -d ' ')

    nice -n 10 "$work/minimal_receiver" --ms "$exposure" "${dir[minimal]}/atp" \
        "${dir[minimal]}/data.dat" 2>"$root/minimal.log" &
    pid[minimal]=$!
    nice -n 10 "$work/minimal_receiver" --temp --ms "$exposure" "${dir[minimal_temp]}/atp" \
        "${dir[minimal_temp]}/data.dat" 2>"$root/minimal_temp.log" &
    pid[minimal_temp]=$!
    # The first spectrum teaches the receiver the wire time: steady from the third.
    wait_records "${dir[minimal]}" 3
    wait_records "${dir[minimal_temp]}" 3

    # Window 1: CPU and wake-ups, nothing traced.
    declare -A r0=() c0=() w0=() r1=() c1=() w1=()
    for name in "${names[@]}"; do
        r0[$name]=$(records "${dir[$name]}") c0[$name]=$(cpu_ns "${pid[$name]}")
        w0[$name]=$(wakeups "${pid[$name]}")
    done
    t0=$(date +%s.%N)
    sleep "$seconds"
    t1=$(date +%s.%N)
    for name in "${names[@]}"; do
        r1[$name]=$(records "${dir[$name]}") c1[$name]=$(cpu_ns "${pid[$name]}")
        w1[$name]=$(wakeups "${pid[$name]}")
    done

    # Window 2: system calls, each recorder under its own strace.
    declare -A s0=() s1=() tracer=()
    for name in "${names[@]}"; do
        strace -f -c -o "$root/$name.strace" -p "${pid[$name]}" 2>/dev/null &
        tracer[$name]=$!
        s0[$name]=$(records "${dir[$name]}")
    done
    sleep "$seconds"
    for name in "${names[@]}"; do
        kill -INT "${tracer[$name]}"
        wait "${tracer[$name]}" || true
        s1[$name]=$(records "${dir[$name]}")
    done

    exposures=$(/usr/bin/python3 - "$dat" "${r0[daemon]}" "${r1[daemon]}" <<'PY'
import sys
import numpy as np
path, a, b = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rec = np.dtype([("exp", "<u4"), ("data", "<i4", 4096), ("temp", "<f4"), ("t", "<f8")])
e = np.fromfile(path, dtype=rec)["exp"][a:b]
print(f"{e.min()} {e.max()}" if len(e) else "nan nan")
PY
    )

    for name in "${names[@]}"; do kill -TERM "${pid[$name]}"; done
    status=0
    for name in "${names[@]}"; do wait "${pid[$name]}" || { echo "$name exited $?" >&2; status=1; }; done
    for p in "${sims[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${sims[@]}"; do wait "$p" 2>/dev/null || true; done
    [ $status -eq 0 ] || { tail "$root"/*.log >&2; exit 1; }

    elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
    printf 'side_exposure_ms_%s %s ms\n' "$n" "$exposure"
    printf 'side_daemon_exposure_range_ms_%s %s ms\n' "$n" "${exposures// /-}"
    declare -A cpu=() sys=() wake=()
    for name in "${names[@]}"; do
        rec=$((r1[$name] - r0[$name]))
        cpu[$name]=$(per "$(((c1[$name] - c0[$name]) / 1000))" "$((rec * 1000))" %.4f)
        wake[$name]=$(per "$((w1[$name] - w0[$name]))" "$rec")
        sys[$name]=$(per "$(syscalls "$root/$name.strace")" "$((s1[$name] - s0[$name]))" %.1f)
        printf 'side_records_per_s_%s_%s %s records/s\n' "$name" "$n" "$(per "$rec" "$elapsed" %.3f)"
        printf 'side_cpu_ms_per_record_%s_%s %s ms\n' "$name" "$n" "${cpu[$name]}"
        printf 'side_syscalls_per_record_%s_%s %s syscalls\n' "$name" "$n" "${sys[$name]}"
        printf 'side_wakeups_per_record_%s_%s %s wakeups\n' "$name" "$n" "${wake[$name]}"
    done
    for base in minimal minimal_temp; do
        suffix=""
        [ "$base" = minimal_temp ] && suffix=_temp
        printf 'side_cpu_ratio%s_%s %s x\n' "$suffix" "$n" "$(per "${cpu[daemon]}" "${cpu[$base]}" %.1f)"
        printf 'side_syscalls_ratio%s_%s %s x\n' "$suffix" "$n" "$(per "${sys[daemon]}" "${sys[$base]}" %.1f)"
        printf 'side_wakeups_ratio%s_%s %s x\n' "$suffix" "$n" "$(per "${wake[daemon]}" "${wake[$base]}" %.1f)"
    done

    {
        echo "daemon's system calls at $n pixels (top 12; calls per record over $((s1[daemon] - s0[daemon])) records):"
        awk -v r="$((s1[daemon] - s0[daemon]))" '$4 ~ /^[0-9]+$/ && $NF != "total" {
                printf "  %-20s %8d %8.1f\n", $NF, $4, (r > 0 ? $4 / r : 0) }' \
            "$root/daemon.strace" | sort -k2,2nr | head -12
    } >&2
    unset dir pid r0 c0 w0 r1 c1 w1 s0 s1 tracer cpu sys wake
done
