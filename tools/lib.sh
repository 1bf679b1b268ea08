# Shell helpers of the project's scripts; sourced, not run.

# add_foreign_arch ARCH: lets apt install ARCH's packages (multiarch), under
# the same lock as install_missing.
add_foreign_arch() {
    grep -qx "$1" <<<"$(dpkg --print-foreign-architectures)" && return 0
    local sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    (
        flock 9
        $sudo_cmd dpkg --add-architecture "$1"
    ) 9>"${TMPDIR:-/tmp}/fsdaq-install.lock"
}

# Installs those of the named Debian packages that are missing (apt-get, as
# root or through sudo).
install_missing() {
    local missing=() p
    for p in "$@"; do
        grep -q "install ok installed" <<<"$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "Installing: ${missing[*]}"
    local sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    # One installer at a time: CI's stages install side by side, and apt
    # refuses a second instance rather than waiting for the first.
    (
        flock 9
        $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 update -qq
        DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 install -y \
            --no-install-recommends "${missing[@]}"
    ) 9>"${TMPDIR:-/tmp}/fsdaq-install.lock"
}

# make_sim_root ROOT MODEL UID MINSI [EXTRA_GPS_LINE]: a data root for the
# daemon on simulated hardware: Setting/, Data/, a fake `gpio` in ROOT/bin
# that logs its arguments to ROOT/gpio.log, and settings whose spectrometer
# and receiver are the simulators' links ROOT/atp and ROOT/gps (9600 baud).
make_sim_root() {
    local root="$1" model="$2" uid="$3" minsi="$4" extra="${5:-}"
    mkdir -p "$root/Setting" "$root/Data" "$root/bin"
    printf '#!/bin/sh\necho "gpio $*" >> %s/gpio.log\n' "$root" >"$root/bin/gpio"
    chmod +x "$root/bin/gpio"
    cat >"$root/Setting/DeviceSettings.ini" <<INI
[FS]
Model=$model
Port=$root/atp
UID=$uid
AEMax=0.8
AEMin=0.5
Depth=65535
MinSI=$minsi
[GPS]
Port=$root/gps
Baud=9600
$extra
INI
}

# make_dark_table ROOT PIXELS: a whole 28-row dark table of PIXELS values of
# 100 in ROOT/Data/DCTable.txt (dark subtraction applied, and not the spectrum).
make_dark_table() {
    awk -v n="$2" 'BEGIN {
        split("1 2 3 4 5 6 7 8 9 10 20 30 40 50 60 70 80 90 100 200 300 400 500 600 700 800 900 1000", t)
        for (r = 1; r <= 28; r++) { line = t[r]; for (i = 0; i < n; i++) line = line ",100"; print line }
    }' >"$1/Data/DCTable.txt"
}
