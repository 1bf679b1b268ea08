#!/usr/bin/env bash
# The daemon's cost on the line a board really has: CPU time and wake-ups
# (voluntary context switches of all its threads, read from /proc) while it
# runs against the simulators.
#
#   daemon-load.sh KIND [SECONDS]
#
# KIND:
#   atp-2048, atp-4096  ATP device paced at 115200 baud, MinSI 0, a dark table
#                       of the device's pixels: cpu_ms_per_record,
#                       wakeups_per_record, rss_mib
#   usb                 the simulated USB library (2048 pixels), MinSI 0, a
#                       dark table: the same three figures
#   capture-1000        ATP at 115200 baud, MinSI 1000: capture_wakeups_per_s
#   idle-gps            waiting for a receiver that talks (5 Hz, 9600 baud)
#                       without a fix: idle_wakeups_per_s
#   syncs               ATP at 115200, MinSI 1000, under strace: flash syncs
#                       (fsync/fdatasync) per minute, by the file synced
#   late-300ms          ATP answering at once (no line pacing), MinSI 100, one
#                       spectrum reply held back 300 ms every 10 s: the error
#                       of the time between records against MinSI (p50, p99)
#                       and the passes over MinSI + 20 ms per late reply
#
# Prints "name value unit" lines.
set -euo pipefail
cd "$(dirname "$0")/.."
export FSDAQ_SET_CLOCK=0
kind="${1:?usage: daemon-load.sh KIND [SECONDS]}"
seconds="${2:-30}"
build="${BUILD_DIR:-build}"

root="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$root"' EXIT
export FSDAQ_ROOT="$root"
source tools/lib.sh

pixels=2048 minsi=0
case "$kind" in
atp-4096) pixels=4096 ;;
capture-1000 | syncs) minsi=1000 ;;
late-300ms) minsi=100 ;;
esac
model=WEMBA uid=ATP00001
[ "$kind" = usb ] && model=FLAME uid=SN1
make_sim_root "$root" "$model" "$uid" "$minsi"
export PATH="$root/bin:$PATH"
export USBSPEC_SIM="SN1:FLAME:$pixels:1500:nocooler"

make_dark_table "$root" "$pixels" # not the spectrum itself: every value 100

atp_args=(--baud 115200)
[ "$kind" = late-300ms ] && atp_args=(--control "$root/control")
"$build/tools/fsdaq-atp-sim" --link "$root/atp" --seed 3 --pixels "$pixels" "${atp_args[@]}" \
    >/dev/null &
gps_args=(--rate 5 --baud 9600)
[ "$kind" = idle-gps ] && gps_args+=(--status V --default-date 060180)
"$build/tools/fsdaq-gps-sim" --link "$root/gps" "${gps_args[@]}" >/dev/null &
sleep 1

daemon=("$build/main/fsdaq")
if [ "$kind" = syncs ]; then
    command -v strace >/dev/null || install_missing strace >/dev/null
    daemon=(strace -f -qq -y -e trace=fsync,fdatasync,msync,sync,syncfs -o "$root/strace.log"
        "${daemon[@]}")
fi
launch_t=$(date +%s.%N)
QT_LOGGING_RULES='fsdaq.pass.debug=false' "${daemon[@]}" >/dev/null 2>"$root/daemon.log" &
launched=$!
pid=$launched
[ "$kind" = syncs ] && { sleep 1; pid=$(pgrep -P "$launched" -x fsdaq); }

records() { find "$root/Data" -name '*.dat' -printf '%s\n' | awk '{n += int($1 / 16400)} END {print n + 0}'; }
# CPU time in ns from the scheduler's own account (clock ticks are 10 ms: too
# coarse for a figure of a fraction of a millisecond per record).
cpu_ns() { cat /proc/"$pid"/task/*/schedstat | awk '{n += $1} END {printf "%.0f", n}'; }
wakeups() { cat /proc/"$pid"/task/*/status | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n}'; }

if [ "$kind" = idle-gps ]; then
    sleep 5
else
    deadline=$((SECONDS + 120))
    while [ "$(records)" -eq 0 ]; do
        [ $SECONDS -lt $deadline ] || { echo "no record in 120 s" >&2; tail "$root/daemon.log" >&2; exit 1; }
        sleep 0.2
    done
    sleep 5 # auto exposure settles
fi
r0=$(records) c0=$(cpu_ns) w0=$(wakeups) t0=$(date +%s.%N)
if [ "$kind" = late-300ms ]; then
    late=0
    for _ in $(seq $((seconds / 10))); do
        sleep 5
        echo "late cmd=0x1E count=1 ms=300" >"$root/control"
        late=$((late + 1))
        sleep 4
        echo none >"$root/control" # the simulator acts on a change of the text only
        sleep 1
    done
else
    sleep "$seconds"
fi
r1=$(records) c1=$(cpu_ns) w1=$(wakeups) t1=$(date +%s.%N)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
kill -TERM "$pid" # the daemon itself (under strace, not strace)
wait "$launched" || true

per() { awk -v a="$1" -v b="$2" 'BEGIN {printf (b > 0 ? "%.2f" : "nan"), a / b}'; }
elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
records_done=$((r1 - r0))
case "$kind" in
atp-2048 | atp-4096 | usb)
    suffix=""
    [ "$kind" = atp-4096 ] && suffix=_4096
    [ "$kind" = usb ] && suffix=_usb
    printf 'cpu_ms_per_record%s %s ms\n' "$suffix" \
        "$(awk -v c="$((c1 - c0))" -v r="$records_done" \
            'BEGIN {printf (r > 0 ? "%.3f" : "nan"), c / 1e6 / r}')"
    printf 'wakeups_per_record%s %s wakeups\n' "$suffix" "$(per $((w1 - w0)) "$records_done")"
    printf 'records_per_s%s %s records/s\n' "$suffix" "$(per "$records_done" "$elapsed")"
    [ "$kind" = atp-2048 ] && printf 'rss_mib %s MiB\n' "$(awk -v k="$rss" 'BEGIN {printf "%.1f", k / 1024}')"
    ;;
late-300ms)
    dat="$(find "$root/Data" -name '*.dat' -print -quit)"
    [ -n "${KEEP_DAT:-}" ] && cp "$dat" "$KEEP_DAT"
    /usr/bin/python3 - "$dat" "$r0" "$r1" "$minsi" "$late" <<'PY'
import sys
import numpy as np
path, r0, r1, minsi, late = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
rec = np.dtype([("exp", "<u4"), ("data", "<i4", 4096), ("temp", "<f4"), ("t", "<f8")])
t = np.fromfile(path, dtype=rec)["t"][r0:r1]
err = np.abs(np.diff(t) - minsi)
over = int(np.sum(np.diff(t) > minsi + 20))
print(f"late_pass_period_err_p50_ms {np.percentile(err, 50):.2f} ms")
print(f"late_pass_period_err_p99_ms {np.percentile(err, 99):.1f} ms")
print(f"late_passes_over_minsi_per_delay {over / max(late, 1):.2f} passes")
PY
    ;;
capture-1000) printf 'capture_wakeups_per_s %s wakeups/s\n' "$(per $((w1 - w0)) "$elapsed")" ;;
idle-gps) printf 'idle_wakeups_per_s %s wakeups/s\n' "$(per $((w1 - w0)) "$elapsed")" ;;
syncs)
    # Lines like: 1234 fdatasync(7</root/Data/2026_12_15/12_00_00.dat>) = 0
    # The trace covers the whole run, start-up included.
    minutes=$(awk -v a="$launch_t" -v b="$t1" 'BEGIN {print (b - a) / 60}')
    awk -v m="$minutes" '
        /sync/ {
            f = "other"
            if (match($0, /<[^>]*>/)) f = substr($0, RSTART + 1, RLENGTH - 2)
            if (f ~ /\.dat$/) k = "record"; else if (f ~ /status\.json/) k = "status"
            else if (f ~ /[0-9][0-9]_[0-9][0-9]_[0-9][0-9]\.json/) k = "sidecar"; else k = "other"
            n[k]++
        }
        END {
            split("record sidecar status other", ks, " ")
            for (i = 1; i <= 4; i++) printf "syncs_per_min_%s %.2f syncs/min\n", ks[i], n[ks[i]] / m
        }' "$root/strace.log"
    ;;
esac
