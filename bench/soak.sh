#!/usr/bin/env bash
# Soak: the daemon at FS/MinSI = 0 against the ATP simulator for MINUTES
# (default 10), with a fault every 40 s in turn (a burst of garbage, lost
# replies that force a re-open, a GPS receiver gone silent). Samples every
# 10 s: records per second, resident memory, open descriptors, threads.
# Fails when resident memory grows by 1 MiB or more after the first minute,
# or when descriptors or threads keep growing.
set -euo pipefail
cd "$(dirname "$0")/.."
export FSDAQ_SET_CLOCK=0
minutes="${1:-10}"
build="${BUILD_DIR:-build}"

root="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$root"' EXIT
export FSDAQ_ROOT="$root"
source tools/lib.sh
make_sim_root "$root" WEMBA ATP00001 0 CheckMinutes=1
export PATH="$root/bin:$PATH"

# At line speed, as a real device answers (and the disk does not fill up).
"$build/tools/fsdaq-atp-sim" --link "$root/atp" --seed 5 --baud 115200 --control "$root/control" \
    >/dev/null &
gps_sim() { "$build/tools/fsdaq-gps-sim" --link "$root/gps" >/dev/null & gps_pid=$!; }
gps_sim
sleep 1
QT_LOGGING_RULES='fsdaq.pass.debug=false' "$build/main/fsdaq" >/dev/null 2>"$root/daemon.log" &
pid=$!

records() { find "$root/Data" -name '*.dat' -printf '%s\n' | awk '{n += int($1 / 16400)} END {print n + 0}'; }
field() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$pid/status"; }

printf '%6s %8s %10s %8s %4s %7s\n' t_s records rec_per_s rss_kib fds threads
start=$(date +%s)
last_records=0
base_rss="" base_fds="" base_threads="" max_rss=0 status=0
for ((t = 10; t <= minutes * 60; t += 10)); do
    sleep 10
    kill -0 "$pid" || { echo "the daemon died"; exit 1; }
    case $(((t / 40) % 3)) in # one fault every 40 s, in turn
    0) [ $((t % 40)) -eq 0 ] && echo "garbage count=5" >"$root/control" ;;
    1) [ $((t % 40)) -eq 0 ] && echo "noreply cmd=0x1E count=6" >"$root/control" ;;
    2) [ $((t % 40)) -eq 0 ] && { kill "$gps_pid"; sleep 15; gps_sim; } ;;
    esac
    n=$(records)
    rss=$(field VmRSS)
    fds=$(ls "/proc/$pid/fd" | wc -l)
    threads=$(field Threads)
    printf '%6d %8d %10.1f %8d %4d %7d\n' "$t" "$n" "$(awk -v a="$n" -v b="$last_records" \
        'BEGIN {print (a - b) / 10}')" "$rss" "$fds" "$threads"
    last_records=$n
    if [ "$t" -eq 60 ]; then base_rss=$rss base_fds=$fds base_threads=$threads; fi
    [ "$rss" -gt "$max_rss" ] && max_rss=$rss
done
kill -TERM "$pid"
wait "$pid" || { echo "the daemon did not stop in order"; status=1; }
if [ -n "$base_rss" ]; then
    growth=$((max_rss - base_rss))
    echo "rss_growth_mib $(awk -v g="$growth" 'BEGIN {printf "%.2f", g / 1024}') MiB (after the first minute)"
    echo "fds $base_fds -> $fds, threads $base_threads -> $threads"
    [ "$growth" -lt 1024 ] || { echo "resident memory grew by $growth KiB"; status=1; }
    [ "$fds" -le "$base_fds" ] || { echo "descriptors grew"; status=1; }
    [ "$threads" -le "$base_threads" ] || { echo "threads grew"; status=1; }
fi
exit $status
