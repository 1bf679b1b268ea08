#!/usr/bin/env bash
# Instructions one rewrite of the status file costs, counted by callgrind
# (stable on a busy machine): the difference between 101 writes and 1.
set -euo pipefail
export FSDAQ_SET_CLOCK=0
bin="${1:-build/bench/status_callgrind}"
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        --toggle-collect='Run::RunBook::WriteStatus()' "$bin" "$1" 2>&1 |
        awk '/Collected/ {print $4}'
}
many=$(count 101)
one=$(count 1)
echo "instructions per status write: $(((many - one) / 100))"
