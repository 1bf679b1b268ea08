#!/usr/bin/env bash
# What shipping costs on the link: rsync's own count of bytes on the wire
# (compressed, protocol included; SSH's framing, a few percent, not counted)
# for a run of the daemon against the ATP simulator, sent to a local archive
# through a remote-shell shim instead of ssh. Prints:
#   ship_wire_bytes_per_record  bytes on the wire per new record (of 16400)
#   ship_wire_ratio             that over 16400
#   ship_resend_bytes           a run with nothing new (the daemon stopped)
set -euo pipefail
cd "$(dirname "$0")/.."
export FSDAQ_SET_CLOCK=0
build="${BUILD_DIR:-build}"
t="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$t"' EXIT
source tools/lib.sh
root="$t/board"
make_sim_root "$root" WEMBA ATP00001 100
"$build/tools/fsdaq-atp-sim" --link "$root/atp" --seed 4 >/dev/null &
"$build/tools/fsdaq-gps-sim" --link "$root/gps" --rate 4 >/dev/null &
sleep 1
FSDAQ_ROOT="$root" PATH="$root/bin:$PATH" QT_LOGGING_RULES='fsdaq.pass.debug=false' \
    "$build/main/fsdaq" >/dev/null 2>"$t/daemon.log" &
daemon=$!
# The remote shell: "HOST COMMAND..." run here.
printf '#!/bin/sh\nshift\nexec "$@"\n' >"$t/rsh" && chmod +x "$t/rsh"
export RSYNC_RSH="$t/rsh"
records() { find "$root/Data" -name '*.dat' -printf '%s\n' | awk '{n += int($1 / 16400)} END {print n + 0}'; }
while [ "$(records)" -lt 50 ]; do sleep 0.5; done
ship() { tools/ship/fsdaq-ship --root "$root" --to "localhost:$t/archive" --board b; }
wire() { sed -n 's/.*data, \([0-9]*\) bytes on the wire.*/\1/p'; }
ship >/dev/null # the start: wavelengths, dark table, sidecar
r0=$(records)
sleep 30
r1=$(records)
w=$(ship | wire)
kill -TERM "$daemon"
wait "$daemon" || true
ship >/dev/null # the stop: the last records and the rewritten sidecar
again=$(ship | wire)
awk -v w="$w" -v r="$((r1 - r0))" 'BEGIN {
    printf "ship_wire_bytes_per_record %.0f bytes\n", w / r
    printf "ship_wire_ratio %.3f x\n", w / r / 16400 }'
echo "ship_resend_bytes $again bytes"
