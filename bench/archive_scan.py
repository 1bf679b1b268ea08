"""archive_scan_mb_s: `fsdaq-fleet daily` over a synthetic archive against
a plain numpy loop reading the same files (the page cache warm for both:
what is measured is the work on the records, not the disk).

  archive_scan.py ARCHIVE_DIR [--boards 10] [--minsi 60]

Prints "name value unit" lines.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "python"))
import fsdaq  # noqa: E402
import fsdaq_archive  # noqa: E402


def make_archive(top, boards, minsi_s, pixels=2048):
    """One day per board at one record every minsi_s seconds: a smooth curve
    with a line, noise, a dark offset, as the simulated detector gives."""
    n = int(86400 // minsi_s)
    x = np.arange(pixels) / pixels
    curve = 30000 * np.exp(-(((x - 0.45) / 0.25) ** 2)) + 20000 * np.exp(-(((x - 0.6) / 0.002) ** 2))
    for b in range(boards):
        rng = np.random.default_rng(b)
        day = os.path.join(top, f"board{b:02d}", "2026_12_01")
        os.makedirs(day, exist_ok=True)
        rec = np.zeros(n, dtype=fsdaq.RECORD_DTYPE)
        rec["usExposureTimeInMS"] = 100
        rec["fTemperature"] = 25.0
        rec["dTimes"] = 1796083200000.0 + 1000.0 * minsi_s * np.arange(n)
        rec["lData"][:, :pixels] = (curve * rng.uniform(0.8, 1.2, (n, 1)) + rng.normal(0, 40, (n, pixels))).astype("i4")
        rec.tofile(os.path.join(day, "00_00_00.dat"))
        with open(os.path.join(top, f"board{b:02d}", "WavelengthInfo.txt"), "w") as f:
            f.write("wavelength = { " + ", ".join(f"{400 + 0.2 * i:.2f}" for i in range(pixels)) + "}")


def plain_loop(top):
    """The same medians with numpy alone: read each file, median per day."""
    out = []
    for board in sorted(os.listdir(top)):
        for path in sorted(fsdaq_archive.data_files(os.path.join(top, board))):
            rec = np.fromfile(path, dtype=fsdaq.RECORD_DTYPE, count=os.path.getsize(path) // fsdaq.RECORD_BYTES)
            day = rec["dTimes"].astype("int64").astype("datetime64[ms]").astype("datetime64[D]")
            for d in np.unique(day):
                out.append(np.median(rec["lData"][day == d, :2048], axis=0))
    return out


def best_of(runs, fn):
    best = float("inf")
    result = None
    for _ in range(runs):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("archive")
    p.add_argument("--boards", type=int, default=10)
    p.add_argument("--minsi", type=float, default=60.0)
    a = p.parse_args()
    import dask

    path = os.path.join(HERE, "..", "tools", "python", "fsdaq-fleet")
    loader = importlib.machinery.SourceFileLoader("fsdaq_fleet", path)
    fleet = importlib.util.module_from_spec(importlib.util.spec_from_loader("fsdaq_fleet", loader))
    loader.exec_module(fleet)

    make_archive(a.archive, a.boards, a.minsi)
    total_mb = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(a.archive)
                   for f in fs if f.endswith(".dat")) / 1e6
    loop_s, loop_out = best_of(3, lambda: plain_loop(a.archive))
    print(f"archive_scan_loop_mb_s {total_mb / loop_s:.0f} MB/s")
    for workers in (1, 2):
        def daily():
            with dask.config.set(scheduler="threads", num_workers=workers):
                return fleet.daily_dataset(a.archive).compute()
        s, ds = best_of(3, daily)
        if not np.allclose(np.stack(loop_out), ds["median_spectrum"].values):
            sys.exit("daily and the plain loop disagree")
        print(f"archive_scan_mb_s_{workers}w {total_mb / s:.0f} MB/s")
        print(f"archive_scan_ratio_{workers}w {loop_s / s:.2f} x")
