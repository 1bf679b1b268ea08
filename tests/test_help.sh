#!/usr/bin/env bash
# Every program and script a person runs answers --help with its usage and
# exit status 0, and a wrong argument with the usage and a non-zero status.
# Usage: test_help.sh BUILD_DIR [EMULATOR...]
set -euo pipefail
build_dir="$1"
shift
run=("$@") # the emulator of a cross build, or nothing
cd "$(dirname "$0")/.."
export FSDAQ_SET_CLOCK=0
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
check() { # name, expected status, text the output must hold, command...
    local name="$1" want="$2" text="$3"
    shift 3
    local out status=0
    out="$("$@" 2>&1)" || status=$?
    [ "$status" = "$want" ] || fail "$name: exit status $status, not $want: $out"
    grep -qF -- "$text" <<<"$out" || fail "$name: no '$text' in: $out"
}
for tool in fsdaq fsdaq-status fsdaq-dump fsdaq-probe fsdaq-dctable fsdaq-pack fsdaq-atp-sim fsdaq-gps-sim; do
    bin="$build_dir/main/$tool"
    [ -x "$bin" ] || bin="$build_dir/tools/$tool"
    check "$tool --help" 0 "usage: $tool" "${run[@]}" "$bin" --help
done
check "fsdaq -h" 0 "usage: fsdaq [-h | --help" "${run[@]}" "$build_dir/main/fsdaq" -h
check "fsdaq with a stray argument" 2 "usage: fsdaq" "${run[@]}" "$build_dir/main/fsdaq" start
check "fsdaq-status with a stray argument" 2 "usage: fsdaq-status" \
    "${run[@]}" "$build_dir/tools/fsdaq-status" --bogus
check "fsdaq-ship --help" 0 "usage: fsdaq-ship" bash tools/ship/fsdaq-ship --help
check "fsdaq-ship with a stray argument" 2 "usage: fsdaq-ship" bash tools/ship/fsdaq-ship --bogus
check "fsdaq-ship with a path for a board" 2 "board name '../x'" \
    bash tools/ship/fsdaq-ship --root "$build_dir" --to a@b:/c --board ../x
if /usr/bin/python3 -c "import numpy" 2>/dev/null; then
    check "fsdaq-fleet --help" 0 "usage: fsdaq-fleet" /usr/bin/python3 tools/python/fsdaq-fleet --help
    check "fsdaq-fleet with a stray argument" 2 "usage: fsdaq-fleet" \
        /usr/bin/python3 tools/python/fsdaq-fleet bogus
fi
check "run-demo.sh --help" 0 "Usage: ./run-demo.sh [--usb] [SECONDS]" bash run-demo.sh --help
check "run-demo.sh with a bad duration" 2 "SECONDS must be a whole number" bash run-demo.sh soon
echo "help: every program and script answers --help and refuses a stray argument"
