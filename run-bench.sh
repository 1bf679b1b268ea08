#!/usr/bin/env bash
# Runs every benchmark and prints one "name value unit" line per figure; the
# table is also written to bench/results.txt (committed, so runs compare over
# time). Takes about 40 minutes; run it on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")"
export FSDAQ_SET_CLOCK=0
build="${BUILD_DIR:-build}"
[ -x "$build/bench/fsdaq_bench" ] || ./run-tests.sh -R replay_nmea >/dev/null
command -v valgrind >/dev/null || { sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo;
    $sudo_cmd apt-get install -y -qq valgrind >/dev/null; }

out="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$out"' EXIT
results=()
figure() { results+=("$1 $2 $3"); printf '%s %s %s\n' "$1" "$2" "$3"; }

# Parser instructions per byte, under callgrind (stable on a busy machine).
figure nmea_instr_per_byte "$(bench/nmea-instructions.sh "$build/bench/nmea_callgrind" |
    awk '/per byte/ {print $4}')" instr/byte

# Google Benchmark figures: the median of five repetitions where it is cheap.
"$build/bench/fsdaq_bench" --benchmark_filter='CapturePass|BrightestMeanSpectrum|WriteRecord' \
    --benchmark_repetitions=5 --benchmark_format=json >"$out/fast.json" 2>/dev/null
"$build/bench/fsdaq_bench" --benchmark_filter='AtpPaced115200|Pacing100ms|PacingEngine' \
    --benchmark_format=json >"$out/slow.json" 2>/dev/null
json() { # file, benchmark name (prefix), field
    /usr/bin/python3 - "$@" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
for b in data["benchmarks"]:
    if b["name"].startswith(sys.argv[2]):
        print("%.4g" % b[sys.argv[3]])
        break
PY
}
figure pass_us "$(json "$out/fast.json" BM_CapturePass/2048_median real_time)" us
figure pass_4096_us "$(json "$out/fast.json" BM_CapturePass/4096_median real_time)" us
figure level_us "$(json "$out/fast.json" BM_BrightestMeanSpectrum/2048_median real_time)" us
figure record_write_us "$(json "$out/fast.json" BM_WriteRecord_median real_time)" us
figure pacing_p50_ms "$(json "$out/slow.json" BM_PacingEngine median_abs_err_ms)" ms
figure pacing_p99_ms "$(json "$out/slow.json" BM_PacingEngine p99_abs_err_ms)" ms
figure records_period_p50_ms "$(json "$out/slow.json" BM_Pacing100ms median_abs_err_ms)" ms
figure records_period_p99_ms "$(json "$out/slow.json" BM_Pacing100ms p99_abs_err_ms)" ms
figure shot4096_wire_ratio "$(json "$out/slow.json" BM_AtpPaced115200 worst_ratio)" x

# The clock set and checks against receivers that do not share the
# controller's assumptions (paced and USB bursts, RMC first and last, 120 ms
# latency, 5 and 10 Hz), 20 starts or checks per kind, on a quiet machine and
# with both cores busy. The kinds run side by side: each mostly waits.
for load in quiet busy; do
    flag=()
    [ "$load" = busy ] && flag=(--busy)
    for kinds in paced-rmc-last paced-rmc-first usb-rmc-last usb-rmc-first \
        paced-5hz,paced-10hz,usb-5hz,usb-10hz; do
        "$build/bench/clock_precision" --runs 20 "${flag[@]}" --kinds "$kinds" >"$out/clock-$load-$kinds.txt" &
    done
    wait
done
cat "$out"/clock-quiet-*.txt "$out"/clock-busy-*.txt | grep -v '^time_to_clock_s' >"$out/clock.txt"
grep -h '^time_to_clock_s_paced-rmc-last' "$out"/clock-quiet-*.txt | sed 's/_paced-rmc-last//' >>"$out/clock.txt"
while read -r name value unit; do figure "$name" "$value" "$unit"; done <"$out/clock.txt"

# The daemon itself: start-up to the first record (unpaced simulator, GPS at
# 9600 baud), then resident memory over a minute at MinSI 0.
root="$out/root"
mkdir -p "$root/Setting" "$root/Data" "$root/bin"
printf '#!/bin/sh\n' >"$root/bin/gpio" && chmod +x "$root/bin/gpio"
printf '[FS]\nModel=WEMBA\nPort=%s\nUID=ATP00001\nAEMax=0.8\nAEMin=0.5\nDepth=65535\nMinSI=0\n[GPS]\nPort=%s\nBaud=9600\n' \
    "$root/atp" "$root/gps" >"$root/Setting/DeviceSettings.ini"
"$build/tools/fsdaq-atp-sim" --link "$root/atp" --seed 3 >/dev/null &
"$build/tools/fsdaq-gps-sim" --link "$root/gps" --baud 9600 >/dev/null &
sleep 1
start=$(date +%s.%N)
FSDAQ_ROOT="$root" PATH="$root/bin:$PATH" QT_LOGGING_RULES='fsdaq.pass.debug=false' \
    "$build/main/fsdaq" >/dev/null 2>"$out/daemon.log" &
pid=$!
records() { find "$root/Data" -name '*.dat' -printf '%s\n' | awk '{n += int($1 / 16400)} END {print n + 0}'; }
while [ "$(records)" -eq 0 ]; do sleep 0.05; done
figure startup_to_first_record_s "$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f", e - s}')" s
sleep 5
rss0=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
sleep 60
rss1=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
figure rss_growth_mib "$(awk -v a="$rss0" -v b="$rss1" 'BEGIN {printf "%.2f", (b - a) / 1024}')" MiB
kill -TERM "$pid"
wait "$pid" || true

# CPU and wake-ups on the line a board has (bench/daemon-load.sh): the ATP
# simulator paced at 115200 baud and the USB library, with a dark table; the
# GPS wait with a receiver that talks without a fix; flash syncs by file over
# ten minutes under strace (side by side with the others: it counts, it does
# not time).
bench/daemon-load.sh syncs 600 >"$out/syncs.txt" &
syncs=$!
for kind in atp-2048 atp-4096 usb capture-1000 idle-gps late-300ms; do
    bench/daemon-load.sh "$kind" 60 >"$out/load-$kind.txt"
done
wait "$syncs"
cat "$out"/load-*.txt "$out/syncs.txt" | grep -v '^records_per_s' >"$out/load.txt"
while read -r name value unit; do figure "$name" "$value" "$unit"; done <"$out/load.txt"

# Shipping noisy spectra as they are and packed (bench/ship-bench.sh), a day of
# realistic spectra shipped hourly and at once beside xz -9 and the noise bound
# (bench/pack_bench.py), and reading the archive (bench/archive_scan.py: the first open
# of archives the campaign indexed as they arrived, and opens of generated ones, at three
# sizes extrapolated to 100 boards x 365 days; the open after a day's ship; `fsdaq-fleet
# daily` against a plain numpy loop over 10 boards x 1 day).
bench/ship-bench.sh >"$out/ship.txt"
/usr/bin/python3 bench/pack_bench.py "$out/pack" --build "$build" >"$out/pack.txt"
/usr/bin/python3 bench/archive_scan.py "$out/archive" --build "$build" >"$out/scan.txt"
while read -r name value unit; do figure "$name" "$value" "$unit"; done < <(cat "$out/ship.txt" "$out/pack.txt" "$out/scan.txt")

{
    echo "# run-bench.sh on $(uname -m), $(date -u +%Y-%m-%dT%H:%MZ), $(git rev-parse --short HEAD)"
    printf '%s\n' "${results[@]}"
} >bench/results.txt
