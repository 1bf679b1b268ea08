#!/usr/bin/env bash
# The Debian package: it builds, holds what a board needs, and installs,
# reinstalls and removes cleanly in a scratch root (its maintainer scripts
# honour DPKG_ROOT), never overwriting a settings file that is there.
# Usage: test_package.sh BUILD_DIR
set -euo pipefail
build_dir="$1"
src="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ] || ! command -v dpkg-deb >/dev/null || ! command -v useradd >/dev/null; then
    echo "SKIP: needs root, dpkg and useradd"
    exit 77
fi
work="$(mktemp -d /tmp/fsdaq-pkg.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    cat "$work/dpkg.err" >&2 2>/dev/null || true
    exit 1
}

# The service unit as installed, its command pointed at this build's daemon.
if command -v systemd-analyze >/dev/null; then
    sed "s#^ExecStart=.*#ExecStart=$(realpath "$build_dir/main/fsdaq")#" \
        "$build_dir/packaging/fsdaq.service" >"$work/fsdaq.service"
    systemd-analyze verify "$work/fsdaq.service" || fail "systemd-analyze rejects the unit"
    echo "unit: $(systemd-analyze security --offline=yes "$work/fsdaq.service" 2>/dev/null | tail -n 1)"
    sed "s#^ExecStart=.*#ExecStart=$src/tools/ship/fsdaq-ship#" \
        "$build_dir/packaging/fsdaq-ship.service" >"$work/fsdaq-ship.service"
    cp "$src/packaging/fsdaq-ship.timer" "$work/"
    sed "s#^ExecStart=[^ ]*#ExecStart=$src/tools/ship/fsdaq-ship#" \
        "$build_dir/packaging/fsdaq-ship-retry.service" >"$work/fsdaq-ship-retry.service"
    cp "$src/packaging/fsdaq-ship-retry.timer" "$work/"
    systemd-analyze verify "$work/fsdaq-ship.service" "$work/fsdaq-ship.timer" \
        "$work/fsdaq-ship-retry.service" "$work/fsdaq-ship-retry.timer" ||
        fail "systemd-analyze rejects the shipping units"
    echo "shipping unit: $(systemd-analyze security --offline=yes "$work/fsdaq-ship.service" 2>/dev/null | tail -n 1)"
    sed "s#^ExecStart=[^ ]*#ExecStart=$src/tools/python/fsdaq-fleet#" \
        "$build_dir/packaging/fsdaq-fleet-watch.service" >"$work/fsdaq-fleet-watch.service"
    cp "$src/packaging/fsdaq-fleet-watch.timer" "$work/"
    systemd-analyze verify "$work/fsdaq-fleet-watch.service" "$work/fsdaq-fleet-watch.timer" ||
        fail "systemd-analyze rejects the watch's units"
fi

(cd "$build_dir" && cpack -G DEB -B "$work" >/dev/null)
deb="$(ls "$work"/fsdaq_*_*.deb)"
echo "built $(basename "$deb") ($(($(stat -c %s "$deb") / 1024)) KiB)"
listing="$(dpkg-deb -c "$deb" | awk '{ print $6 }')"
for f in usr/bin/fsdaq usr/bin/fsdaq-status usr/bin/fsdaq-dump usr/bin/fsdaq-plot usr/bin/fsdaq-probe \
    usr/bin/fsdaq-dctable usr/lib/systemd/system/fsdaq.service usr/share/fsdaq/DeviceSettings.ini.example \
    usr/lib/python3/dist-packages/fsdaq.py usr/lib/python3/dist-packages/fsdaq_record.py usr/lib/python3/dist-packages/fsdaq_files.py usr/share/doc/fsdaq/copyright usr/bin/fsdaq-ship \
    usr/lib/systemd/system/fsdaq-ship.service usr/lib/systemd/system/fsdaq-ship.timer \
    usr/lib/systemd/system/fsdaq-ship-retry.service usr/lib/systemd/system/fsdaq-ship-retry.timer \
    usr/share/fsdaq/fsdaq-ship.default usr/bin/fsdaq-fleet usr/lib/python3/dist-packages/fsdaq_archive.py \
    usr/lib/python3/dist-packages/fsdaq_catalog.py usr/lib/python3/dist-packages/fsdaq_index.py \
    usr/lib/python3/dist-packages/fsdaq_page.py usr/lib/python3/dist-packages/fsdaq_pack.py usr/bin/fsdaq-pack \
    usr/lib/python3/dist-packages/fsdaq_calibration.py usr/lib/python3/dist-packages/fsdaq_flags.py \
    usr/lib/python3/dist-packages/fsdaq_quality.py usr/lib/python3/dist-packages/fsdaq_cf.py usr/lib/python3/dist-packages/fsdaq_shipping.py \
    usr/lib/python3/dist-packages/fsdaq_watch.py usr/lib/python3/dist-packages/fsdaq_catchup.py \
    usr/lib/systemd/system/fsdaq-fleet-watch.service usr/lib/systemd/system/fsdaq-fleet-watch.timer \
    usr/share/fsdaq/fsdaq-fleet-watch.default usr/share/doc/fsdaq/alerts.md; do
    grep -qx "./$f" <<<"$listing" || fail "$f is not in the package"
done
grep -q 'libfsdaq_usbspec_sim.so$' <<<"$listing" || fail "the usbspec library is not in the package"
grep -q 'postinst' <<<"$(dpkg-deb -I "$deb")" || fail "no postinst"

# A scratch root with a dpkg database and the account files of a board.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
printf 'root:x:0:\ndialout:x:20:\ngpio:x:997:\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\ndialout:*::\ngpio:*::\n' >"$root/etc/gshadow"
host_passwd="$(sha256sum /etc/passwd)"
# Dependencies and the architecture are the board's business, not the scratch root's.
dpkg_root() {
    dpkg --root="$root" --force-script-chrootless --force-depends --force-architecture \
        --log=/dev/null "$@" >/dev/null 2>>"$work/dpkg.err"
}

dpkg_root -i "$deb"
[ -x "$root/usr/bin/fsdaq" ] || fail "fsdaq not installed"
uid="$(awk -F: '$1 == "fsdaq" { print $3 }' "$root/etc/passwd")"
[ -n "$uid" ] || fail "no fsdaq user"
grep -q '^dialout:.*fsdaq' "$root/etc/group" || fail "fsdaq is not in dialout"
grep -q '^gpio:.*fsdaq' "$root/etc/group" || fail "fsdaq is not in gpio"
for d in /home/data /home/data/Setting /home/data/Data; do
    [ "$(stat -c %u "$root$d")" = "$uid" ] || fail "$d is not owned by fsdaq"
done
settings="$root/home/data/Setting/DeviceSettings.ini"
cmp -s "$settings" "$root/usr/share/fsdaq/DeviceSettings.ini.example" || fail "no example settings"
[ "$host_passwd" = "$(sha256sum /etc/passwd)" ] || fail "the host's /etc/passwd changed"
grep -q 'fsdaq.darktable.debug=false' "$root/usr/lib/systemd/system/fsdaq.service" ||
    fail "the unit lets the dark-table value lines into the journal"
# `import fsdaq` with Debian's own python3: the module is where it looks.
if [ -x /usr/bin/python3 ]; then
    /usr/bin/python3 -c 'import sys; assert "/usr/lib/python3/dist-packages" in sys.path' ||
        fail "Debian's python3 does not look in /usr/lib/python3/dist-packages"
    if /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
        /usr/bin/python3 -c "import sys; sys.path.insert(0, '$root/usr/lib/python3/dist-packages'); import fsdaq; assert fsdaq.__file__.startswith('$root') and fsdaq.RECORD_BYTES == 16400" ||
            fail "import fsdaq fails from the installed place"
    fi
fi

echo "MinSI=250 ; the user's own" >>"$settings"
dpkg_root -i "$deb"
grep -q "the user's own" "$settings" || fail "a reinstall overwrote the settings"
[ "$(grep -c '^fsdaq:' "$root/etc/passwd")" = 1 ] || fail "a reinstall added the user twice"

dpkg_root -r fsdaq
[ ! -e "$root/usr/bin/fsdaq" ] || fail "fsdaq left after removal"
grep -q "the user's own" "$settings" || fail "the removal took the settings"
dpkg_root -P fsdaq
[ -d "$root/home/data/Data" ] || fail "the purge took the data"
echo "package: installs, reinstalls and removes cleanly; settings and data kept"
