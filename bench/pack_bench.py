"""What the records cost on the link, packed, against a general compressor
and the bound the noise sets.

  pack_bench.py WORK_DIR [--build build] [--minsi 60] [--pixels 2048] [--level 3]

A day of records as a board in the sun writes them: a solar-like spectrum
(a 5778 K black body through a spectrometer's response, absorption lines,
the atmosphere's bands), the light following the sun's height and passing
clouds, auto exposure keeping the signal in its band (the daemon's rule:
re-aimed at 0.8 of full scale when it leaves 0.5 to 0.8), charge counted
with Poisson shot noise (1 electron a count) and 8 counts of read noise,
the dark level subtracted. Then:

- fsdaq-ship (the default packing) to a local archive through a
  remote-shell shim, once an hour as the records come (24 ships) and the
  whole day in one ship: rsync's own count of bytes on the wire over the
  records' bytes (each record 16400). Every record restored at the archive
  must equal the board's.
- the same records as containers alone, hourly and for the day, as version
  1's containers (the packing before), and under xz -9 laid out by plane
  (version 1's layout), hourly and for the day;
- the noise bound: what the shot and read noise leave of each pixel, the
  entropy of a rounded Gaussian of the true variance (lambda + 8^2) each
  (the other words cost nothing in it), over 16400;
- fsdaq-pack's CPU seconds and peak memory for an hourly ship and for a
  day, and a whole hourly ship's (fsdaq-ship with its rsync, sha256sum and
  fsdaq-pack, and here the archive's rsync too, as the shim runs it on this
  machine: an upper bound), measured here; an ARM board's figure is stated
  as an estimate at
  6x this machine's CPU time (a Cortex-A53 at 1.2 GHz against one core of
  this x86 VM, integer code; memory is the same).

Prints "name value unit" lines.
"""

import argparse
import lzma
import os
import re
import shutil
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "python"))
import fsdaq_pack  # noqa: E402

R = 16400
DTYPE = np.dtype([("it", "<u4"), ("px", "<i4", (4096,)), ("temp", "<f4"), ("t", "<f8")])
ARM_FACTOR = 6.0
DEPTH = 65535
READ_NOISE = 8.0
DARK_OFFSET, DARK_RATE = 500.0, 0.5  # counts, counts a ms


def solar_shape(pixels, rng):
    wl = np.linspace(340, 1020, pixels)
    lam = wl * 1e-9
    planck = 1 / (lam**5 * (np.exp(6.626e-34 * 3e8 / (lam * 1.381e-23 * 5778)) - 1))
    shape = planck / planck.max() * np.exp(-(((wl - 600) / 230) ** 2))
    for _ in range(60):
        c, w, d = rng.uniform(350, 1000), rng.uniform(0.3, 2.5), rng.uniform(0.1, 0.7)
        shape *= 1 - d * np.exp(-(((wl - c) / w) ** 2))
    for c, w, d in ((687, 3, 0.6), (760, 2.5, 0.85), (940, 15, 0.6)):
        shape *= 1 - d * np.exp(-(((wl - c) / w) ** 2))
    return shape / shape.max()


def day(minsi_s, pixels, seed=2):
    """A day of records from 06:00 and the noise bound in bytes a record."""
    rng = np.random.default_rng(seed)
    shape = solar_shape(pixels, rng)
    n = int(86400 // minsi_s)
    rec = np.zeros(n, DTYPE)
    bits = 0.0
    it = 100
    for r in range(n):
        s = r * minsi_s
        height = max(0.05, np.sin(np.pi * min(s / (12 * 3600), 1)))
        cloud = 0.7 + 0.3 * np.cos(2 * np.pi * s / 900.0) * (np.sin(s / 3000) > 0)
        rate = shape * height * cloud * 600.0  # counts a ms
        level = rate.max() * it
        if level > 0.8 * DEPTH or level < 0.5 * DEPTH:
            it = int(np.clip(0.8 * DEPTH / rate.max(), 1, 60000))
        collected = rate * it + DARK_RATE * it
        v = DARK_OFFSET + rng.poisson(collected) + READ_NOISE * rng.standard_normal(pixels)
        v = np.clip(np.round(v), 0, DEPTH)
        rec["px"][r, :pixels] = (v - DARK_OFFSET - np.round(DARK_RATE * it)).astype("i4")
        rec["it"][r] = it
        rec["temp"][r] = 25 + 3 * np.sin(s / 7200) + rng.normal(0, 0.05)
        rec["t"][r] = 1796083200000.0 + 6 * 3600e3 + s * 1000 + rng.integers(0, 40)
        bits += (0.5 * np.log2(2 * np.pi * np.e * (collected + READ_NOISE**2))).sum()
    return rec, bits / 8 / n


def timed(cmd):
    """(stdout, CPU s, peak kB) of a command and its children (zstd)."""
    r = subprocess.run(["/usr/bin/time", "-f", "TIME %U %S %M", *cmd], capture_output=True, text=True, check=True)
    m = re.search(r"TIME ([\d.]+) ([\d.]+) (\d+)", r.stderr)
    return r.stdout, float(m.group(1)) + float(m.group(2)), int(m.group(3))


SHIPS = []  # (CPU s, peak kB) of each ship that sent records


def ship(rsh, root, archive, env):
    r = subprocess.run(["/usr/bin/time", "-f", "TIME %U %S %M", os.path.join(HERE, "..", "tools", "ship", "fsdaq-ship"),
                        "--root", root, "--to", f"localhost:{archive}", "--board", "b"], capture_output=True, text=True,
                       env=env, check=True)
    m = re.search(r"TIME ([\d.]+) ([\d.]+) (\d+)", r.stderr)
    SHIPS.append((float(m.group(1)) + float(m.group(2)), int(m.group(3))))
    return int(re.search(r"(\d+) bytes on the wire", r.stdout).group(1))


def shipped_ratio(work, rec, per_ship, env, name):
    """Ships `rec` per_ship records at a time: bytes on the wire over 16400 a record."""
    root = os.path.join(work, name, "board")
    archive = os.path.join(work, name, "archive")
    day_dir = os.path.join(root, "Data", "2026_12_01")
    os.makedirs(day_dir)
    path = os.path.join(day_dir, "06_00_00.dat")
    ship(env["RSYNC_RSH"], root, archive, env)  # the start: nothing yet
    wire = 0
    for a in range(0, len(rec), per_ship):
        with open(path, "ab") as f:
            f.write(rec[a : a + per_ship].tobytes())
        wire += ship(env["RSYNC_RSH"], root, archive, env)
    fsdaq_pack.restore_board(os.path.join(archive, "b"))
    with open(os.path.join(archive, "b", "2026_12_01", "06_00_00.dat"), "rb") as f:
        if f.read() != rec.tobytes():
            sys.exit(f"{name}: the records restored at the archive differ from the board's")
    shutil.rmtree(os.path.join(work, name))
    return wire / len(rec) / R


def containers(work, build, rec, per, level):
    """Bytes of the containers alone, and fsdaq-pack's CPU s and peak kB for one of `per` records."""
    path = os.path.join(work, "alone.dat")
    with open(path, "wb") as f:
        f.write(rec.tobytes())
    total, cpu, peak = 0, [], 0
    for a in range(0, len(rec), per):
        out, s, kb = timed([os.path.join(build, "tools", "fsdaq-pack"), path, "--first", str(a), "--end",
                            str(min(a + per, len(rec))), "--max", str(per), "--level", str(level)])
        for name in out.split():
            total += os.path.getsize(name)
            os.unlink(name)
        cpu.append(s)
        peak = max(peak, kb)
    os.unlink(path)
    return total / len(rec) / R, float(np.median(cpu)), peak


def version_1(rec, per, level):
    """Version 1's containers (the records' own bytes by plane, zstd), as fsdaq-pack wrote them before."""
    total = 0
    for a in range(0, len(rec), per):
        total += len(subprocess.run(["zstd", "-q", f"-{level}", "-c"], input=fsdaq_pack.transpose(
            rec[a : a + per].tobytes()), capture_output=True, check=True).stdout)
    return total / len(rec) / R


def xz_by_plane(rec, per):
    total = 0
    for a in range(0, len(rec), per):
        total += len(lzma.compress(fsdaq_pack.transpose(rec[a : a + per].tobytes()), preset=9))
    return total / len(rec) / R


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("work")
    p.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    p.add_argument("--minsi", type=float, default=60.0)
    p.add_argument("--pixels", type=int, default=2048)
    p.add_argument("--level", type=int, default=3)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rec, bound = day(a.minsi, a.pixels)
    hour = int(3600 // a.minsi)
    rsh = os.path.join(work, "rsh")
    with open(rsh, "w") as f:
        f.write('#!/bin/sh\nshift\nexec "$@"\n')
    os.chmod(rsh, 0o755)
    env = dict(os.environ, RSYNC_RSH=rsh, FSDAQ_SHIP_SETTINGS="/dev/null", FSDAQ_SET_CLOCK="0",
               PATH=os.path.join(build, "tools") + os.pathsep + os.environ["PATH"])
    print(f"pack_records_a_day {len(rec)} records ({a.pixels} pixels, a record every {a.minsi:g} s)")
    print(f"pack_wire_ratio_hourly {shipped_ratio(work, rec, hour, env, 'hourly'):.3f} x")
    hourly = SHIPS[1:]  # the start sent nothing
    cpu = float(np.median([c for c, _ in hourly]))
    print(f"pack_ship_cpu_s_hourly {cpu:.2f} s")
    print(f"pack_ship_arm_cpu_s_hourly_estimate {ARM_FACTOR * cpu:.1f} s")
    print(f"pack_ship_peak_memory_hourly {max(k for _, k in hourly) / 1024:.0f} MB")
    print(f"pack_wire_ratio_day {shipped_ratio(work, rec, len(rec), env, 'day'):.3f} x")
    for name, per in (("hourly", hour), ("day", len(rec))):
        ratio, cpu, peak = containers(work, build, rec, per, a.level)
        print(f"pack_containers_ratio_{name} {ratio:.3f} x")
        print(f"pack_xz9_by_plane_ratio_{name} {xz_by_plane(rec, per):.3f} x")
        print(f"pack_version1_ratio_{name} {version_1(rec, per, a.level):.3f} x")
        print(f"pack_cpu_s_{name} {cpu:.3f} s")
        print(f"pack_arm_cpu_s_{name}_estimate {ARM_FACTOR * cpu:.2f} s")
        print(f"pack_peak_memory_{name} {peak / 1024:.0f} MB")
    print(f"pack_noise_bound_ratio {bound / R:.3f} x")
