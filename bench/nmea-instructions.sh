#!/usr/bin/env bash
# Instructions per byte of the NMEA parser, counted by callgrind (stable on a
# busy machine): the difference between a long and an empty stream.
set -euo pipefail
bin="${1:-build/bench/nmea_callgrind}"
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect=nmea_process \
        "$bin" "$1" 2>&1 | awk '/Collected/ {print $4}'
}
bytes=$("$bin" 20000 | awk '{print $1}')
long=$(count 20000)
empty=$(count 0)
echo "bytes: $bytes"
echo "instructions: $((long - empty))"
awk -v i="$((long - empty))" -v b="$bytes" 'BEGIN {printf "instructions per byte: %.1f\n", i / b}'
