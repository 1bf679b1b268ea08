#!/usr/bin/env bash
# Installs what the build needs (Debian 12), builds fsdaq and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

# No test, tool or script here may change the system clock.
export FSDAQ_SET_CLOCK=0

# tzdata: the GPS tests run the board in other time zones.
packages=(cmake g++ make qtbase5-dev libqt5serialport5-dev libbenchmark-dev tzdata)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi

build_dir="${BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFSDAQ_BUILD_TESTS=ON
cmake --build "$build_dir" -j"$(nproc)"
cd "$build_dir"
ctest --output-on-failure -j"$(nproc)" "$@"
