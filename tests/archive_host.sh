# shellcheck shell=bash disable=SC2154  # $t and fail() come from the test that sources it
# An archive host of the test's own, as the README sets one up; sourced by
# the shipping tests. sshd on a free port of 127.0.0.1 logs in a user whose
# shell reads no start-up files (/bin/sh, an empty home it cannot write), so
# nothing of this machine's own logins (root's shell, its version managers)
# runs on a ship. Each board gets its own folder and its own key, restricted
# to rsync in that folder (rrsync), as in the README. The boards' side reads
# nothing of the host's: no ssh config, known_hosts, agent or keys.
#
# Needs $t (the test's folder, removed by the test) and fail(). After
# archive_start: $port, $archive, archive_board NAME, board_ssh NAME,
# start_sshd, stop_sshd.

archive_user=fsdaq-archive-test
archive_home=/var/lib/fsdaq-archive-test

# Returns 77 (skip) when the user can be neither found nor made.
archive_user_ready() {
    if ! id -u "$archive_user" >/dev/null 2>&1; then
        [ "$(id -u)" -eq 0 ] && command -v useradd >/dev/null || return 77
        # A second test making it at the same moment is fine: only "there" counts.
        useradd --system --no-create-home --home-dir "$archive_home" --shell /bin/sh \
            --comment "fsdaq shipping tests, an archive login" "$archive_user" 2>"$t/useradd.err" || true
        id -u "$archive_user" >/dev/null 2>&1 || { cat "$t/useradd.err"; return 77; }
    fi
    # No password, yet not locked: sshd without PAM refuses a locked account.
    if [ "$(getent shadow "$archive_user" | cut -d: -f2)" != '*' ]; then
        [ "$(id -u)" -eq 0 ] && usermod -p '*' "$archive_user" || return 77
    fi
    [ "$(getent passwd "$archive_user" | cut -d: -f7)" = /bin/sh ] ||
        fail "$archive_user exists with another shell than /bin/sh"
    # Empty and not the user's to write: no start-up file can ever appear.
    install -d -o root -g root -m 0755 "$archive_home"
}

archive_start() {
    archive="$t/archive"
    port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    # The archive user reaches its folders and reads its authorized_keys;
    # private keys stay the test's.
    chmod 0711 "$t"
    mkdir -p "$archive" "$t/ssh" /run/sshd
    # The archive's own, as in the README: what it keeps of each board's
    # shipments sits beside the boards' folders, in none of them.
    chown "$archive_user" "$archive"
    chmod 0711 "$t/ssh"
    ssh-keygen -q -t ed25519 -N '' -f "$t/ssh/host_key"
    : >"$t/ssh/authorized_keys"
    chmod 0644 "$t/ssh/authorized_keys"
    printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$t/ssh/host_key.pub")" >"$t/ssh/known_hosts"
    cat >"$t/ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $t/ssh/host_key
AuthorizedKeysFile $t/ssh/authorized_keys
AuthorizedPrincipalsFile none
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers $archive_user
PermitUserRC no
PermitUserEnvironment no
StrictModes no
UsePAM no
PidFile none
EOF
    start_sshd
}

# archive_board NAME [FOLDER]: a key of the board's own, allowed rsync in the
# archive's folder NAME (or FOLDER) and nothing else.
archive_board() {
    local name="$1" folder="${2:-$archive/$1}"
    ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$t/ssh/$name.key"
    install -d -o "$archive_user" -m 0755 "$folder"
    printf 'restrict,command="rrsync -wo -no-del -munge %s" %s\n' "$folder" "$(cat "$t/ssh/$name.key.pub")" \
        >>"$t/ssh/authorized_keys"
}

# board_ssh KEYFILE [KNOWN_HOSTS]: the SSH command of a board using that key.
board_ssh() {
    echo "ssh -F /dev/null -p $port -i $1 -o IdentitiesOnly=yes -o IdentityAgent=none" \
        "-o UserKnownHostsFile=${2:-$t/ssh/known_hosts} -o GlobalKnownHostsFile=/dev/null" \
        "-o BatchMode=yes -o ConnectTimeout=10"
}

start_sshd() {
    /usr/sbin/sshd -D -f "$t/ssh/sshd_config" -E "$t/ssh/sshd.log" &
    sshd_pid=$!
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        kill -0 "$sshd_pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$t/ssh/sshd.log" >&2
    fail "sshd did not come up on port $port"
}

descendants() { local c; for c in $(ps -o pid= --ppid "$1"); do descendants "$c"; echo "$c"; done; }
# The listener and every connection it holds, as a host going down does.
stop_sshd() {
    [ -n "${sshd_pid:-}" ] || return 0
    # shellcheck disable=SC2046 # one pid a word
    kill -9 $(descendants "$sshd_pid") "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=""
}
