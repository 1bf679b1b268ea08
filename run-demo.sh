#!/usr/bin/env bash
# Runs the whole system on simulated hardware: a spectrometer (ATP on a
# pseudo-terminal, or --usb: a FLAME through the simulated vendor library)
# and a GPS receiver on a pseudo-terminal, with a fake gpio command.
# Usage: ./run-demo.sh [--usb] [SECONDS]   (default 30)
# The run stays in ./demo-data/ afterwards (cleared at the next demo).
set -euo pipefail
cd "$(dirname "$0")"
export FSDAQ_SET_CLOCK=0 # the demo never touches this machine's clock
usage() {
    sed -n '2,6s/^# \{0,1\}//p' "$0"
}
usb=0
case "${1:-}" in
-h | --help)
    usage
    exit 0
    ;;
--usb)
    usb=1
    shift
    ;;
esac
seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 5 ]; then
    echo "run-demo.sh: SECONDS must be a whole number of at least 5, not '$seconds'" >&2
    usage >&2
    exit 2
fi
build_dir="${BUILD_DIR:-build}"
bin="$build_dir/tools"

# What the demo needs on a fresh Debian 12, as run-tests.sh installs it.
source tools/lib.sh
install_missing cmake g++ make qtbase5-dev libqt5serialport5-dev rapidjson-dev python3-numpy \
    python3-matplotlib
if [ ! -x "$build_dir/main/fsdaq" ] || [ ! -x "$bin/fsdaq-dump" ]; then
    echo "== building fsdaq (first run only, a few minutes)..."
    cmake -S . -B "$build_dir" -DFSDAQ_BUILD_TESTS=OFF -DFSDAQ_BUILD_BENCH=OFF >/dev/null
    # One line per target built: progress without the compiler's chatter.
    cmake --build "$build_dir" -j"$(nproc)" | grep --line-buffered -E '^\[ *[0-9]+%\] Built target' || true
    [ -x "$build_dir/main/fsdaq" ] || { echo "run-demo.sh: the build failed" >&2; exit 1; }
fi
root="$PWD/demo-data"
rm -rf "$root"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT

if [ $usb -eq 1 ]; then
    model=FLAME uid=FLM00001
    device="$uid:FLAME:2048:1000:cooler"
else
    model=WEMBA uid=ATP00001
fi
make_sim_root "$root" "$model" "$uid" 500

echo "== fsdaq demo ($model): measuring a dark-current table first (covered input, simulated)"
if [ $usb -eq 1 ]; then
    USBSPEC_SIM="$device:scene=dark:wait=0" FSDAQ_ROOT="$root" "$bin/fsdaq-dctable" --yes \
        --model FLAME --uid "$uid" 2>/dev/null | tail -n 1
else
    # 28 rows are 71 s of exposure: the simulator answers at once, and the tool is told so.
    "$bin/fsdaq-atp-sim" --link "$root/atp-dark" --scene dark --no-integrate >/dev/null 2>&1 &
    dark=$!
    sleep 0.5
    FSDAQ_ATP_ANSWERS_AT_ONCE=1 FSDAQ_ROOT="$root" "$bin/fsdaq-dctable" --yes --model WEMBA \
        --port "$root/atp-dark" \
        2>/dev/null | tail -n 1
    kill $dark
    "$bin/fsdaq-atp-sim" --link "$root/atp" >"$root/atp-sim.log" 2>&1 &
    pids+=($!)
fi
# A receiver paces its bytes at the line's baud rate, as real ones do.
"$bin/fsdaq-gps-sim" --link "$root/gps" --baud 9600 >"$root/gps-sim.log" 2>&1 &
pids+=($!)
sleep 0.5

echo "== running for $seconds s; data root $root, daemon log $root/fsdaq.log"
USBSPEC_SIM="${device:-}" FSDAQ_ROOT="$root" PATH="$root/bin:$PATH" \
    "$build_dir/main/fsdaq" >"$root/fsdaq.out" 2>"$root/fsdaq.log" &
daemon=$!
pids+=($daemon)
for ((t = 1; t <= seconds; t++)); do
    sleep 1
    kill -0 $daemon 2>/dev/null || break
    printf '\r[%3d s] %-100s' "$t" "$(FSDAQ_ROOT="$root" "$bin/fsdaq-status" --line 2>&1 || true)"
done
echo
kill -TERM $daemon 2>/dev/null || true
set +e
wait $daemon
status=$?
set -e
if [ $status -eq 0 ]; then
    echo "== orderly stop: exit status 0; $(grep -o 'Stopped:.*' "$root/fsdaq.log" | tail -n 1)"
else
    echo "== the daemon ended with exit status $status: see $root/fsdaq.log" >&2
fi

dat="$(find "$root/Data" -name '*.dat' | sort | tail -n 1)"
if [ -z "$dat" ]; then
    echo "== no data file was written: see $root/fsdaq.log" >&2
    exit 1
fi
echo "== fsdaq-dump $dat"
"$bin/fsdaq-dump" "$dat"
"$bin/fsdaq-dump" "$dat" --check | tail -n 1
echo "== the run's sidecar: ${dat%.dat}.json (every setting, the device, its wavelengths, the clock)"
grep -E '"(model|serial_number|pixels|outcome|why|records_written|records_lost|first_record_utc|last_record_utc)"' \
    "${dat%.dat}.json" | sed 's/^ */    /'
if /usr/bin/python3 -c 'import numpy, matplotlib' 2>/dev/null; then
    echo "== plot: $(/usr/bin/python3 tools/python/fsdaq-plot "$dat")"
else
    echo "== no plot: fsdaq-plot needs Debian's python3-numpy and python3-matplotlib"
fi
exit $status
