#!/usr/bin/env bash
# Runs the whole system on simulated hardware in a temp data root:
# an ATP spectrometer and a GPS receiver on pseudo-terminals, a fake gpio.
# Usage: ./run-demo.sh [seconds]   (default 30)
set -euo pipefail
cd "$(dirname "$0")"
export FSDAQ_SET_CLOCK=0 # the demo never touches this machine's clock
seconds="${1:-30}"
build_dir="${BUILD_DIR:-build}"

if [ ! -x "$build_dir/main/fsdaq" ]; then
    cmake -S . -B "$build_dir" -DFSDAQ_BUILD_TESTS=OFF -DFSDAQ_BUILD_BENCH=OFF >/dev/null
    cmake --build "$build_dir" -j"$(nproc)" >/dev/null
fi
root="$(mktemp -d /tmp/fsdaq-demo.XXXXXX)"
mkdir -p "$root/Setting" "$root/Data" "$root/bin"
printf '#!/bin/sh\necho "gpio $*" | tee -a %s/gpio.log\n' "$root" > "$root/bin/gpio"
chmod +x "$root/bin/gpio"
cat > "$root/Setting/DeviceSettings.ini" <<INI
[FS]
Model=WEMBA
Port=$root/atp
UID=ATP00001
AEMax=0.8
AEMin=0.5
Depth=65535
MinSI=500
[GPS]
Port=$root/gps
Baud=9600
INI

echo "fsdaq demo: measuring a dark-current table first (covered input, simulated)"
"$build_dir/tools/fsdaq-atp-sim" --link "$root/atp-dark" --scene dark --no-integrate \
    > /dev/null 2>&1 &
dark=$!
sleep 0.5
FSDAQ_ROOT="$root" "$build_dir/tools/fsdaq-dctable" --model WEMBA --port "$root/atp-dark" \
    2> /dev/null | tail -n 1
kill $dark

"$build_dir/tools/fsdaq-atp-sim" --link "$root/atp" > "$root/atp-sim.log" 2>&1 &
atp=$!
"$build_dir/tools/fsdaq-gps-sim" --link "$root/gps" > "$root/gps-sim.log" 2>&1 &
gps=$!
trap 'kill $atp $gps 2>/dev/null || true' EXIT
sleep 0.5

echo "fsdaq demo: data root $root, running for $seconds s"
set +e
FSDAQ_ROOT="$root" PATH="$root/bin:$PATH" timeout "$seconds" "$build_dir/main/fsdaq" \
    2> "$root/fsdaq.log"
set -e
echo "--- diagnostics (first lines of $root/fsdaq.log) ---"
grep -v '^"' "$root/fsdaq.log" | grep -v '^[0-9]* $' | grep -v '^$' | head -25
echo "--- data ---"
find "$root/Data" -type f -printf '%P  %s bytes\n' | sort
for f in "$root"/Data/*/*.dat; do
    [ -e "$f" ] && echo "$(basename "$f"): $(( $(stat -c %s "$f") / 16400 )) records of 16400 bytes"
done
