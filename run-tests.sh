#!/usr/bin/env bash
# Installs what the build needs (Debian 12), builds fsdaq and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

# No test, tool or script here may change the system clock.
export FSDAQ_SET_CLOCK=0

# tzdata: the GPS tests run the board in other time zones.
# python3-numpy, python3-matplotlib: the Python reader and plot; systemd: systemd-analyze
# checks the service unit. rsync, openssh-server and -client: shipping to an archive
# (the test runs its own sshd); python3-xarray, -dask, -distributed, -netcdf4, -zarr and
# netcdf-bin: reading and exporting the archive. jq: fsdaq-ship reads and writes its
# JSON with it; faketime: a daemon whose clock alone is days back (the shipping test);
# python3-hypothesis: archives generated for the reader's test; chromium: the fleet's
# page loaded headless; zstd: day files shipped compressed; librapidcheck-dev:
# properties of the clock's burst timing and of the status over generated inputs;
# rapidjson-dev: the status file written a value at a time; libudunits2-0: units read as
# CF readers read them (calibration files, the export's checker); scdoc: the manual pages;
# lintian: the packages checked as Debian checks them.
packages=(cmake g++ make qtbase5-dev libqt5serialport5-dev libbenchmark-dev tzdata
    python3-numpy python3-matplotlib systemd rsync openssh-server openssh-client
    python3-xarray python3-dask python3-distributed python3-netcdf4 python3-zarr netcdf-bin
    jq faketime python3-hypothesis chromium zstd librapidcheck-dev rapidjson-dev libudunits2-0 scdoc lintian
    man-db)
source tools/lib.sh
install_missing "${packages[@]}"

# --asan: the unit and fault tests under address and undefined-behaviour
# sanitizers; --tsan: the threaded tests under the thread sanitizer (reports
# inside Debian's Qt, which is not built for it, are suppressed in tsan.supp).
sanitize=""
case "${1:-}" in
--asan) sanitize=address; shift ;;
--tsan) sanitize=thread; shift ;;
esac

build_dir="${BUILD_DIR:-build}"
extra=()
if [ -n "$sanitize" ]; then
    build_dir="${BUILD_DIR:-build-$sanitize}"
    extra=(-DFSDAQ_SANITIZE="$sanitize" -DFSDAQ_BUILD_BENCH=OFF)
    # The daemon's worker thread and its devices live until the process ends
    # by design: leak reports would only list them.
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export TSAN_OPTIONS="suppressions=$PWD/tsan.supp:halt_on_error=1"
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFSDAQ_BUILD_TESTS=ON "${extra[@]}"
cmake --build "$build_dir" -j"$(nproc)"
cd "$build_dir"
if [ "$sanitize" = thread ]; then
    # The tests whose code runs in more than one thread.
    set -- -R 'test_(engine|daemon|logger|platform|gps_controller|dctable|run_record)' "$@"
fi
# Two tests a core: most of their time is spent waiting for simulated
# receivers' seconds and devices' exposures, not computing.
ctest --output-on-failure -j"$((2 * $(nproc)))" "$@"
