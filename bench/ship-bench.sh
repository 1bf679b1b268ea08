#!/usr/bin/env bash
# What shipping costs on the link: rsync's own count of bytes on the wire
# (compressed, protocol included; SSH's framing, a few percent, not counted)
# for a run of the daemon against the ATP simulator with a detector's noise
# (shot noise at 1 electron a count, 8 counts of read noise, the dark
# offset; light dimming to 10 % and back every 30 s, so that auto exposure
# moves), sent to a local archive through a remote-shell shim instead of
# ssh: 30 s of records as they are (--no-pack: rsync's zstd), then 30 s in containers
# (the default). Every record then restored at the archive must equal the
# board's. Prints:
#   ship_wire_bytes_per_record      bytes on the wire per new record (of 16400), packed
#   ship_wire_ratio                 that over 16400
#   ship_wire_bytes_per_record_raw  the same records as they are
#   ship_resend_bytes               a run with nothing new (the daemon stopped)
set -euo pipefail
cd "$(dirname "$0")/.."
export FSDAQ_SET_CLOCK=0
build="${BUILD_DIR:-build}"
t="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$t"' EXIT
source tools/lib.sh
root="$t/board"
make_sim_root "$root" WEMBA ATP00001 100
"$build/tools/fsdaq-atp-sim" --link "$root/atp" --seed 4 --gain 1 --read-noise 8 --clouds 30 >/dev/null &
"$build/tools/fsdaq-gps-sim" --link "$root/gps" --rate 4 >/dev/null &
sleep 1
FSDAQ_ROOT="$root" PATH="$root/bin:$PATH" QT_LOGGING_RULES='fsdaq.pass.debug=false' \
    "$build/main/fsdaq" >/dev/null 2>"$t/daemon.log" &
daemon=$!
# The remote shell: "HOST COMMAND..." run here.
printf '#!/bin/sh\nshift\nexec "$@"\n' >"$t/rsh" && chmod +x "$t/rsh"
export RSYNC_RSH="$t/rsh" PATH="$PWD/$build/tools:$PATH"
records() { find "$root/Data" -name '*.dat' -printf '%s\n' | awk '{n += int($1 / 16400)} END {print n + 0}'; }
while [ "$(records)" -lt 50 ]; do sleep 0.5; done
ship() { tools/ship/fsdaq-ship --root "$root" --to "localhost:$t/archive" --board b "$@"; }
wire() { sed -n 's/.*data, \([0-9]*\) bytes on the wire.*/\1/p'; }
# per_record ARGS...: ships, 30 s of records, ships again: bytes a new record.
per_record() {
    ship "$@" >/dev/null # the start: wavelengths, dark table, sidecar, what was there
    local r0 r1 w
    r0=$(records)
    sleep 30
    r1=$(records)
    w=$(ship "$@" | wire)
    awk -v w="$w" -v r="$((r1 - r0))" 'BEGIN {printf "%.0f", w / r}'
}
raw=$(per_record --no-pack)
packed=$(per_record) # packed: the default
kill -TERM "$daemon"
wait "$daemon" || true
ship >/dev/null # the stop: the last records and the rewritten sidecar
again=$(ship | wire)
# Restored at the archive, every whole record the board's.
/usr/bin/python3 - "$t/archive/b" "$root/Data" <<'PY'
import os, sys
sys.path.insert(0, "tools/python")
import fsdaq_pack
archive, board = sys.argv[1:]
fsdaq_pack.restore_board(archive)
for day in sorted(os.listdir(board)):
    if not os.path.isdir(os.path.join(board, day)):
        continue
    for name in sorted(os.listdir(os.path.join(board, day))):
        if name.endswith(".dat"):
            mine = open(os.path.join(board, day, name), "rb").read()
            theirs = open(os.path.join(archive, day, name), "rb").read()
            if theirs != mine[: len(mine) // 16400 * 16400]:
                sys.exit(f"{day}/{name}: restored records differ from the board's")
PY
echo "ship_wire_bytes_per_record $packed bytes"
awk -v w="$packed" 'BEGIN {printf "ship_wire_ratio %.3f x\n", w / 16400}'
echo "ship_wire_bytes_per_record_raw $raw bytes"
echo "ship_resend_bytes $again bytes"
