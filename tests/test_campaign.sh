#!/usr/bin/env bash
# Three boards ship to one archive over a real sshd on 127.0.0.1, through
# the faults of a field link: a transfer killed half-way, sshd stopped during
# a run and started again, daemons appending while shipping, a torn tail cut
# on a board after it was shipped. Then the archive must hold every board's
# files byte for byte, nothing more; a second run sends nothing; the reader
# never yields a record the board does not hold; fsdaq-fleet names the board
# whose daemon stopped; the daily medians agree between threads and a
# two-worker cluster.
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
for need in /usr/sbin/sshd rsync ssh-keygen; do
    command -v "$need" >/dev/null || { echo "SKIP: $need not installed"; exit 77; }
done
/usr/bin/python3 -c "import xarray, dask, distributed, netCDF4" 2>/dev/null ||
    { echo "SKIP: python3-xarray, -dask, -distributed or -netcdf4 missing"; exit 77; }

t="$(mktemp -d)"
pids=()
cleanup() {
    kill "${pids[@]}" 2>/dev/null || true
    stop_sshd 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$t"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }

# --- The archive host: sshd of our own on a free port of 127.0.0.1.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user="$(id -un)"
mkdir -p "$t/archive" "$t/ssh" /run/sshd 2>/dev/null || mkdir -p "$t/archive" "$t/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$t/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$t/ssh/board_key"
# As the README sets up an archive: the board's key runs rsync in the archive
# folder and nothing else (rrsync), no terminal, no forwarding.
printf 'restrict,command="/usr/bin/rrsync %s" %s\n' "$t/archive" "$(cat "$t/ssh/board_key.pub")" \
    >"$t/ssh/authorized_keys"
printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$t/ssh/host_key.pub")" >"$t/ssh/known_hosts"
chmod 600 "$t/ssh/authorized_keys"
cat >"$t/ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $t/ssh/host_key
AuthorizedKeysFile $t/ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $user
StrictModes no
UsePAM no
PidFile $t/ssh/sshd.pid
EOF
start_sshd() {
    /usr/sbin/sshd -D -f "$t/ssh/sshd_config" -E "$t/ssh/sshd.log" &
    sshd_pid=$!
    for _ in $(seq 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.2
    done
    cat "$t/ssh/sshd.log" >&2
    fail "sshd did not come up on port $port"
}
descendants() { local c; for c in $(ps -o pid= --ppid "$1"); do descendants "$c"; echo "$c"; done; }
stop_sshd() { # the listener and every connection it holds, as a host going down does
    [ -n "${sshd_pid:-}" ] || return 0
    kill -9 $(descendants "$sshd_pid") "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=""
}
start_sshd
export RSYNC_RSH="ssh -p $port -i $t/ssh/board_key -o UserKnownHostsFile=$t/ssh/known_hosts -o BatchMode=yes -o ConnectTimeout=5"
dest="$user@127.0.0.1:/" # inside the folder rrsync allows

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
sleep 1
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

ship() { # board number, more arguments; prints the summary line, returns the status
    "$src/tools/ship/fsdaq-ship" --root "$t/board$1" --to "$dest" --board "board$1" "${@:2}"
}

step "three boards ship at once while their daemons append"
for b in 1 2 3; do ship "$b" >"$t/ship$b.txt" 2>&1 & done
wait -n; wait -n; wait -n
for b in 1 2 3; do
    grep -q "fsdaq-ship: board$b -> .*files, .* bytes of data, .* bytes on the wire" "$t/ship$b.txt" ||
        fail "board$b: $(cat "$t/ship$b.txt")"
done

# The archive's data files are whole-record prefixes of the board's, or the
# board's with a partial record being appended: the reader sees only records
# the board holds.
check_reader() {
    /usr/bin/python3 "$src/tests/campaign_check.py" reader "$t/archive" "$t" || fail "reader: see above"
}
check_reader

step "a transfer killed half-way, then resumed"
fake_run() { # board, file name, records: a finished run beside the daemon's
    /usr/bin/python3 "$src/tests/campaign_check.py" fake-run "$t/board$1" "$2" "$3"
}
fake_run 1 23_59_58.dat 150 # 2.4 MB to ship slowly
setsid "$src/tools/ship/fsdaq-ship" --root "$t/board1" --to "$dest" --board board1 --bwlimit 200 \
    >"$t/killed.txt" 2>&1 &
ship_pid=$!
sleep 3
kill -9 -- -"$ship_pid" 2>/dev/null || true
wait "$ship_pid" 2>/dev/null || true
check_reader
ship 1 >"$t/resumed.txt" || fail "resume: $(cat "$t/resumed.txt")"
cmp "$t/board1/Data/"*/23_59_58.dat "$t/archive/board1/"*/23_59_58.dat || fail "resumed file differs"

step "sshd stopped during a run, and started again"
fake_run 2 23_59_58.dat 150
ship 2 --bwlimit 200 >"$t/cut.txt" 2>&1 &
cut_pid=$!
sleep 3
stop_sshd
status=0
wait "$cut_pid" || status=$?
[ "$status" -ne 0 ] || fail "a run cut by the host going down reported success: $(cat "$t/cut.txt")"
status=0
ship 2 >"$t/down.txt" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q "cannot reach the archive 127.0.0.1" "$t/down.txt" ||
    fail "unreachable archive: status $status: $(cat "$t/down.txt")"
grep -q '"last_result": "failed"' "$t/board2/Data/ship.json" || fail "ship.json does not say failed"
backlog=$(sed -n 's/.*"backlog_bytes": \([0-9]*\).*/\1/p' "$t/board2/Data/ship.json")
[ "${backlog:-0}" -ge $((150 * 16400)) ] || fail "backlog $backlog bytes with a run of 2.4 MB unshipped"
check_reader
start_sshd
ship 2 >"$t/back.txt" || fail "after sshd came back: $(cat "$t/back.txt")"

step "a refused key is said as such"
status=0
RSYNC_RSH="ssh -p $port -i $t/ssh/host_key -o UserKnownHostsFile=$t/ssh/known_hosts -o BatchMode=yes" \
    ship 3 >"$t/refused.txt" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q "Permission denied" "$t/refused.txt" ||
    fail "refused key: status $status: $(cat "$t/refused.txt")"

step "a torn tail shipped, then cut on the board"
day3="$(ls -d "$t/board3/Data/"20* | head -n 1)"
old3="$day3/23_59_57.dat"
fake_run 3 23_59_57.dat 21
truncate -s $((16400 * 20 + 5000)) "$old3" # the board stopped mid-record
ship 3 >/dev/null || fail "ship with a torn tail"
truncate -s $((16400 * 20)) "$old3" # the daemon cut the torn tail
ship 3 >/dev/null || fail "ship after the cut"
cmp "$old3" "$t/archive/board3/$(basename "$day3")/23_59_57.dat" || fail "cut tail still on the archive"
fake_run 3 .extra.dat 1
cat "$day3/.extra.dat" >>"$old3" # and appended a whole record after it
rm "$day3/.extra.dat"
truncate -s $((16400 * 19 + 100)) "$t/archive/board3/$(basename "$day3")/23_59_57.dat"
head -c 100 /dev/urandom >>"$t/archive/board3/$(basename "$day3")/23_59_57.dat"
ship 3 >/dev/null || fail "ship after a differing tail"
cmp "$old3" "$t/archive/board3/$(basename "$day3")/23_59_57.dat" || fail "a differing tail was not resent"

step "fsdaq-fleet names the board whose daemon stopped"
kill -TERM "${daemon[2]}"
wait "${daemon[2]}" || true
for b in 1 2 3; do ship "$b" >/dev/null || fail "ship board$b"; done
status=0
# (No warning for a disk this test's 20 records a second would fill: that
# depends on the machine.)
/usr/bin/python3 "$src/tools/python/fsdaq-fleet" status "$t/archive" --disk-days 0 >"$t/fleet.txt" 2>&1 ||
    status=$?
cat "$t/fleet.txt"
[ "$status" -eq 1 ] || fail "fleet status exit $status with a stopped board"
grep -q "^board2: stopped.*state stopped" "$t/fleet.txt" || fail "board2 not named"
grep -q "^board1: capturing.*: OK$" "$t/fleet.txt" || fail "board1 not OK"
# The running daemon's status carries what the last run of fsdaq-ship did.
for _ in $(seq 80); do
    grep -q '"last_shipped_utc": "20' "$t/board1/Data/status.json" && break
    sleep 0.1
done
grep -q '"last_shipped_utc": "20' "$t/board1/Data/status.json" &&
    grep -q '"backlog_bytes": [0-9]' "$t/board1/Data/status.json" ||
    fail "status.json without the shipping state: $(cat "$t/board1/Data/status.json")"

/usr/bin/python3 "$src/tools/python/fsdaq-fleet" coverage "$t/archive" --png "$t/coverage.png" >/dev/null ||
    fail "coverage"
[ "$(head -c 8 "$t/coverage.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "coverage: not a PNG"

step "after the last run: byte-equal, nothing stray, nothing sent again"
for b in 1 3; do kill -TERM "${daemon[$b]}"; wait "${daemon[$b]}" || true; done
for b in 1 2 3; do ship "$b" >/dev/null || fail "final ship board$b"; done
for b in 1 2 3; do
    ship "$b" >"$t/again$b.txt" || fail "again board$b"
    grep -q ": 0 files, 0 bytes of data" "$t/again$b.txt" || fail "second run sent data: $(cat "$t/again$b.txt")"
done
cat "$t/again1.txt"
/usr/bin/python3 "$src/tests/campaign_check.py" final "$t/archive" "$t" || fail "final invariants"

step "export and daily"
/usr/bin/python3 "$src/tools/python/fsdaq-fleet" export "$t/archive" --board board1 "$t/board1.nc" ||
    fail "export"
if command -v ncdump >/dev/null; then
    ncdump -h "$t/board1.nc" >"$t/ncdump.txt" 2>&1 || fail "ncdump -h: $(head "$t/ncdump.txt")"
    grep -q ':Conventions = "CF-1.8"' "$t/ncdump.txt" || fail "no CF conventions in $(cat "$t/ncdump.txt")"
fi
/usr/bin/python3 "$src/tests/campaign_check.py" daily "$t/archive" "$t" || fail "daily"
step "a dry run sends nothing; old days go from the board only once verified on the archive"
today3="$(basename "$day3")"
for old in 2020_01_01 2020_01_02; do cp -r "$day3" "$t/board3/Data/$old"; done
ship 3 --dry-run >"$t/dry.txt" || fail "dry run: $(cat "$t/dry.txt")"
grep -q "(dry run): .* would be sent" "$t/dry.txt" && grep -q "2020_01_01/" "$t/dry.txt" ||
    fail "dry run: $(cat "$t/dry.txt")"
[ ! -e "$t/archive/board3/2020_01_01" ] || fail "a dry run sent files"
ship 3 >/dev/null || fail "ship the old days"
# The archive's copy of one old day goes bad in place, size and time kept:
# the quick check of a transfer misses it, the check before removal must not.
bad="$(ls "$t/archive/board3/2020_01_02/"*.dat | head -n 1)"
printf '\377\377\377\377' | dd of="$bad" bs=1 seek=100 conv=notrunc 2>/dev/null
touch -r "$t/board3/Data/2020_01_02/$(basename "$bad")" "$bad"
ship 3 --keep-days 30 >"$t/prune.txt" || fail "prune: $(cat "$t/prune.txt")"
grep -q "1 day folders older than 30 days removed after verification" "$t/prune.txt" ||
    fail "prune: $(cat "$t/prune.txt")"
[ ! -e "$t/board3/Data/2020_01_01" ] || fail "a verified old day was kept"
[ -d "$t/board3/Data/2020_01_02" ] || fail "an old day the archive does not hold whole was removed"
[ -d "$t/board3/Data/$today3" ] || fail "today's folder was removed"
[ -d "$t/archive/board3/2020_01_01" ] || fail "pruning touched the archive"
echo "campaign: OK"
