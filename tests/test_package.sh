#!/usr/bin/env bash
# The Debian packages: each builds, lintian finds nothing in it (a tag is
# overridden only with a reason), and the board's and the archive's packages
# install, reinstall, remove and purge in systems of their own. Each system is
# this machine's root seen through an overlay (its changes land in a folder of
# the test's) and entered with chroot, so that the maintainer scripts run as
# they do in an image being built: the users made with adduser, the units
# enabled by deb-systemd-helper, every command's --help and manual page
# there, and a purge leaving nothing of the package behind but the data.
# Usage: test_package.sh BUILD_DIR
set -euo pipefail
build_dir="$(realpath "$1")"
src="$(cd "$(dirname "$0")/.." && pwd)"
for tool in dpkg-deb lintian unshare chroot man; do
    command -v "$tool" >/dev/null || {
        echo "SKIP: needs $tool"
        exit 77
    }
done
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (chroot and overlay mounts)"
    exit 77
fi
work="$(mktemp -d /tmp/fsdaq-pkg.XXXXXX)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# --- The units as installed, their commands pointed at this build (and
# their Documentation= at this build's manual pages).
if command -v systemd-analyze >/dev/null; then
    for page in "$build_dir"/packaging/man/*.gz; do
        section="$(basename "$page" .gz)"
        mkdir -p "$work/man/man${section##*.}"
        ln -s "$page" "$work/man/man${section##*.}/"
    done
    export MANPATH="$work/man"
    sed "s#^ExecStart=.*#ExecStart=$build_dir/main/fsdaq#" \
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
    for unit in fsdaq-fleet-restore fsdaq-fleet-verify fsdaq-fleet-watch; do
        sed "s#^ExecStart=[^ ]*#ExecStart=$src/tools/python/fsdaq-fleet#" \
            "$build_dir/packaging/$unit.service" >"$work/$unit.service"
        cp "$build_dir/packaging/$unit.timer" "$work/"
        # The archive's user is made by the package, not here.
        sed -i 's/^User=.*/User=root/; s/^Group=.*/Group=root/' "$work/$unit.service"
        systemd-analyze verify "$work/$unit.service" "$work/$unit.timer" ||
            fail "systemd-analyze rejects $unit"
    done
fi

# --- Build every package. An install rule without a COMPONENT would land in
# no package at all: nothing may be installed outside them.
cmake --install "$build_dir" --component Unspecified --prefix "$work/unpackaged" >/dev/null
if [ -d "$work/unpackaged" ] && [ -n "$(find "$work/unpackaged" -type f -print -quit)" ]; then
    fail "installed by no package (an install() without COMPONENT): $(cd "$work/unpackaged" && find . -type f)"
fi
pkgs="$work/pkgs"
(cd "$build_dir" && cpack -G DEB -B "$pkgs" >/dev/null)
arch="$(dpkg-deb -f "$(ls "$pkgs"/fsdaq_*.deb)" Architecture)"
deb() { ls "$pkgs/$1"_*_"$2".deb; }
declare -A expected=(
    [fsdaq:$arch]="usr/bin/fsdaq usr/bin/fsdaq-status usr/bin/fsdaq-dump usr/bin/fsdaq-probe
        usr/bin/fsdaq-dctable usr/bin/fsdaq-plot usr/bin/fsdaq-pack usr/bin/fsdaq-ship
        usr/lib/systemd/system/fsdaq.service usr/lib/systemd/system/fsdaq-ship.service
        usr/lib/systemd/system/fsdaq-ship.timer usr/lib/systemd/system/fsdaq-ship-retry.service
        usr/lib/systemd/system/fsdaq-ship-retry.timer usr/share/fsdaq/DeviceSettings.ini.example
        usr/share/fsdaq/fsdaq-ship.default usr/share/man/man8/fsdaq.8.gz
        usr/share/man/man5/DeviceSettings.ini.5.gz usr/share/doc/fsdaq/copyright
        usr/share/doc/fsdaq/changelog.gz"
    [fsdaq-archive:all]="usr/bin/fsdaq-fleet usr/lib/systemd/system/fsdaq-fleet-restore.timer
        usr/lib/systemd/system/fsdaq-fleet-verify.timer usr/share/man/man1/fsdaq-fleet.1.gz
        usr/lib/systemd/system/fsdaq-fleet-watch.service usr/lib/systemd/system/fsdaq-fleet-watch.timer
        usr/share/fsdaq/fsdaq-fleet-watch.default usr/share/doc/fsdaq-archive/alerts.md"
    [python3-fsdaq:all]="usr/lib/python3/dist-packages/fsdaq.py
        usr/lib/python3/dist-packages/fsdaq_archive.py"
    [fsdaq-sim:$arch]="usr/bin/fsdaq-atp-sim usr/bin/fsdaq-gps-sim usr/share/man/man1/fsdaq-atp-sim.1.gz"
    [fsdaq-usbspec-sim:$arch]="usr/lib/**/fsdaq/libfsdaq_usbspec.so.1"
)
for key in "${!expected[@]}"; do
    name="${key%%:*}"
    file="$(deb "$name" "${key##*:}")" || fail "no package $name for ${key##*:}"
    listing="$(dpkg-deb -c "$file" | awk '{ print $6 }' | sed 's#^\./##')"
    for f in ${expected[$key]}; do
        # shellcheck disable=SC2053 # a pattern, on purpose
        # "**/": a folder or none (a cross build's libdir has no multiarch part).
        grep -qx -- "$(sed 's#\*\*/#\\([^/]*/\\)\\{0,1\\}#g; s/\([^\\]\)\*/\1[^\/]*/g' <<<"$f")" <<<"$listing" ||
            fail "$f is not in $name"
    done
    maintainer="$(dpkg-deb -f "$file" Maintainer)"
    address='<[^@<>]+@[^@<>]+\.[a-z]+>$'
    if ! [[ "$maintainer" =~ $address ]] || [[ "$maintainer" == *localhost* ]]; then
        fail "$name: the maintainer is no address: $maintainer"
    fi
    echo "built $(basename "$file") ($(($(stat -c %s "$file") / 1024)) KiB)"
done
# Every Python module of the source tree is in python3-fsdaq, without a list.
py_listing="$(dpkg-deb -c "$(deb python3-fsdaq all)")"
for module in "$src"/tools/python/fsdaq*.py; do
    grep -q "dist-packages/$(basename "$module")$" <<<"$py_listing" ||
        fail "$(basename "$module") is not in python3-fsdaq"
done
# The board's package pulls no simulator: the library behind usbspec.h is a
# virtual package, which the simulation provides (or a vendor's adapter).
board_depends="$(dpkg-deb -f "$(deb fsdaq "$arch")" Depends)"
grep -q 'fsdaq-usbspec1' <<<"$board_depends" || fail "fsdaq does not depend on fsdaq-usbspec1"
! grep -q 'fsdaq-sim' <<<"$board_depends" || fail "fsdaq depends on the simulators"
grep -qx 'fsdaq-usbspec1' <<<"$(dpkg-deb -f "$(deb fsdaq-usbspec-sim "$arch")" Provides)" ||
    fail "fsdaq-usbspec-sim does not provide fsdaq-usbspec1"

# --- lintian: nothing at all, or an override that says why.
"$src/tests/lintian_check.sh" "$src/packaging/debian" "$pkgs"/*.deb || fail "lintian"
# Packages of another architecture (the arm64 cross build) are built and
# checked here; installing them is the board's business.
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    echo "packages for $arch built and checked; not installed on $(dpkg --print-architecture)"
    exit 0
fi

# --- Systems of their own: the host's root under an overlay, entered with chroot.
overlay_run() { # name, command... (run in the system as root)
    local dir="$work/roots/$1" f
    shift
    if [ ! -d "$dir" ]; then
        # The system's own account files from its first moment: the host's may
        # change meanwhile (another test making its user), and this system's
        # must not follow.
        mkdir -p "$dir/upper/etc" "$dir/work" "$dir/merged" "$dir/before"
        for f in passwd group shadow gshadow; do
            cp -a "/etc/$f" "$dir/upper/etc/$f"
            cp -a "/etc/$f" "$dir/before/$f"
        done
    fi
    unshare --mount --propagation private bash -s "$dir" "$pkgs" "$@" <<'EOF'
set -e
dir="$1" pkgs="$2"
shift 2
m="$dir/merged"
mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$m"
mount --rbind /dev "$m/dev"
mount -t proc proc "$m/proc"
mount --bind "$pkgs" "$m/mnt"
# No systemd runs there: an image being built.
exec chroot "$m" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    FSDAQ_SET_CLOCK=0 "$@"
EOF
}
in_root() { overlay_run "$root" "$@"; }
in_root_quiet() { in_root "$@" >>"$work/$root.log" 2>&1 || {
    cat "$work/$root.log" >&2
    fail "$root: $* failed"
}; }
dpkg_in_root() { in_root_quiet dpkg --log=/dev/null "$@"; }
upper() { echo "$work/roots/$root/upper"; }

# Every command answers --help, every page of the package reads with man.
helps_and_pages() { # package
    local files cmd page
    files="$(in_root dpkg -L "$1")"
    while read -r cmd; do
        in_root "$cmd" --help >"$work/help.out" 2>&1 || fail "$root: $cmd --help exits $?: $(cat "$work/help.out")"
        grep -qi "usage: $(basename "$cmd")" "$work/help.out" || fail "$root: $cmd --help gives no usage"
    done < <(grep '^/usr/bin/' <<<"$files")
    while read -r page; do
        in_root env MANWIDTH=80 man --warnings -l "$page" >"$work/man.out" 2>"$work/man.err" ||
            fail "$root: man -l $page fails: $(cat "$work/man.err")"
        [ ! -s "$work/man.err" ] || fail "$root: man -l $page warns: $(cat "$work/man.err")"
        grep -q NAME "$work/man.out" || fail "$root: $page has no NAME"
    done < <(grep '^/usr/share/man/.*\.gz$' <<<"$files")
}
# What a purge left: every file the system changed that is not the package
# tools' own record, and is not as it was before.
left_behind() {
    local up f was
    up="$(upper)"
    (cd "$up" && find . -mindepth 1 \( -type f -o -type l -o -type c \) -printf '%P\n') | while read -r f; do
        case "$f" in
        var/lib/dpkg/* | var/log/* | var/cache/debconf/* | var/cache/man/* | \
            etc/passwd- | etc/group- | etc/shadow- | etc/gshadow- | etc/subuid- | etc/subgid- | \
            etc/.pwd.lock | mnt | proc | dev) continue ;;
        esac
        # A file written again as it was is not left behind.
        was="/$f"
        [ ! -e "$up/../before/${f#etc/}" ] || [ "${f%/*}" != etc ] || was="$up/../before/${f#etc/}"
        if [ -f "$up/$f" ] && [ -f "$was" ] && cmp -s "$up/$f" "$was"; then continue; fi
        echo "$f"
    done
    # Folders the package made and left (empty or not).
    (cd "$up" && find . -mindepth 1 -type d -printf '%P\n') | while read -r f; do
        case "$f" in var/lib/dpkg* | var/log* | var/cache/debconf* | var/cache/man* | var/lib/systemd* | mnt | proc | dev) continue ;; esac
        [ -d "/$f" ] || echo "$f/"
    done
}

board_debs=(/mnt/"$(basename "$(deb python3-fsdaq all)")" /mnt/"$(basename "$(deb fsdaq-usbspec-sim "$arch")")"
    /mnt/"$(basename "$(deb fsdaq "$arch")")")
archive_debs=(/mnt/"$(basename "$(deb python3-fsdaq all)")" /mnt/"$(basename "$(deb fsdaq-archive all)")")

# --- A board: installed, checked, reinstalled, removed and purged with data.
root=board
# A board with a gpio group (the host may have none).
in_root getent group gpio >/dev/null || in_root_quiet groupadd --system gpio
host_passwd="$(sha256sum /etc/passwd)"
dpkg_in_root -i "${board_debs[@]}"
in_root getent passwd fsdaq >/dev/null || fail "board: no fsdaq user"
for group in dialout gpio; do
    grep -qw fsdaq <<<"$(in_root getent group "$group")" || fail "board: fsdaq is not in $group"
done
for d in /home/data /home/data/Setting /home/data/Data; do
    [ "$(in_root stat -c %U "$d")" = fsdaq ] || fail "board: $d is not owned by fsdaq"
done
settings="$(upper)/home/data/Setting/DeviceSettings.ini"
cmp -s "$settings" "$src/packaging/DeviceSettings.ini.example" || fail "board: no example settings"
[ "$(in_root readlink -f /etc/systemd/system/multi-user.target.wants/fsdaq.service)" = \
    /usr/lib/systemd/system/fsdaq.service ] || fail "board: fsdaq.service is not enabled"
[ ! -e "$(upper)/etc/systemd/system/timers.target.wants/fsdaq-ship.timer" ] ||
    fail "board: the shipping timer is enabled before an archive is set"
[ "$host_passwd" = "$(sha256sum /etc/passwd)" ] || fail "the host's /etc/passwd changed"
grep -q 'fsdaq.darktable.debug=false' "$(upper)/usr/lib/systemd/system/fsdaq.service" ||
    fail "the unit lets the dark-table value lines into the journal"
in_root /usr/bin/python3 -c 'import fsdaq, fsdaq_shipping; assert fsdaq.RECORD_BYTES == 16400' ||
    fail "board: import fsdaq fails"
helps_and_pages fsdaq
# The daemon finds the library behind usbspec.h where the package put it.
grep -q 'libfsdaq_usbspec.so.1 => /.*/lib/[^/]*/fsdaq/libfsdaq_usbspec.so.1 ' <<<"$(in_root ldd /usr/bin/fsdaq)" ||
    fail "board: fsdaq does not find libfsdaq_usbspec.so.1: $(in_root ldd /usr/bin/fsdaq)"

echo "MinSI=250 ; the user's own" >>"$settings"
dpkg_in_root -i "${board_debs[@]}"
grep -q "the user's own" "$settings" || fail "board: a reinstall overwrote the settings"
[ "$(in_root getent passwd | grep -c '^fsdaq:')" = 1 ] || fail "board: a reinstall added the user twice"
dpkg_in_root -r fsdaq
[ ! -e "$(upper)/usr/bin/fsdaq" ] || fail "board: fsdaq left after removal"
grep -q "the user's own" "$settings" || fail "board: the removal took the settings"
dpkg_in_root -i "${board_debs[@]}"
# The removal masked the package's units; the install takes every mask back
# (a masked shipping timer would refuse the administrator's enable).
for unit in fsdaq.service fsdaq-ship.service fsdaq-ship.timer fsdaq-ship-retry.service fsdaq-ship-retry.timer; do
    [ ! -L "$(upper)/etc/systemd/system/$unit" ] || fail "board: $unit is still masked after a reinstall"
done
in_root_quiet su -s /bin/sh fsdaq -c 'mkdir /home/data/Data/2027_01_03 && : >/home/data/Data/2027_01_03/12_00_00.dat'
dpkg_in_root -P fsdaq fsdaq-usbspec-sim python3-fsdaq
[ -f "$(upper)/home/data/Data/2027_01_03/12_00_00.dat" ] || fail "board: the purge took the data"
grep -q "the user's own" "$settings" || fail "board: the purge took settings the user changed"
in_root getent passwd fsdaq >/dev/null || fail "board: the purge removed the user who owns the data"
[ ! -e "$(upper)/etc/systemd/system/multi-user.target.wants/fsdaq.service" ] ||
    fail "board: the purge left the unit enabled"
echo "board: installs, reinstalls, removes and purges; the user's settings and the data kept"

# --- An upgrade over 0.1.0, one package fsdaq holding every file: a stand-in
# with the paths that moved to the other packages.
root=board-old
old="$work/old/fsdaq"
lib="$(dpkg-deb -c "$(deb fsdaq-usbspec-sim "$arch")" | awk '{ print $6 }' | grep 'libfsdaq_usbspec.so.1$')"
for f in usr/lib/python3/dist-packages/fsdaq.py usr/lib/python3/dist-packages/fsdaq_archive.py \
    usr/bin/fsdaq-fleet usr/bin/fsdaq-atp-sim "${lib#./}"; do
    mkdir -p "$old/$(dirname "$f")"
    echo "0.1.0" >"$old/$f"
done
mkdir -p "$old/DEBIAN"
printf 'Package: fsdaq\nVersion: 0.1.0\nArchitecture: %s\nMaintainer: fsdaq maintainers <m@example.org>\nDescription: fsdaq 0.1.0 in one package\n' \
    "$arch" >"$old/DEBIAN/control"
dpkg-deb --root-owner-group -b "$old" "$pkgs/old-fsdaq_0.1.0_$arch.deb" >/dev/null
dpkg_in_root -i "/mnt/old-fsdaq_0.1.0_$arch.deb"
# As apt runs it: a package that Breaks the old one may deconfigure it.
dpkg_in_root -i --auto-deconfigure "${board_debs[@]}" /mnt/"$(basename "$(deb fsdaq-archive all)")" \
    /mnt/"$(basename "$(deb fsdaq-sim "$arch")")"
[ "$(in_root dpkg-query -W -f '${Version}' fsdaq)" = 0.2.0 ] || fail "board: the upgrade left fsdaq at 0.1.0"
in_root /usr/bin/python3 -c 'import fsdaq; assert fsdaq.RECORD_BYTES == 16400' ||
    fail "board: after the upgrade, fsdaq.py is not the new one"
rm -f "$pkgs/old-fsdaq_0.1.0_$arch.deb"
echo "board: upgrades over the single package of 0.1.0"

# --- A board purged before it recorded anything: nothing is left.
root=board-new
dpkg_in_root -i "${board_debs[@]}"
in_root /usr/bin/python3 -c 'import fsdaq_archive' # compiled modules written as root
dpkg_in_root -P fsdaq fsdaq-usbspec-sim python3-fsdaq
left="$(left_behind)"
[ -z "$left" ] || fail "board: a purge left behind: $left"
echo "board: a purge leaves nothing behind"

# --- The archive host.
root=archive
dpkg_in_root -i "${archive_debs[@]}"
in_root getent passwd fsdaq-archive >/dev/null || fail "archive: no fsdaq-archive user"
[ "$(in_root stat -c %U:%a /srv/fsdaq/archive)" = fsdaq-archive:755 ] || fail "archive: the archive's folder"
[ "$(in_root stat -c %U:%a /srv/fsdaq/.ssh)" = fsdaq-archive:700 ] || fail "archive: .ssh"
for timer in fsdaq-fleet-restore.timer fsdaq-fleet-verify.timer; do
    [ -L "$(upper)/etc/systemd/system/timers.target.wants/$timer" ] || fail "archive: $timer is not enabled"
done
[ ! -e "$(upper)/etc/systemd/system/timers.target.wants/fsdaq-fleet-watch.timer" ] ||
    fail "archive: the watch's timer is enabled before it has its settings"
[ ! -e "$(upper)/usr/bin/fsdaq" ] || fail "archive: the board's daemon came with the archive"
helps_and_pages fsdaq-archive
for sub in status restore page coverage export daily calibration; do
    in_root fsdaq-fleet "$sub" --help >/dev/null || fail "archive: fsdaq-fleet $sub --help"
done
in_root_quiet su -s /bin/sh fsdaq-archive -c 'mkdir /srv/fsdaq/archive/mast-07 && : >/srv/fsdaq/archive/mast-07/x.dat'
dpkg_in_root -P fsdaq-archive python3-fsdaq
[ -f "$(upper)/srv/fsdaq/archive/mast-07/x.dat" ] || fail "archive: the purge took the archive"
in_root getent passwd fsdaq-archive >/dev/null || fail "archive: the purge removed the archive's owner"
root=archive-new
dpkg_in_root -i "${archive_debs[@]}"
dpkg_in_root -P fsdaq-archive python3-fsdaq
left="$(left_behind)"
[ -z "$left" ] || fail "archive: a purge left behind: $left"
echo "archive: installs and purges; the archive kept, nothing else left"
