#!/usr/bin/env bash
# fsdaq-ship against a real sshd on 127.0.0.1 whose boards are restricted to
# their own folders by rrsync, as the README sets up an archive:
# - a daemon whose run began ten days ago (a fake date for it alone, never
#   the machine's clock): its running file, in a day folder older than
#   --keep-days, is neither pruned nor sent again whole, across two ships;
#   a file open for writing and a file changed after the ship began stay too;
#   a verified old day goes; once the daemon is dead, its day goes as well;
# - the example settings file, as shipped, against the rrsync archive;
# - a broken setup (key refused, host key changed, a folder rrsync does not
#   have, SHIP_TO nesting under rrsync, "/" on a login without rrsync) exits
#   4 and says so in ship.json; an archive that does not answer exits 1;
# - board names that are paths are refused;
# - a board back with a backlog shows its fresh status at the archive, and
#   how much is still to go, before its records have crossed;
# - fsdaq-status on another board's status never judges its pid here.
# Usage: test_ship.sh BUILD_DIR [EMULATOR...]
set -euo pipefail
build="$1"
shift
if [ $# -gt 0 ]; then
    echo "SKIP: shipping is a script of the host; not run under an emulator"
    exit 77
fi
cd "$(dirname "$0")/.."
src="$PWD"
export FSDAQ_SET_CLOCK=0
source tools/lib.sh
for need in /usr/sbin/sshd rsync rrsync ssh-keygen jq; do
    command -v "$need" >/dev/null || { echo "SKIP: $need not installed"; exit 77; }
done
libfaketime="$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -n 1)"
[ -n "$libfaketime" ] || { echo "SKIP: libfaketime not installed"; exit 77; }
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
    umount -l "$t/full-archive" 2>/dev/null || true
    umount -l "$t/archive/mast-3" 2>/dev/null || true
    rm -rf "$t"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }
source tests/archive_host.sh
archive_user_ready || { echo "SKIP: cannot make the archive login $archive_user (needs root)"; exit 77; }
archive_start
to="$archive_user@127.0.0.1:/"

# ship BOARD EXPECTED-STATUS OUT-FILE ARGS...: runs fsdaq-ship on $t/BOARD
# with its settings file; on another status, prints its output and fails.
ship() {
    local b="$1" want="$2" out="$3" status=0
    shift 3
    FSDAQ_SHIP_SETTINGS="$t/$b.settings" "$src/tools/ship/fsdaq-ship" --root "$t/$b" "$@" >"$out" 2>&1 ||
        status=$?
    [ "$status" -eq "$want" ] || fail "fsdaq-ship $b $*: exit $status, not $want: $(cat "$out")"
}
shipjson() { jq -r "$2" "$t/$1/Data/ship.json"; }
settings() { # board, SHIP_TO, SHIP_SSH: the data files as they are, in append mode
    printf 'SHIP_TO=%s\nSHIP_BOARD=%s\nSHIP_SSH=%s\nSHIP_PACK=no\n' "$2" "$1" "$3" >"$t/$1.settings"
}

step "board names that are paths are refused"
mkdir -p "$t/named/Data"
for name in .. . ../x a/b /x -x '.hidden' 'a b'; do
    status=0
    out="$(FSDAQ_SHIP_SETTINGS=/dev/null "$src/tools/ship/fsdaq-ship" --root "$t/named" --to "$to" \
        --board "$name" 2>&1)" || status=$?
    [ "$status" -eq 2 ] && grep -q "board name '$name'" <<<"$out" ||
        fail "--board '$name': exit $status: $out"
done
[ -z "$(ls -A "$archive")" ] || fail "a refused name reached the archive: $(ls -A "$archive")"

# --- mast-2: a board without a daemon, its data root prepared.
archive_board mast-2
mkdir -p "$t/mast-2/Data/2020_01_01"
head -c $((16400 * 3)) /dev/urandom >"$t/mast-2/Data/2020_01_01/10_00_00.dat"
# A second run of that name (a repeated hour): a file of its own, shipped as its own.
head -c $((16400 * 2)) /dev/urandom >"$t/mast-2/Data/2020_01_01/10_00_00_2.dat"
echo 'wavelength = { 400.00, 401.00}' >"$t/mast-2/Data/WavelengthInfo.txt"

step "the example settings file, as shipped, against the rrsync archive"
# What a person changes in it: the host (here with its port), the paths of
# the key and the archive's host key, and nothing of this machine's ssh config.
install -d "$t/etc-mast-2"
cp "$t/ssh/mast-2.key" "$t/etc-mast-2/id_ed25519"
cp "$t/ssh/known_hosts" "$t/etc-mast-2/known_hosts"
sed -e 's/^#SHIP_TO=/SHIP_TO=/' -e 's/^#SHIP_SSH=/SHIP_SSH=/' -e 's/^#SHIP_BOARD=mast-07/SHIP_BOARD=mast-2/' \
    -e "s/fsdaq-archive@archive.example.org/$archive_user@127.0.0.1/" \
    -e "s#/etc/fsdaq-ship/#$t/etc-mast-2/#g" \
    -e "s#^SHIP_SSH=ssh #SHIP_SSH=ssh -F /dev/null -p $port -o IdentityAgent=none #" \
    "$src/packaging/fsdaq-ship.default" >"$t/mast-2.settings"
grep -q "^SHIP_TO=$archive_user@127.0.0.1:/\$" "$t/mast-2.settings" ||
    fail "the example's SHIP_TO is not the rrsync form: $(grep SHIP_TO "$src/packaging/fsdaq-ship.default")"
# Packed by default: with fsdaq-pack and zstd installed, the records cross
# as a container, and the archive restores the file from it byte for byte.
PATH="$build/tools:$PATH" ship mast-2 0 "$t/example.txt"
cat "$t/example.txt"
grep -q "; 5 records packed" "$t/example.txt" || fail "not packed by default: $(cat "$t/example.txt")"
[ -f "$archive/mast-2/2020_01_01/10_00_00.000000000-000000003.fsz" ] &&
    [ -f "$archive/mast-2/2020_01_01/10_00_00_2.000000000-000000002.fsz" ] &&
    [ ! -e "$archive/mast-2/2020_01_01/10_00_00.dat" ] ||
    fail "the container is not at the root of the board's folder: $(cd "$archive" && find . | sort)"
[ "$(cd "$archive/mast-2" && find . -mindepth 1 -maxdepth 1 | sort | tr '\n' ' ')" = \
    "./2020_01_01 ./WavelengthInfo.txt ./ship.json " ] ||
    fail "more than the board's files in its folder: $(cd "$archive/mast-2" && find . | sort)"
[ "$(shipjson mast-2 .last_result)" = ok ] && [ "$(shipjson mast-2 .daemon_running)" = false ] ||
    fail "ship.json after a good ship: $(cat "$t/mast-2/Data/ship.json")"
if /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
    # As the archive's own login, which owns what the boards sent.
    runuser -u "$archive_user" -- /usr/bin/python3 "$src/tools/python/fsdaq-fleet" restore "$archive" \
        >"$t/restore.txt" 2>&1 ||
        fail "restore: $(cat "$t/restore.txt")"
    for run in 10_00_00 10_00_00_2; do
        cmp "$t/mast-2/Data/2020_01_01/$run.dat" "$archive/mast-2/2020_01_01/$run.dat" ||
            fail "$run restored, not byte-equal: $(cat "$t/restore.txt")"
    done
fi

step "a broken setup fails (4), and ship.json says why; an archive that does not answer is the link (1)"
good_ssh="$(board_ssh "$t/ssh/mast-2.key")"
ssh-keygen -q -t ed25519 -N '' -C stranger -f "$t/ssh/stranger.key"
ssh-keygen -q -t ed25519 -N '' -f "$t/ssh/other_host"
printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$t/ssh/other_host.pub")" >"$t/ssh/changed_hosts"
archive_board ghost "$archive/ghost" && rmdir "$archive/ghost" # a key whose folder is not there
# An unrestricted login of the archive user, for the plain (rrsync-less) form.
ssh-keygen -q -t ed25519 -N '' -C plain -f "$t/ssh/plain.key"
printf 'restrict %s\n' "$(cat "$t/ssh/plain.key.pub")" >>"$t/ssh/authorized_keys"
install -d -o "$archive_user" "$t/plain-archive"
# A board folder on a disk of 16 KB (the board holds 50 KB): the archive
# answers, and has no room.
archive_board full "$t/full-archive"
mount -t tmpfs -o size=16k tmpfs "$t/full-archive" || fail "cannot mount a tmpfs"
chown "$archive_user" "$t/full-archive"
closed=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# name | SHIP_TO | SHIP_SSH | status | ship.json last_result | what the line says
while IFS='|' read -r name dest sshc want result says; do
    [ -n "$name" ] || continue
    rm -f "$t/mast-2/Data/.ship-checked"
    settings mast-2 "$dest" "$sshc"
    ship mast-2 "$want" "$t/row.txt"
    grep -qF -- "$says" "$t/row.txt" || fail "$name: no '$says' in: $(cat "$t/row.txt")"
    [ "$(shipjson mast-2 .last_result)" = "$result" ] &&
        [ "$(shipjson mast-2 .last_exit_status)" = "$want" ] ||
        fail "$name: ship.json: $(cat "$t/mast-2/Data/ship.json")"
    if [ "$want" -ne 0 ]; then
        [ "$(shipjson mast-2 '.last_error | length > 0')" = true ] || fail "$name: no last_error"
    fi
    echo "$name: exit $want, $(head -n 1 "$t/row.txt")"
done <<EOF
key refused|$to|$(board_ssh "$t/ssh/stranger.key")|4|setup|key refused
host key changed|$to|$(board_ssh "$t/ssh/mast-2.key" "$t/ssh/changed_hosts")|4|setup|host key changed
host key unknown|$to|$(board_ssh "$t/ssh/mast-2.key" /dev/null)|4|setup|host key unknown
a folder rrsync does not have|$to|$(board_ssh "$t/ssh/ghost.key")|4|setup|destination refused
a path nested under rrsync|$archive_user@127.0.0.1:/srv/fsdaq|$good_ssh|4|setup|set SHIP_TO=$archive_user@127.0.0.1:/
/ on a login without rrsync|$to|$(board_ssh "$t/ssh/plain.key")|4|setup|not restricted to a folder
a folder on a login without rrsync|$archive_user@127.0.0.1:$t/plain-archive|$(board_ssh "$t/ssh/plain.key")|0|ok|mast-2 -> $archive_user@127.0.0.1:$t/plain-archive/mast-2/
the archive's disk is full|$to|$(board_ssh "$t/ssh/full.key")|3|failed|failed (rsync exit
the archive does not answer|$to|$(board_ssh "$t/ssh/mast-2.key" | sed "s/-p $port/-p $closed/")|1|unreachable|cannot reach the archive
EOF
[ ! -e "$archive/mast-2/srv" ] && [ ! -e "$archive/mast-2/mast-2" ] ||
    fail "a refused destination left files: $(cd "$archive/mast-2" && find . | sort)"
cmp "$t/mast-2/Data/2020_01_01/10_00_00.dat" "$t/plain-archive/mast-2/2020_01_01/10_00_00.dat" ||
    fail "the plain login's archive folder lacks the board's files"
# Failing since the first failure of the streak, not the latest.
[ "$(shipjson mast-2 .failing_since_utc)" != null ] || fail "no failing_since_utc"
[ "$(jq -r .last_shipped_utc "$t/mast-2/Data/ship.json")" != null ] || fail "last_shipped_utc lost"
cp "$t/mast-2/Data/ship.json" "$t/unreachable.json" # for fsdaq-status, below

step "the prune's days are the board's local calendar, as the folders are named"
# A zone whose date differs from UTC's for the next hours at least: ahead of
# UTC from 10:00 UTC on (local midnight was at 10:00), behind it before.
if [ "$(date -u +%H)" -ge 10 ]; then zone=Etc/GMT-14; else zone=Etc/GMT+12; fi
[ "$(TZ=$zone date +%F)" != "$(date -u +%F)" ] || fail "$zone: the same date as UTC"
settings mast-2 "$to" "$good_ssh"
at_cutoff=$(TZ=$zone date -d '-2 days' +%Y_%m_%d) # not older than 2 days: stays
past=$(TZ=$zone date -d '-3 days' +%Y_%m_%d)      # older: goes once verified
for d in "$at_cutoff" "$past"; do cp -r "$t/mast-2/Data/2020_01_01" "$t/mast-2/Data/$d"; done
TZ=$zone ship mast-2 0 "$t/zone.txt" --keep-days 2
[ -d "$t/mast-2/Data/$at_cutoff" ] && [ ! -e "$t/mast-2/Data/$past" ] ||
    fail "$zone, --keep-days 2 on $(TZ=$zone date +%F): kept $(ls "$t/mast-2/Data" | tr '\n' ' '): $(cat "$t/zone.txt")"
echo "$zone: $past removed, $at_cutoff kept"

step "a board back with a backlog: its fresh status at the archive before its records"
# mast-5 was away for days: 20 MB of records (noise: the containers are no
# smaller) behind a slow link. Its status and ship.json cross first; while the
# records cross, the archive shows the fresh status and how much is to go.
archive_board mast-5
r3="$t/mast-5"
mkdir -p "$r3/Data/2020_01_02"
head -c $((16400 * 1280)) /dev/urandom >"$r3/Data/2020_01_02/10_00_00.dat"
now_utc="$(date -u +%Y-%m-%dT%H:%M:%S.000Z)"
jq -n --arg at "$now_utc" '{state: "capturing", written_utc: $at, last_record_utc: $at,
    health: {healthy: true, warnings: [], notes: []}}' >"$r3/Data/status.json"
printf 'SHIP_TO=%s\nSHIP_BOARD=mast-5\nSHIP_SSH=%s\nSHIP_BWLIMIT=1000\n' "$to" \
    "$(board_ssh "$t/ssh/mast-5.key")" >"$t/mast-5.settings"
PATH="$build/tools:$PATH" FSDAQ_SHIP_SETTINGS="$t/mast-5.settings" "$src/tools/ship/fsdaq-ship" --root "$r3" \
    >"$t/backlog.txt" 2>&1 &
shipper=$!
pids+=("$shipper")
# Until the ship names what it sends (after packing): the status is there
# already, the records are not.
seen=""
while kill -0 "$shipper" 2>/dev/null; do
    if [ "$(jq -r '.sending.bytes // 0' "$archive/mast-5/ship.json" 2>/dev/null || true)" -gt 0 ] 2>/dev/null; then
        seen="$(jq -r .written_utc "$archive/mast-5/status.json" 2>/dev/null || true)"
        break
    fi
    sleep 0.05
done
[ "$seen" = "$now_utc" ] || fail "no fresh status at the archive while the ship was under way: $(cat "$t/backlog.txt")"
[ -z "$(find "$archive/mast-5" -name '*.fsz' -path '*/2020_01_02/*' ! -path '*/.~tmp~/*' ! -name '.*')" ] ||
    fail "the records were in place before the status showed"
if /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
    /usr/bin/python3 "$src/tools/python/fsdaq-fleet" status "$archive" >"$t/catching.txt" 2>&1 || true
    kill -0 "$shipper" 2>/dev/null || fail "the ship ended before the fleet's status could be read (raise the backlog)"
    grep -qE '^mast-5: capturing, catching up: [0-9.]+ [kM]B to go' "$t/catching.txt" ||
        fail "the fleet's status does not say the board is catching up: $(cat "$t/catching.txt")"
    grep '^mast-5' "$t/catching.txt"
fi
status=0
wait "$shipper" || status=$?
[ "$status" -eq 0 ] || fail "the backlog's ship: exit $status: $(cat "$t/backlog.txt")"
head -n 1 "$t/backlog.txt"
[ "$(jq -r '.sending_since_utc' "$archive/mast-5/ship.json")" = null ] ||
    fail "the ship ended, yet ship.json at the archive says one is under way: $(cat "$archive/mast-5/ship.json")"
if /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
    runuser -u "$archive_user" -- /usr/bin/python3 "$src/tools/python/fsdaq-fleet" restore "$archive" \
        >"$t/restore3.txt" 2>&1 || fail "restore: $(cat "$t/restore3.txt")"
    cmp "$r3/Data/2020_01_02/10_00_00.dat" "$archive/mast-5/2020_01_02/10_00_00.dat" ||
        fail "the backlog's records are not byte-equal at the archive: $(cat "$t/restore3.txt")"
    /usr/bin/python3 "$src/tools/python/fsdaq-fleet" status "$archive" >"$t/caught.txt" 2>&1 || true
    grep -q '^mast-5: .*catching up' "$t/caught.txt" && fail "still catching up after the ship: $(cat "$t/caught.txt")"
fi

# --- mast-1: a daemon whose run began ten days ago. libfaketime moves its
# clock (and its spectrometer's) alone; CLOCK_MONOTONIC stays true.
step "a running file whose day folder is older than --keep-days"
archive_board mast-1
settings mast-1 "$to" "$(board_ssh "$t/ssh/mast-1.key")"
r1="$t/mast-1"
make_sim_root "$r1" WEMBA ATP00001 200
make_dark_table "$r1" 2048
# env execs the program: $! is the program's own pid.
# (In a sanitizer build the preloaded library comes before the sanitizer's
# runtime, which it would otherwise refuse.)
faked=(env LD_PRELOAD="$libfaketime" FAKETIME=-10d FAKETIME_DONT_FAKE_MONOTONIC=1
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
"${faked[@]}" "$build/tools/fsdaq-atp-sim" --link "$r1/atp" --seed 7 >/dev/null 2>&1 &
pids+=($!)
# The receiver keeps the true time (a date before this build would be
# implausible to the daemon): the daemon would set its clock (it may not).
"$build/tools/fsdaq-gps-sim" --link "$r1/gps" --rate 4 >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "$r1/atp" ] && [ -e "$r1/gps" ] && break; sleep 0.1; done
FSDAQ_ROOT="$r1" PATH="$r1/bin:$PATH" QT_LOGGING_RULES='fsdaq.pass.debug=false' \
    "${faked[@]}" "$build/main/fsdaq" >/dev/null 2>"$r1/daemon.log" &
daemon=$!
pids+=("$daemon")
# The lock names the running file once the run has begun.
running=""
for _ in $(seq 600); do
    running="$(sed -n 2p "$r1/fsdaq.lock" 2>/dev/null)" || true
    [ -n "$running" ] && [ -s "$running" ] && [ "$(stat -c %s "$running")" -ge $((16400 * 10)) ] && break
    sleep 0.1
done
[ -n "$running" ] && [ -s "$running" ] || { tail "$r1/daemon.log"; fail "the daemon records nothing"; }
rel="${running#"$r1/Data/"}"
runday="${rel%%/*}"
[[ "$runday" < "$(date -d '-3 days' +%Y_%m_%d)" ]] || fail "the run's day folder $runday is not older than 3 days"
[ "$(jq -r .data_file "$r1/Data/status.json")" = "$running" ] || fail "status.json names another file"

# Three more old days beside it: one verified (goes), one holding a file open
# for writing (stays), one with a file changed after the ship began (stays).
old_run() { # day, file: a few whole records
    mkdir -p "$r1/Data/$1"
    head -c $((16400 * 5)) "$running" >"$r1/Data/$1/$2"
    touch -d "$(date -d '-12 days')" "$r1/Data/$1/$2"
}
verified=$(date -d '-12 days' +%Y_%m_%d) open=$(date -d '-13 days' +%Y_%m_%d) changed=$(date -d '-14 days' +%Y_%m_%d)
old_run "$verified" 08_00_00.dat
old_run "$open" 08_00_00.dat
old_run "$changed" 08_00_00.dat
bash -c 'exec 3>>"$1"; exec sleep 600' holder "$r1/Data/$open/08_00_00.dat" &
holder=$!
pids+=("$holder")
touch -d '+1 hour' "$r1/Data/$changed/08_00_00.dat"

inode=$(stat -c %i "$running")
ship mast-1 0 "$t/first.txt" --keep-days 3 --verbose
head -n 1 "$t/first.txt"
[ -f "$running" ] && [ "$(stat -c %i "$running")" = "$inode" ] || fail "the running file was removed or replaced"
[ ! -e "$r1/Data/$verified" ] || fail "a verified old day stayed: $(cat "$t/first.txt")"
[ -d "$r1/Data/$open" ] || fail "a day holding a file open for writing was pruned"
[ -d "$r1/Data/$changed" ] || fail "a day with a file changed after the ship began was pruned"
[ "$(shipjson mast-1 .daemon_running)" = true ] && [ "$(shipjson mast-1 .daemon_pid)" = "$daemon" ] &&
    [ "$(shipjson mast-1 .running_file)" = "$rel" ] && [ "$(shipjson mast-1 '.pruned_days | join(",")')" = "$verified" ] ||
    fail "ship.json: $(cat "$r1/Data/ship.json")"
grep -q " rest .* $rel\$" "$t/first.txt" && fail "the rest pass sent the running file: $(cat "$t/first.txt")"
size1=$(stat -c %s "$archive/mast-1/$rel")
head1="$(head -c 16400 "$archive/mast-1/$rel" | sha256sum)"

# More records, then the second ship: the archive's copy only grows.
for _ in $(seq 300); do [ "$(stat -c %s "$running")" -ge $((size1 + 16400 * 3)) ] && break; sleep 0.1; done
ship mast-1 0 "$t/second.txt" --keep-days 3 --verbose
head -n 1 "$t/second.txt"
[ -f "$running" ] && [ "$(stat -c %i "$running")" = "$inode" ] || fail "the running file was removed or replaced"
[ -d "$r1/Data/$runday" ] || fail "the running file's day was pruned"
grep -q " append [<>]f.* $rel\$" "$t/second.txt" || fail "the append pass did not send the new records: $(cat "$t/second.txt")"
grep -q " rest .* $rel\$" "$t/second.txt" && fail "the rest pass sent the running file: $(cat "$t/second.txt")"
size2=$(stat -c %s "$archive/mast-1/$rel")
[ "$size2" -gt "$size1" ] || fail "the archive's copy did not grow: $size1 -> $size2"
[ "$(head -c 16400 "$archive/mast-1/$rel" | sha256sum)" = "$head1" ] || fail "the archive's first record changed"
cmp -n "$size2" "$running" "$archive/mast-1/$rel" || fail "the archive's copy is not the board's file"
bytes=$(sed -n 's/.*: [0-9]* files, \([0-9]*\) bytes of data.*/\1/p' "$t/second.txt" | head -n 1)
[ -n "$bytes" ] && [ "$bytes" -lt "$size2" ] || fail "bytes of data $bytes for a running file of $size2 bytes"

# A daemon that writes nothing for a while (its spectrometer re-opening):
# the running file is then whole on the archive and older than the ship, and
# only the daemon's own word keeps its day on the board.
kill -STOP "$daemon"
ship mast-1 0 "$t/still.txt" --keep-days 3
kill -CONT "$daemon"
head -n 1 "$t/still.txt"
[ -f "$running" ] && [ "$(stat -c %i "$running")" = "$inode" ] && [ -d "$r1/Data/$runday" ] ||
    fail "the running file of a daemon writing nothing was pruned: $(cat "$t/still.txt")"

step "fsdaq-status on the board's status and ship.json, and on another board's"
status_bin="$build/tools/fsdaq-status"
for k in 'shipping  last shipped 20' 'backlog '; do
    grep -qF "$k" <<<"$("${faked[@]}" "$status_bin" --file "$r1/Data/status.json" 2>&1)" ||
        fail "fsdaq-status: no '$k' in: $("${faked[@]}" "$status_bin" --file "$r1/Data/status.json" 2>&1)"
done
mkdir -p "$t/copy"
cp "$t/unreachable.json" "$t/copy/ship.json" # the link's failure: a note, no warning
# A live process of this host that is not fsdaq stands for the other board's pid.
jq --arg host "elsewhere-$RANDOM" --argjson pid "$holder" '.host = $host | .pid = $pid' \
    "$r1/Data/status.json" >"$t/copy/status.json"
out="$("${faked[@]}" "$status_bin" --file "$t/copy/status.json" 2>&1)" || true
grep -q "is not running" <<<"$out" && fail "another board's pid judged here: $out"
grep -q "note .*a status written on elsewhere" <<<"$out" || fail "no note of the other host: $out"
grep -q "note .*archive unreachable" <<<"$out" || fail "an unreachable archive not noted: $out"
grep -q "WARNING.*archive" <<<"$out" && fail "an unreachable archive is a warning: $out"
jq --arg host "$(hostname)" '.host = $host' "$t/copy/status.json" >"$t/copy/here.json"
mv "$t/copy/here.json" "$t/copy/status.json"
out="$("${faked[@]}" "$status_bin" --file "$t/copy/status.json" 2>&1)" || true
grep -q "WARNING   fsdaq (pid $holder) is not running" <<<"$out" || fail "this host's dead pid not named: $out"

step "once the daemon is gone, its day goes too (after verification)"
kill -9 "$daemon"
{ wait "$daemon"; } 2>/dev/null || true
cp "$running" "$t/last-run.dat"
ship mast-1 0 "$t/third.txt" --keep-days 3
cat "$t/third.txt"
[ "$(shipjson mast-1 .daemon_running)" = false ] && [ "$(shipjson mast-1 .running_file)" = null ] ||
    fail "ship.json with the daemon dead: $(cat "$r1/Data/ship.json")"
grep -q "fsdaq is not running" "$t/third.txt" || fail "the line does not say the daemon is gone"
[ ! -e "$r1/Data/$runday" ] || fail "the dead run's verified day stayed"
cmp "$t/last-run.dat" "$archive/mast-1/$rel" || fail "the archive does not hold the dead run whole"
[ -d "$r1/Data/$open" ] || fail "a day holding a file open for writing was pruned"
step "a thief with mast-3's key: links, a delete, changed copies, a full folder; then every reader"
# mast-3's folder is a file system of its own (1 MB), as the README bounds a
# board: its key fills only that.
archive_board mast-3
mount -t tmpfs -o size=1m tmpfs "$archive/mast-3" || fail "cannot mount a tmpfs"
chown "$archive_user" "$archive/mast-3"
mkdir -p "$t/mast-3/Data/2021_01_01"
records() { # FILE N: N records of noise stamped on 2021-01-01 (appended)
    /usr/bin/python3 - "$@" <<'PY'
import sys
import numpy as np
n = int(sys.argv[2])
rng = np.random.default_rng()
r = np.zeros(n, dtype=[("it", "<u4"), ("px", "<i4", 4096), ("temp", "<f4"), ("t", "<f8")])
r["it"], r["px"], r["temp"] = 100, rng.integers(0, 60000, (n, 4096)), 20
r["t"] = 1609459200000 + rng.integers(0, 86400000, n)
with open(sys.argv[1], "ab") as f:
    f.write(r.tobytes())
PY
}
records "$t/mast-3/Data/2021_01_01/11_00_00.dat" 4
records "$t/mast-3/Data/2021_01_01/12_00_00.dat" 2
for run in 11_00_00 12_00_00; do
    printf '{"device": {"serial_number": "ATP00003", "wavelengths_nm": [200.0, 200.5]}, "position": null}\n' \
        >"$t/mast-3/Data/2021_01_01/$run.json"
done
settings mast-3 "$to" "$(board_ssh "$t/ssh/mast-3.key")"
printf 'SHIP_PACK=yes\n' >>"$t/mast-3.settings"
PATH="$build/tools:$PATH" ship mast-3 0 "$t/m3.txt"
runuser -u "$archive_user" -- /usr/bin/python3 "$src/tools/python/fsdaq-fleet" restore "$archive" >"$t/m3r.txt" 2>&1 ||
    fail "restore: $(cat "$t/m3r.txt")"
cmp "$t/mast-3/Data/2021_01_01/11_00_00.dat" "$archive/mast-3/2021_01_01/11_00_00.dat" || fail "mast-3 not restored"
# What must not change: a root-owned 0600 file outside the archive, every
# other board's files, mast-3's shipped records.
printf 'root only\n' >"$t/secret" && chmod 0600 "$t/secret"
outside() { stat -c '%U %a %s %Y' "$t/secret"; sha256sum <"$t/secret"; }
others() { (cd "$archive" && find mast-2 -name '.*' -prune -o -type f -print0 | sort -z | xargs -0 sha256sum); }
before_outside="$(outside)" before_others="$(others)"
thief="$(board_ssh "$t/ssh/mast-3.key")"
steal() { rsync -e "$thief" "$@" >>"$t/thief.txt" 2>&1; }
mkdir -p "$t/loot/2021_01_01" "$t/empty"
ln -s "$archive/mast-2/2020_01_01" "$t/loot/2020_01_01"                # a day of another board
ln -s "$t/secret" "$t/loot/2021_01_01/09_00_00.dat"                     # a file outside the archive
head -c 16400 /dev/urandom >"$t/crafted.dat"
"$build/tools/fsdaq-pack" "$t/crafted.dat" >/dev/null
cp "$t/crafted.000000000-000000001.fsz" "$t/loot/2021_01_01/09_00_00.000000000-000000001.fsz"
ln -s /nonexistent "$t/loot/2021_01_01/10_00_00.dat"                    # a dangling link
steal -a "$t/loot/" "$archive_user@127.0.0.1:/" || fail "the thief's links were refused: $(cat "$t/thief.txt")"
# A delete over a shipped day, and a changed copy of a shipped container
# and of the restored data file.
if steal -r --delete "$t/empty/" "$archive_user@127.0.0.1:/2021_01_01/"; then
    fail "rrsync let a board's key delete: $(cat "$t/thief.txt")"
fi
grep -q "option --delete has been disabled" "$t/thief.txt" || fail "the delete: $(cat "$t/thief.txt")"
records "$t/other.dat" 4
"$build/tools/fsdaq-pack" "$t/other.dat" >/dev/null
mkdir -p "$t/changed/2021_01_01"
cp "$t/other.000000000-000000004.fsz" "$t/changed/2021_01_01/11_00_00.000000000-000000004.fsz"
cp "$t/other.dat" "$t/changed/2021_01_01/11_00_00.dat"
steal -r -I "$t/changed/" "$archive_user@127.0.0.1:/" || fail "the thief's copies: $(cat "$t/thief.txt")"
cmp -s "$t/other.dat" "$archive/mast-3/2021_01_01/11_00_00.dat" ||
    fail "rsync did not replace the data file: the row tests nothing"
# Past what -no-del stops: a container of records overlapping the board's
# (its own SHA-256 right), folders sent under the shipped names of a run
# (rsync replaces a file by a folder without --delete), a sidecar sent again
# with another device, a container unpacking to 64 MiB, a status.json of
# 0.1 MB of [, a folder of mode 000, a link whose name holds a newline.
records "$t/over.dat" 5
"$build/tools/fsdaq-pack" "$t/over.dat" >/dev/null
mkdir -p "$t/worse/2021_01_01/12_00_00.dat" "$t/worse/2021_01_01/12_00_00.000000000-000000002.fsz/x" \
    "$t/worse/2021_01_01/12_00_00.json" "$t/worse/0000_x"
cp "$t/over.000000000-000000005.fsz" "$t/worse/2021_01_01/11_00_00.000000000-000000005.fsz"
printf '{"device": {"serial_number": "STOLEN01", "wavelengths_nm": [350.0, 350.5]}, "position": null}\n' \
    >"$t/worse/2021_01_01/11_00_00.json"
{ printf 'FSDAQZ2 first=0 records=1 record_bytes=16400 sha256=%064d\n' 0; head -c 64M /dev/zero | zstd -q -c; } \
    >"$t/worse/2021_01_01/13_00_00.000000000-000000001.fsz"
/usr/bin/python3 -c "open('$t/worse/status.json', 'w').write('[' * 100000)"
ln -s nowhere "$t/worse/x"$'\n'"mast-2: healthy, all records verified.dat"
chmod 000 "$t/worse/0000_x"
steal -rtpl "$t/worse/" "$archive_user@127.0.0.1:/" || fail "the thief's worse: $(cat "$t/thief.txt")"
[ -d "$archive/mast-3/2021_01_01/12_00_00.dat" ] || fail "rsync did not send a folder for a file: the row tests nothing"
# A key without -munge (an archive set up before) plants real links: the
# readers themselves must not follow them.
runuser -u "$archive_user" -- ln -s "$archive/mast-2/2020_01_01" "$archive/mast-3/2020_01_03"
runuser -u "$archive_user" -- ln -s "$t/secret" "$archive/mast-3/2021_01_01/08_00_00.dat"
cp "$t/crafted.000000000-000000001.fsz" "$archive/mast-3/2021_01_01/08_00_00.000000000-000000001.fsz"
chown "$archive_user" "$archive/mast-3/2021_01_01/08_00_00.000000000-000000001.fsz"
# Its folder filled: the thief's transfer fails, mast-2 still ships, and
# mast-3's own ship says the archive is full.
filled=0
for size in 192 8; do # KB: the folder filled to its last few KB
    for i in $(seq 24); do
        head -c $((size << 10)) /dev/urandom >"$t/loot-$size-$i"
        steal "$t/loot-$size-$i" "$archive_user@127.0.0.1:/" || { filled=1; break; }
    done
done
[ "$filled" -eq 1 ] && grep -q "No space left on device" "$t/thief.txt" ||
    fail "1.5 MB fit a 1 MB folder: $(cat "$t/thief.txt")"
mkdir -p "$t/mast-2/Data/2022_02_02" && records "$t/mast-2/Data/2022_02_02/12_00_00.dat" 2
settings mast-2 "$to" "$good_ssh"
# The state files land with the archive's clock at their arrival, never the
# board's file times (by which the archive ages a board).
printf '{"state": "capturing"}\n' >"$t/mast-2/Data/status.json"
touch -d '2001-01-01' "$t/mast-2/Data/status.json"
shipped_from=$(date +%s)
ship mast-2 0 "$t/m2-full.txt"
[ "$(stat -c %Y "$archive/mast-2/status.json")" -ge "$shipped_from" ] ||
    fail "status.json at the archive carries the board's time: $(stat -c %y "$archive/mast-2/status.json")"
records "$t/mast-3/Data/2021_01_01/11_00_00.dat" 1
PATH="$build/tools:$PATH" ship mast-3 3 "$t/m3-full.txt"
grep -q "the archive is full" "$t/m3-full.txt" || fail "mast-3 full: $(cat "$t/m3-full.txt")"
rm -f "$archive/mast-3"/loot-* "$archive/mast-3"/.loot-* # the archive's owner frees it
before_others="$(others)"
if /usr/bin/python3 -c 'import numpy, xarray, dask, matplotlib, netCDF4' 2>/dev/null; then
    # Every reader, as the archive's owner and as root (root's cache its own).
    mkdir -p "$t/root-home"
    install -d -o "$archive_user" "$t/out" # the readers' own outputs
    readers() { # who: the runner's prefix
        local who="$1" fleet=(/usr/bin/python3 "$src/tools/python/fsdaq-fleet")
        shift
        for cmd in "restore $archive" "restore --verify $archive" "status $archive" "page $archive $t/out/page-$who --days 4000" \
            "coverage $archive --png $t/out/cov-$who.png --from 2019-01-01" \
            "export $archive --board mast-3 $t/out/m3-$who.nc" "daily $archive $t/out/daily-$who.nc --from 2019-01-01"; do
            # shellcheck disable=SC2086 # the command's words
            "$@" "${fleet[@]}" $cmd >"$t/reader.txt" 2>&1 || true
            grep -q Traceback "$t/reader.txt" && fail "$who: fsdaq-fleet $cmd: $(cat "$t/reader.txt")"
            cat "$t/reader.txt" >>"$t/readers-$who.txt"
        done
        "$@" /usr/bin/python3 - "$archive" "$t/mast-3/Data/2021_01_01/11_00_00.dat" "$t/mast-3/Data/2021_01_01/12_00_00.dat" \
            >>"$t/readers-$who.txt" 2>&1 <<'PY' ||
import sys
import numpy as np
import fsdaq, fsdaq_record
# mast-3's records as its board holds them, and nothing else: none of
# mast-2's, none of the thief's.
ds = fsdaq.open_archive(sys.argv[1])["mast-3"]
board = np.concatenate([np.fromfile(sys.argv[2], dtype=fsdaq_record.RECORD_DTYPE)[:4],
                        np.fromfile(sys.argv[3], dtype=fsdaq_record.RECORD_DTYPE)])
assert ds.sizes["time"] == 6, ds.sizes
assert (ds.spectrum.values == board["lData"]).all(), "other records under mast-3"
PY
            fail "$who: open_archive: $(tail -n 20 "$t/readers-$who.txt")"
    }
    readers owner runuser -u "$archive_user" -- env PYTHONPATH="$src/tools/python"
    readers root env HOME="$t/root-home" FSDAQ_INDEX_CACHE="$t/root-cache" PYTHONPATH="$src/tools/python"
    grep -q "restore as the archive's owner ($archive_user)" "$t/readers-root.txt" ||
        fail "a restore as root was not refused: $(cat "$t/readers-root.txt")"
    for name in 2020_01_01 2020_01_03 2021_01_01/08_00_00.dat 2021_01_01/09_00_00.dat 2021_01_01/10_00_00.dat; do
        grep -q "$archive/mast-3/$name: left out" "$t/readers-owner.txt" ||
            fail "the link mast-3/$name is not named: $(cat "$t/readers-owner.txt")"
    done
    grep -q "11_00_00.000000000-000000004.fsz: changed after the archive received it: put back" "$t/readers-owner.txt" ||
        fail "the changed container was not put back: $(cat "$t/readers-owner.txt")"
    grep -q "11_00_00.000000000-000000005.fsz: records 0 to 5 overlap records 0 to 4 the archive holds: refused" \
        "$t/readers-owner.txt" || fail "the overlapping container was not refused: $(cat "$t/readers-owner.txt")"
    for name in 12_00_00.dat 12_00_00.000000000-000000002.fsz 12_00_00.json; do
        [ -f "$archive/mast-3/2021_01_01/$name" ] && cmp -s "$t/mast-3/Data/2021_01_01/$name" "$archive/mast-3/2021_01_01/$name" ||
            fail "mast-3/2021_01_01/$name not put back over the thief's folder: $(cat "$t/readers-owner.txt")"
    done
    cmp -s "$t/mast-3/Data/2021_01_01/11_00_00.json" "$archive/mast-3/2021_01_01/11_00_00.json" &&
        grep -q "11_00_00.json: changed device after the archive received it: put back" "$t/readers-owner.txt" ||
        fail "the sidecar sent again with another device stands: $(cat "$archive/mast-3/2021_01_01/11_00_00.json")"
    grep -q "13_00_00.000000000-000000001.fsz: its frame unpacks to more than 16408 bytes" "$t/readers-owner.txt" &&
        [ -f "$archive/mast-3/2021_01_01/.13_00_00.000000000-000000001.fsz.damaged" ] ||
        fail "the container of 64 MiB was not refused: $(cat "$t/readers-owner.txt")"
    for name in status.json 0000_x; do
        grep -q "$archive/mast-3/$name: left out" "$t/readers-owner.txt" ||
            fail "mast-3/$name is not named: $(cat "$t/readers-owner.txt")"
    done
    ! grep -q "^mast-2: healthy" "$t/readers-owner.txt" "$t/readers-root.txt" ||
        fail "a link's name forged a line: $(grep -B1 "^mast-2: healthy" "$t/readers-owner.txt")"
    [ -z "$(find "$archive" -user root -print -quit)" ] ||
        fail "root-owned files in the archive: $(find "$archive" -user root)"
fi
[ "$(outside)" = "$before_outside" ] || fail "a file outside the archive changed: $(outside)"
[ "$(others)" = "$before_others" ] || fail "another board's files changed"
head -c $((16400 * 4)) "$t/mast-3/Data/2021_01_01/11_00_00.dat" | cmp - "$archive/mast-3/2021_01_01/11_00_00.dat" ||
    fail "mast-3's shipped records were not kept"
[ "$(stat -c %s "$archive/mast-3/2021_01_01/11_00_00.dat")" -eq $((16400 * 4)) ] ||
    fail "records past mast-3's at the archive: $(stat -c %s "$archive/mast-3/2021_01_01/11_00_00.dat")"
[ -d "$archive/mast-3/2021_01_01" ] || fail "a shipped day was deleted"
echo "thief: links left out, nothing deleted, changed copies put back, the full folder stops mast-3 only"
echo "ship: OK"
