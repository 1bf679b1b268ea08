#!/usr/bin/env bash
# The board is arm64: cross-builds the daemon, tools and tests with Debian's
# cross toolchain and multiarch Qt, runs the arm64 tests under qemu-user-static,
# runs the arm64 daemon end to end against the native simulators, and builds
# the arm64 package. Installs what it needs (Debian 12).
# Usage: ./run-arm64-check.sh [--build-only | ctest arguments] (default: -LE faults)
set -euo pipefail
cd "$(dirname "$0")"
export FSDAQ_SET_CLOCK=0 # nothing here may change this machine's clock

source tools/lib.sh
add_foreign_arch arm64
install_missing crossbuild-essential-arm64 qemu-user-static qtbase5-dev:arm64 \
    libqt5serialport5-dev:arm64 libnova-dev:arm64 qtbase5-dev qtbase5-dev-tools cmake make g++ tzdata \
    rapidjson-dev

arm_dir="${ARM64_BUILD_DIR:-build-arm64}"
native_dir="${BUILD_DIR:-build}"
start=$SECONDS
cmake -S . -B "$arm_dir" -DCMAKE_TOOLCHAIN_FILE=packaging/aarch64-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFSDAQ_BUILD_BENCH=OFF -DFSDAQ_BUILD_TESTS=ON
cmake --build "$arm_dir" -j"$(nproc)"
grep -q AArch64 <<<"$(readelf -h "$arm_dir/main/fsdaq")" || { echo "not an arm64 build" >&2; exit 1; }
echo "== arm64 build: $((SECONDS - start)) s"
[ "${1:-}" != --build-only ] || exit 0

# The arm64 daemon end to end, its devices simulated by native programs.
if [ ! -x "$native_dir/tools/fsdaq-atp-sim" ]; then
    cmake -S . -B "$native_dir" -DFSDAQ_BUILD_TESTS=OFF -DFSDAQ_BUILD_BENCH=OFF >/dev/null
    cmake --build "$native_dir" -j"$(nproc)" --target fsdaq-atp-sim fsdaq-gps-sim >/dev/null
fi
root="$(mktemp -d /tmp/fsdaq-arm64.XXXXXX)"
make_sim_root "$root" WEMBA ATP00001 100
"$native_dir/tools/fsdaq-atp-sim" --link "$root/atp" >/dev/null 2>&1 &
atp=$!
"$native_dir/tools/fsdaq-gps-sim" --link "$root/gps" --baud 9600 >/dev/null 2>&1 &
gps=$!
# The simulators and the temporary root go when the script ends, however it ends.
trap 'kill $atp $gps 2>/dev/null || true; rm -rf "$root"' EXIT
sleep 0.5
FSDAQ_ROOT="$root" PATH="$root/bin:$PATH" qemu-aarch64-static -L / "$arm_dir/main/fsdaq" \
    >"$root/fsdaq.out" 2>"$root/fsdaq.log" &
daemon=$!
sleep 40
kill -TERM $daemon
set +e
wait $daemon
status=$?
set -e
dat="$(find "$root/Data" -name '*.dat' -print -quit)"
records=0
[ -n "$dat" ] && records=$(($(stat -c %s "$dat") / 16400))
echo "== arm64 daemon: $records records in 40 s, exit status $status after SIGTERM"
qemu-aarch64-static -L / "$arm_dir/tools/fsdaq-dump" "$dat" --check
if [ "$status" -ne 0 ] || [ "$records" -lt 20 ]; then
    echo "arm64 end-to-end run failed; the daemon's last lines:" >&2
    tail -n 30 "$root/fsdaq.log" >&2
    exit 1
fi
kill $atp $gps 2>/dev/null || true
rm -rf "$root"

# The arm64 tests, each under the emulator (ctest adds it). The fault table
# runs where it finds most, under the sanitizers: what the board's architecture
# can change (byte order, char signedness, alignment) the unit tests and the
# daemon's run above meet, and `./run-arm64-check.sh -L faults` runs it here too.
# In a PID namespace of their own: should a QProcess under qemu ever get
# pid -1 again, its kill(-1) ends only the tests, not the machine.
# (Where namespaces are not allowed, the preloaded fix alone guards.)
isolate=(unshare --pid --fork --mount-proc)
"${isolate[@]}" true 2>/dev/null || isolate=()
[ $# -gt 0 ] || set -- -LE faults
# Two tests a core, as in ./run-tests.sh: the longest wait for receivers' seconds.
(cd "$arm_dir" && "${isolate[@]}" ctest --output-on-failure -j"$((2 * $(nproc)))" "$@")
(cd "$arm_dir" && cpack -G DEB >/dev/null && ls -1 fsdaq_*_arm64.deb)
echo "== arm64 check: $((SECONDS - start)) s"
