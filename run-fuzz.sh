#!/usr/bin/env bash
# Runs every libFuzzer target (address + undefined-behaviour sanitizers) for
# SECONDS each (default 60), starting from its seed corpus in fuzz/corpus/,
# and prints one line per target: runs and coverage. A crash stops the run;
# its input is left in fuzz/crashes/ to be fixed and then kept in the corpus.
set -euo pipefail
cd "$(dirname "$0")"
export FSDAQ_SET_CLOCK=0
seconds="${1:-60}"

packages=(clang libclang-rt-14-dev cmake make qtbase5-dev libqt5serialport5-dev rapidjson-dev)
source tools/lib.sh
install_missing "${packages[@]}"

build_dir="${BUILD_DIR:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFSDAQ_FUZZ=ON -DFSDAQ_BUILD_TESTS=OFF -DFSDAQ_BUILD_BENCH=OFF >/dev/null
targets=(nmea atp_reply dctable settings ringbuf datfile)
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

mkdir -p fuzz/crashes
export ASAN_OPTIONS="detect_leaks=0"
status=0
for t in "${targets[@]}"; do
    work="$(mktemp -d)"
    log="$work/log"
    if QT_LOGGING_RULES='*.debug=false;*.warning=false' "$build_dir/fuzz/fuzz_$t" \
        -max_total_time="$seconds" -artifact_prefix=fuzz/crashes/"$t"- -print_final_stats=1 \
        "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
        result=ok
    else
        result=CRASH
        status=1
    fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
    printf '%-10s %s runs=%s cov=%s\n' "$t" "$result" "$runs" "$cov"
    [ "$result" = ok ] || tail -30 "$log"
    rm -rf "$work"
done
exit $status
