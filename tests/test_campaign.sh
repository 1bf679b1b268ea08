#!/usr/bin/env bash
# Three boards ship to one archive over a real sshd on 127.0.0.1, each with
# its own key that rrsync keeps in its own folder (as the README sets up an
# archive), all at once, through the faults of a field link: a transfer
# killed half-way, sshd stopped during a run and started again, daemons
# appending while shipping, a torn tail cut on a board after it was shipped.
# One board's key cannot write another's folder. Then the archive must hold
# every board's files byte for byte, nothing more; a second run sends
# nothing; the reader never yields a record the board does not hold;
# fsdaq-fleet names the board whose daemon stopped; fsdaq-status on a board
# shows its last ship and warns of a refused key; the daily medians agree
# between threads and a two-worker cluster. Nothing is read from the host's
# own ssh or shipping settings; a failing step prints the ship's own words.
# Usage: test_campaign.sh BUILD_DIR [EMULATOR...]
set -euo pipefail
build="$1"
shift
if [ $# -gt 0 ]; then
    echo "SKIP: shipping and the archive are scripts of the host; not run under an emulator"
    exit 77
fi
cd "$(dirname "$0")/.."
src="$PWD"
export FSDAQ_SET_CLOCK=0
source tools/lib.sh
for need in /usr/sbin/sshd rsync rrsync ssh-keygen jq; do
    command -v "$need" >/dev/null || { echo "SKIP: $need not installed"; exit 77; }
done
/usr/bin/python3 -c "import xarray, dask, distributed, netCDF4" 2>/dev/null ||
    { echo "SKIP: python3-xarray, -dask, -distributed or -netcdf4 missing"; exit 77; }
# Nothing of the host's: no shipping settings, agent or rsync shell.
unset RSYNC_RSH SSH_AUTH_SOCK
export FSDAQ_SHIP_SETTINGS=/dev/null

t="$(mktemp -d)"
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    stop_sshd 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$t"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    if [ -r "$t/ssh/sshd.log" ]; then
        echo "-- the archive's sshd log, last lines:" >&2
        tail -n 15 "$t/ssh/sshd.log" >&2
    fi
    exit 1
}
step() { echo "== $* ($SECONDS s)"; }
source tests/archive_host.sh
archive_user_ready || { echo "SKIP: cannot make the archive login $archive_user (needs root)"; exit 77; }

# --- The archive host, one folder and one key per board; each board's
# settings file as the README writes it, with the data files shipped as they
# are (rsync's append mode: cut tails, resends, transfers killed half-way;
# containers, the default, are test_pack's and test_ship's).
archive_start
for b in 1 2 3; do
    archive_board "board$b"
    printf 'SHIP_TO=%s\nSHIP_BOARD=%s\nSHIP_SSH=%s\nSHIP_PACK=no\n' "$archive_user@127.0.0.1:/" "board$b" \
        "$(board_ssh "$t/ssh/board$b.key")" >"$t/board$b.settings"
done

# --- Three boards: daemons on simulators, each with a whole dark table.
for b in 1 2 3; do
    root="$t/board$b"
    make_sim_root "$root" WEMBA ATP00001 50
    make_dark_table "$root" 2048
    "$build/tools/fsdaq-atp-sim" --link "$root/atp" --seed "$b" >/dev/null 2>&1 &
    pids+=($!)
    "$build/tools/fsdaq-gps-sim" --link "$root/gps" --rate 4 >/dev/null 2>&1 &
    pids+=($!)
done
for b in 1 2 3; do
    for _ in $(seq 100); do [ -e "$t/board$b/atp" ] && [ -e "$t/board$b/gps" ] && break; sleep 0.1; done
done
declare -A daemon
for b in 1 2 3; do
    root="$t/board$b"
    FSDAQ_ROOT="$root" PATH="$root/bin:$PATH" QT_LOGGING_RULES='fsdaq.pass.debug=false' \
        "$build/main/fsdaq" >/dev/null 2>"$root/daemon.log" &
    daemon[$b]=$!
    pids+=($!)
done
records() { find "$1/Data" -name '*.dat' -printf '%s\n' | awk '{n += int($1 / 16400)} END {print n + 0}'; }
for b in 1 2 3; do
    for _ in $(seq 600); do [ "$(records "$t/board$b")" -ge 60 ] && break; sleep 0.1; done
    [ "$(records "$t/board$b")" -ge 60 ] || { tail "$t/board$b/daemon.log"; fail "board$b records nothing"; }
done

ship() { # board number, more arguments: with the board's settings file
    FSDAQ_SHIP_SETTINGS="$t/board$1.settings" "$src/tools/ship/fsdaq-ship" --root "$t/board$1" "${@:2}"
}
# ship_ok BOARD OUT-FILE ARGS...: a ship that must succeed; else its own words.
ship_ok() {
    local status=0
    ship "$1" "${@:3}" >"$2" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "fsdaq-ship board$1 ${*:3}: exit $status: $(cat "$2")"
}
# The archive's side of a connection cut on the board can outlive it for a
# moment, holding rrsync's lock on the board's folder: wait until it is free.
archive_idle() {
    for _ in $(seq 300); do
        flock -n "$archive/board$1" true && return 0
        sleep 0.1
    done
    fail "the archive still works in board$1's folder 30 s after its ship ended"
}

step "three boards ship at once while their daemons append"
declare -A job
for b in 1 2 3; do
    ship "$b" >"$t/ship$b.txt" 2>&1 &
    job[$b]=$!
done
why=""
for b in 1 2 3; do
    status=0
    wait "${job[$b]}" || status=$?
    if [ "$status" -ne 0 ] ||
        ! grep -q "fsdaq-ship: board$b -> .*files, .* bytes of data, .* bytes on the wire" "$t/ship$b.txt"; then
        why="$why
board$b: exit $status: $(cat "$t/ship$b.txt")"
    fi
done
[ -z "$why" ] || fail "a ship of the three at once failed:$why"
cat "$t/ship1.txt"

# The archive's data files are whole-record prefixes of the board's, or the
# board's with a partial record being appended: the reader sees only records
# the board holds.
check_reader() {
    /usr/bin/python3 "$src/tests/campaign_check.py" reader "$archive" "$t" || fail "reader: see above"
}
check_reader

step "board 1's key cannot write board 2's folder"
listing() { (cd "$archive/board2" && find . -printf '%p %s %T@\n' | sort); }
before2="$(listing)"
echo intruder >"$t/intruder"
key1="$(board_ssh "$t/ssh/board1.key")"
# name | how board 1's key tries | where it may land instead (in board 1's own folder)
while IFS='|' read -r name how own; do
    [ -n "$name" ] || continue
    status=0
    case "$how" in
    rsync:*) rsync -e "$key1" --mkpath "$t/intruder" "$archive_user@127.0.0.1:${how#rsync:}" \
        >"$t/try.txt" 2>&1 || status=$? ;;
    ssh:*) $key1 "$archive_user@127.0.0.1" "${how#ssh:}" </dev/null >"$t/try.txt" 2>&1 || status=$? ;;
    esac
    [ "$(listing)" = "$before2" ] && [ -z "$(find "$archive/board2" -name 'intruder*' -print -quit)" ] ||
        fail "board 1's key, $name (exit $status): board2's folder changed: $(cat "$t/try.txt")"
    if [ -n "$own" ] && [ -f "$archive/board1/$own" ]; then
        echo "$name: landed in board1's own folder, board2's unchanged"
        rm -rf "${archive:?}/board1/${own%%/*}"
    else
        [ "$status" -ne 0 ] || fail "board 1's key, $name: exit 0, and nothing where it should be: $(cat "$t/try.txt")"
        echo "$name: refused (exit $status), board2's folder unchanged"
    fi
done <<EOF
up and across|rsync:/../board2/intruder|
up and across, relative|rsync:../board2/intruder|
board 2's absolute path|rsync:$archive/board2/intruder|${archive#/}/board2/intruder
a command of its own|ssh:cp $t/intruder $archive/board2/intruder|
EOF

step "a transfer killed half-way, then resumed"
fake_run() { # board, file name, records: a finished run beside the daemon's
    /usr/bin/python3 "$src/tests/campaign_check.py" fake-run "$t/board$1" "$2" "$3"
}
# grown_past BOARD NAME BYTES: waits until the archive's copy of a data file
# (appended in place) holds more than BYTES; the slow link keeps it partial.
grown_past() {
    for _ in $(seq 1200); do
        [ -n "$(find "$archive/board$1" -name "$2" -size +"$3"c -print -quit)" ] && return 0
        sleep 0.05
    done
    fail "board$1's $2 never grew past $3 bytes on the archive: $(cat "$t/slow$1.txt")"
}
full=$((150 * 16400))
fake_run 1 23_59_58.dat 150 # 2.4 MB that cross at 200 KB/s
# (Its temporary folder, which a killed ship cannot remove, inside the test's.)
setsid bash -c 'FSDAQ_SHIP_SETTINGS="$1" TMPDIR="$4" exec "$2" --root "$3" --bwlimit 200' ship \
    "$t/board1.settings" "$src/tools/ship/fsdaq-ship" "$t/board1" "$t" >"$t/slow1.txt" 2>&1 &
ship_pid=$!
grown_past 1 23_59_58.dat $((full / 8))
kill -9 -- -"$ship_pid" 2>/dev/null || true
wait "$ship_pid" 2>/dev/null || true
part=$(stat -c %s "$archive/board1/"*/23_59_58.dat)
[ "$part" -lt "$full" ] || fail "the transfer was not cut: $part of $full bytes"
echo "cut at $part of $full bytes"
check_reader
archive_idle 1
ship_ok 1 "$t/resumed.txt"
cat "$t/resumed.txt"
cmp "$t/board1/Data/"*/23_59_58.dat "$archive/board1/"*/23_59_58.dat || fail "resumed file differs"

step "sshd stopped during a run, and started again"
fake_run 2 23_59_58.dat 150
ship 2 --bwlimit 200 >"$t/slow2.txt" 2>&1 &
cut_pid=$!
grown_past 2 23_59_58.dat $((full / 8))
stop_sshd
status=0
wait "$cut_pid" || status=$?
[ "$status" -eq 1 ] || fail "a run cut by the host going down: exit $status, not 1: $(cat "$t/slow2.txt")"
cat "$t/slow2.txt"
status=0
ship 2 >"$t/down.txt" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q "cannot reach the archive 127.0.0.1" "$t/down.txt" ||
    fail "unreachable archive: exit $status: $(cat "$t/down.txt")"
[ "$(jq -r .last_result "$t/board2/Data/ship.json")" = unreachable ] ||
    fail "ship.json does not say unreachable: $(cat "$t/board2/Data/ship.json")"
backlog=$(jq -r .backlog_bytes "$t/board2/Data/ship.json")
[ "$backlog" -ge "$full" ] || fail "backlog $backlog bytes with a run of 2.4 MB unshipped"
# On the board: the backlog in MB, the link's failure noted, no warning for it.
status=0
"$build/tools/fsdaq-status" --file "$t/board2/Data/status.json" >"$t/status2.txt" 2>&1 || status=$?
grep -qE "^shipping +last shipped 20.*, backlog [0-9.]+ MB; last attempt .* unreachable" "$t/status2.txt" &&
    grep -q "^note .*archive unreachable" "$t/status2.txt" && ! grep -q "^WARNING.*archive" "$t/status2.txt" ||
    fail "fsdaq-status with the archive down (exit $status): $(cat "$t/status2.txt")"
check_reader
start_sshd
ship_ok 2 "$t/back.txt"
cat "$t/back.txt"

step "a refused key fails the unit, and fsdaq-status on the board warns of it"
"$build/tools/fsdaq-status" --file "$t/board3/Data/status.json" >"$t/status3.txt" 2>&1 ||
    fail "board3 not healthy to begin with: $(cat "$t/status3.txt")"
cp "$t/board3.settings" "$t/board3.good"
ssh-keygen -q -t ed25519 -N '' -C stranger -f "$t/ssh/stranger.key"
sed -i "s#$t/ssh/board3.key#$t/ssh/stranger.key#" "$t/board3.settings"
status=0
ship 3 >"$t/refused.txt" 2>&1 || status=$?
[ "$status" -eq 4 ] && grep -q "key refused: .*Permission denied (publickey)" "$t/refused.txt" ||
    fail "refused key: exit $status, not 4: $(cat "$t/refused.txt")"
cat "$t/refused.txt"
status=0
"$build/tools/fsdaq-status" --file "$t/board3/Data/status.json" >"$t/status3.txt" 2>&1 || status=$?
[ "$status" -eq 1 ] &&
    grep -q "^WARNING .*refuses this board's shipping setup since 20.*key refused" "$t/status3.txt" ||
    fail "fsdaq-status with a refused key: exit $status: $(cat "$t/status3.txt")"
mv "$t/board3.good" "$t/board3.settings"
ship_ok 3 "$t/mended.txt"
"$build/tools/fsdaq-status" --file "$t/board3/Data/status.json" >"$t/status3.txt" 2>&1 ||
    fail "board3 not healthy after its key was mended: $(cat "$t/status3.txt")"

step "a torn tail shipped, then cut on the board"
day3="$(ls -d "$t/board3/Data/"20* | head -n 1)"
old3="$day3/23_59_57.dat"
fake_run 3 23_59_57.dat 21
truncate -s $((16400 * 20 + 5000)) "$old3" # the board stopped mid-record
ship_ok 3 "$t/torn.txt"
truncate -s $((16400 * 20)) "$old3" # the daemon cut the torn tail
ship_ok 3 "$t/cut.txt"
cmp "$old3" "$archive/board3/$(basename "$day3")/23_59_57.dat" || fail "cut tail still on the archive"
fake_run 3 .extra.dat 1
cat "$day3/.extra.dat" >>"$old3" # and appended a whole record after it
rm "$day3/.extra.dat"
truncate -s $((16400 * 19 + 100)) "$archive/board3/$(basename "$day3")/23_59_57.dat"
head -c 100 /dev/urandom >>"$archive/board3/$(basename "$day3")/23_59_57.dat"
ship_ok 3 "$t/differing.txt"
cmp "$old3" "$archive/board3/$(basename "$day3")/23_59_57.dat" || fail "a differing tail was not resent"

step "fsdaq-fleet names the board whose daemon stopped"
kill -TERM "${daemon[2]}"
wait "${daemon[2]}" || true
for b in 1 2 3; do ship_ok "$b" "$t/ship$b.txt"; done
# Whether the daemon held its lock when the board shipped travels with the data.
[ "$(jq -r .daemon_running "$archive/board2/ship.json")" = false ] &&
    [ "$(jq -r .daemon_running "$archive/board1/ship.json")" = true ] ||
    fail "daemon_running: board1 $(jq -c . "$archive/board1/ship.json"), board2 $(jq -c . "$archive/board2/ship.json")"
status=0
# (No warning for a disk this test's 20 records a second would fill: that
# depends on the machine.)
/usr/bin/python3 "$src/tools/python/fsdaq-fleet" status "$archive" --disk-days 0 >"$t/fleet.txt" 2>&1 ||
    status=$?
cat "$t/fleet.txt"
[ "$status" -eq 1 ] || fail "fleet status exit $status with a stopped board"
grep -q "^board2: stopped.*fsdaq has stopped" "$t/fleet.txt" || fail "board2 not named"
grep -q "^board1: capturing.*: OK$" "$t/fleet.txt" || fail "board1 not OK"
# The running daemon's status carries what the last run of fsdaq-ship did.
shipped() {
    jq -e '(.last_shipped_utc | startswith("20")) and (.backlog_bytes | type == "number")' \
        "$t/board1/Data/status.json" >/dev/null 2>&1
}
for _ in $(seq 80); do shipped && break; sleep 0.1; done
shipped || fail "status.json without the shipping state: $(cat "$t/board1/Data/status.json")"

/usr/bin/python3 "$src/tools/python/fsdaq-fleet" coverage "$archive" --png "$t/coverage.png" >/dev/null ||
    fail "coverage"
[ "$(head -c 8 "$t/coverage.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "coverage: not a PNG"

step "after the last run: byte-equal, nothing stray, nothing sent again"
for b in 1 3; do kill -TERM "${daemon[$b]}"; wait "${daemon[$b]}" || true; done
for b in 1 2 3; do ship_ok "$b" "$t/final$b.txt"; done
for b in 1 2 3; do
    ship_ok "$b" "$t/again$b.txt"
    grep -q ": 0 files, 0 bytes of data" "$t/again$b.txt" || fail "second run sent data: $(cat "$t/again$b.txt")"
done
cat "$t/again1.txt"
/usr/bin/python3 "$src/tests/campaign_check.py" final "$archive" "$t" || fail "final invariants"

step "export and daily"
# An export takes its discovery attributes from the campaign's file: refused without one.
if /usr/bin/python3 "$src/tools/python/fsdaq-fleet" export "$archive" --board board1 "$t/board1.nc" 2>"$t/refused.txt"; then
    fail "an export without campaign.json was written"
fi
grep -q "export refused: .*campaign.json: no campaign file" "$t/refused.txt" || fail "refusal: $(cat "$t/refused.txt")"
cat >"$archive/campaign.json" <<'JSON'
{"title": "fsdaq campaign test", "summary": "Three boards shipping to one archive over sshd.",
 "institution": "fsdaq tests", "creator_name": "fsdaq tests", "project": "fsdaq", "license": "CC-BY-4.0"}
JSON
/usr/bin/python3 "$src/tools/python/fsdaq-fleet" export "$archive" --board board1 "$t/board1.nc" ||
    fail "export"
if command -v ncdump >/dev/null; then
    ncdump -h "$t/board1.nc" >"$t/ncdump.txt" 2>&1 || fail "ncdump -h: $(head "$t/ncdump.txt")"
    grep -q ':Conventions = "CF-1.8, ACDD-1.3"' "$t/ncdump.txt" || fail "no CF conventions in $(cat "$t/ncdump.txt")"
fi
/usr/bin/python3 "$src/tests/campaign_check.py" daily "$archive" "$t" || fail "daily"
step "a dry run sends nothing; old days go from the board only once verified on the archive"
today3="$(basename "$day3")"
for old in 2020_01_01 2020_01_02; do cp -r "$day3" "$t/board3/Data/$old"; done
ship_ok 3 "$t/dry.txt" --dry-run
grep -q "(dry run): .* would be sent" "$t/dry.txt" && grep -q "2020_01_01/" "$t/dry.txt" ||
    fail "dry run: $(cat "$t/dry.txt")"
[ ! -e "$archive/board3/2020_01_01" ] || fail "a dry run sent files"
ship_ok 3 "$t/old.txt"
# The archive's copy of one old day goes bad in place, size and time kept:
# the quick check of a transfer misses it, the check before removal must not.
bad="$(ls "$archive/board3/2020_01_02/"*.dat | head -n 1)"
printf '\377\377\377\377' | dd of="$bad" bs=1 seek=100 conv=notrunc 2>/dev/null
touch -r "$t/board3/Data/2020_01_02/$(basename "$bad")" "$bad"
ship_ok 3 "$t/prune.txt" --keep-days 30
grep -q "1 day folders older than 30 days removed after verification" "$t/prune.txt" ||
    fail "prune: $(cat "$t/prune.txt")"
[ ! -e "$t/board3/Data/2020_01_01" ] || fail "a verified old day was kept"
[ -d "$t/board3/Data/2020_01_02" ] || fail "an old day the archive does not hold whole was removed"
[ -d "$t/board3/Data/$today3" ] || fail "today's folder was removed"
[ -d "$archive/board3/2020_01_01" ] || fail "pruning touched the archive"
[ "$(jq -r '.pruned_days | join(",")' "$t/board3/Data/ship.json")" = 2020_01_01 ] ||
    fail "ship.json's pruned_days: $(cat "$t/board3/Data/ship.json")"
echo "campaign: OK ($SECONDS s)"
