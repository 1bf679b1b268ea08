#!/usr/bin/python3
"""A night at the floor: the daemon asleep by the sun against the same daemon
by day and against an idle process, side by side.

Each daemon runs on the simulators with its wall clock alone faked by
libfaketime (at night: Frankfurt in January at 01:00 UTC, FS/SunMinElevation=5;
by day: the same place at noon in June), FSDAQ_SET_CLOCK=0. Once the night
daemon says "night" (and the day one records), the bench counts for a window
each process's wake-ups (the voluntary and involuntary context switches of all
its threads) and its CPU time (user + system), and prints them as
`name value unit` lines.

Usage: bench/night_floor.py BUILD_DIR [SECONDS]   (default 120)
"""
import datetime as dt
import glob
import os
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
WINDOW = float(sys.argv[2]) if len(sys.argv) > 2 else 120.0
TICK = os.sysconf("SC_CLK_TCK")


def counters(pid):
    """(wake-ups, CPU seconds) of a process, all threads."""
    wakes = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        wakes += int(line.split()[1])
        except OSError:
            pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return wakes, (int(fields[11]) + int(fields[12])) / TICK


def board(folder, utc, limit):
    """Simulators and a daemon whose clock reads `utc` now."""
    os.makedirs(os.path.join(folder, "Setting"))
    os.makedirs(os.path.join(folder, "Data"))
    off = utc.timestamp() - time.time()
    with open(os.path.join(folder, "faketime"), "w") as f:
        f.write(f"{'+' if off >= 0 else '-'}{abs(off):.3f}\n")
    env = dict(os.environ, FSDAQ_SET_CLOCK="0", FSDAQ_ROOT=folder, TZ="UTC")
    procs = [subprocess.Popen([os.path.join(BUILD, "tools", "fsdaq-atp-sim"), "--link", f"{folder}/atp", "--seed", "3"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env),
             subprocess.Popen([os.path.join(BUILD, "tools", "fsdaq-gps-sim"), "--link", f"{folder}/gps", "--rate", "1",
                               "--baud", "9600", "--offset-ms", str(int(off * 1000)), "--position", "50.11,8.68,100"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)]
    for _ in range(100):
        if os.path.exists(f"{folder}/atp") and os.path.exists(f"{folder}/gps"):
            break
        time.sleep(0.1)
    with open(os.path.join(folder, "Setting", "DeviceSettings.ini"), "w") as f:
        f.write(f"[FS]\nModel=WEMBA\nPort={folder}/atp\nUID=ATP00001\nAEMax=0.8\nAEMin=0.5\nDepth=65535\n"
                f"MinSI=1000\nSunMinElevation={limit}\n[GPS]\nPort={folder}/gps\nBaud=9600\n")
    bindir = os.path.join(folder, "bin")
    os.makedirs(bindir)
    with open(os.path.join(bindir, "gpio"), "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(os.path.join(bindir, "gpio"), 0o755)
    faketime = glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1")[0]
    waits = os.path.join(BUILD, "tests", "libfsdaq_faketime_waits.so")
    env.update(PATH=bindir + os.pathsep + env["PATH"], LD_PRELOAD=f"{waits} {faketime}",
               FAKETIME_TIMESTAMP_FILE=os.path.join(folder, "faketime"), FAKETIME_NO_CACHE="1",
               FAKETIME_DONT_FAKE_MONOTONIC="1", QT_LOGGING_RULES="fsdaq.pass.debug=false;fsdaq.darktable.debug=false")
    daemon = subprocess.Popen([os.path.join(BUILD, "main", "fsdaq")], stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(folder, "daemon.log"), "w"), env=env, cwd=folder)
    return daemon, procs


def state(folder):
    import json

    try:
        with open(os.path.join(folder, "Data", "status.json")) as f:
            return json.load(f).get("state")
    except (OSError, ValueError):
        return None


def main():
    top = tempfile.mkdtemp(prefix="fsdaq-night-")
    night_dir, day_dir = os.path.join(top, "night"), os.path.join(top, "day")
    night, sims1 = board(night_dir, dt.datetime(2027, 1, 10, 1, 0, tzinfo=dt.timezone.utc), 5)
    day, sims2 = board(day_dir, dt.datetime(2027, 6, 21, 11, 0, tzinfo=dt.timezone.utc), 5)
    idle = subprocess.Popen(["sleep", str(int(WINDOW) + 600)])
    try:
        deadline = time.time() + 120
        while time.time() < deadline and (state(night_dir) != "night" or state(day_dir) != "capturing"):
            time.sleep(1)
        time.sleep(5)  # past the first status writes of each state
        before = {name: counters(p.pid) for name, p in (("night", night), ("day", day), ("idle", idle))}
        time.sleep(WINDOW)
        after = {name: counters(p.pid) for name, p in (("night", night), ("day", day), ("idle", idle))}
    finally:
        for p in [night, day, idle] + sims1 + sims2:
            p.terminate()
        for p in [night, day, idle] + sims1 + sims2:
            p.wait(timeout=30)
    minutes = WINDOW / 60.0
    out = {}
    for name in ("night", "day", "idle"):
        wakes = after[name][0] - before[name][0]
        cpu = after[name][1] - before[name][1]
        out[name] = (wakes / minutes, cpu / WINDOW * 100)
        print(f"night_floor_wakeups_per_min_{name} {wakes / minutes:.2f} /min")
        print(f"night_floor_cpu_percent_{name} {cpu / WINDOW * 100:.3f} %")
    ratio = out["night"][1] / out["day"][1] if out["day"][1] > 0 else float("nan")
    print(f"night_floor_cpu_night_over_day {ratio:.4f} x")
    print(f"# {WINDOW:.0f} s window; the night daemon's states: {state(night_dir)}; logs in {top}")


if __name__ == "__main__":
    main()
