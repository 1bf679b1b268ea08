"""Reading the campaign's archive: what an open costs, and `fsdaq-fleet
daily` against a plain numpy loop.

  archive_scan.py WORK_DIR [--sizes 5x20,10x40,20x60] [--boards 10] [--minsi 60]

Open: synthetic archives in the boards' own layout (a folder per board, a
day folder per day holding one run of a day at one record a minute, its
sidecar as the daemon writes it, the board's WavelengthInfo.txt), at three
sizes (boards x days). The data files are sparse: an open reads no record,
so they hold no bytes, and their indexes are written by the generator as
the one who wrote the records would (times a minute apart, integration
times of an auto exposure). Each archive is opened once to make its
catalogues, then measured warm: CPU seconds, bytes read through system
calls (/proc/self/io rchar: everything an open reads is read, never mapped),
and Dask tasks. A line through the three sizes (a + b x records) is the law
printed, and extrapolated to the campaign: 100 boards x 365 days at one
record a minute (52.6 M records, 36 500 files).

Daily: 10 boards x 1 day of realistic spectra at MinSI 60 s; `daily` on
one and two workers against a plain loop that reads each file with numpy
and takes the same two medians per day (spectrum and counts per ms), the
page cache warm for both.

Prints "name value unit" lines; what each size measured, and the law, on
standard error.
"""

import argparse
import glob
import importlib.machinery
import importlib.util
import json
import os
import shutil
import struct
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "python"))
import fsdaq  # noqa: E402
import fsdaq_archive  # noqa: E402
import fsdaq_index  # noqa: E402

R = fsdaq.RECORD_BYTES
DAY_MS = 86400000
START_MS = 1796083200000  # 2026-12-01T00:00Z
CAMPAIGN = {"boards": 100, "days": 365, "per_day": 1440}


def sidecar(pixels, serial, day_ms):
    """A sidecar shaped like the daemon's (its size matters to a cold open)."""
    return {
        "software": {"name": "fsdaq", "version": "bench", "build_date": "2026-12-01"},
        "host": serial,
        "data_file": "00_00_00.dat",
        "capture_started_utc": str(np.datetime64(day_ms, "ms")) + "Z",
        "settings": {"FS": {"Model": "WEMBA", "Port": "/dev/ttyS1", "UID": serial, "AEMax": "0.8",
                            "AEMin": "0.5", "Depth": "65535", "MinSI": "60000"},
                     "GPS": {"Port": "/dev/ttyS2", "Baud": "9600"}},
        "device": {"model": "WEMBA", "part_number": "ATP5020P", "serial_number": serial, "pixels": pixels,
                   "min_integration_ms": 1, "max_integration_ms": 60000,
                   "wavelengths_nm": [round(400 + 0.2 * i + 1e-6 * i * i, 4) for i in range(pixels)]},
        "dark_table": {"rows": 28, "sha256": "0" * 64},
        "dark": {"state": "applied"},
        "clock": {"outcome": "set"},
        "position": {"latitude_deg": 48.5, "longitude_deg": 11.25, "altitude_m": 545.4, "satellites": 8,
                     "hdop": 0.9, "read_utc": str(np.datetime64(day_ms, "ms")) + "Z"},
    }


def make_sparse_archive(top, boards, days, per_day=1440, pixels=2048):
    """Boards x days of sparse day files with their sidecars, then (once the
    files are still) their indexes."""
    made = []
    for b in range(boards):
        board = os.path.join(top, f"mast-{b:03d}")
        os.makedirs(board, exist_ok=True)
        with open(os.path.join(board, "WavelengthInfo.txt"), "w") as f:
            f.write("wavelength = { " + ", ".join(f"{400 + 0.2 * i:.2f}" for i in range(pixels)) + "}")
        for d in range(days):
            day_ms = START_MS + d * DAY_MS
            folder = os.path.join(board, str(np.datetime64(day_ms, "ms").astype("datetime64[D]")).replace("-", "_"))
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, "00_00_00.dat")
            with open(path, "wb") as f:
                f.truncate(per_day * R)
            with open(path[:-4] + ".json", "w") as f:
                json.dump(sidecar(pixels, f"ATP{b:05d}", day_ms), f, indent=4)
            made.append((path, day_ms))
    time.sleep(fsdaq_index.SETTLE_NS / 1e9 + 0.2)
    rng = np.random.default_rng(0)
    for path, day_ms in made:
        times = day_ms + 60000.0 * np.arange(per_day) + rng.uniform(0, 300, per_day)
        fsdaq_index.write(path, times, rng.integers(15, 240, per_day))


def rchar():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def measure_open(top, start=None):
    """(CPU s, bytes read, tasks, records) of opening every board of an archive."""
    import warnings

    import dask.array  # noqa: F401  (the libraries' own start is not the open's)
    import xarray  # noqa: F401

    cpu, read = time.process_time(), rchar()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        datasets = fsdaq_archive.open_archive(top, start)
    cpu, read = time.process_time() - cpu, rchar() - read
    tasks = sum(len(ds.__dask_graph__() or {}) for ds in datasets.values())
    records = sum(ds.sizes["time"] for ds in datasets.values())
    return cpu, read, tasks, records


def fit(xs, ys):
    """a, b of y = a + b x, least squares."""
    b, a = np.polyfit(np.asarray(xs, float), np.asarray(ys, float), 1)
    return a, b


def open_rows(work, sizes):
    rows = []
    for boards, days in sizes:
        top = os.path.join(work, f"open-{boards}x{days}")
        shutil.rmtree(top, ignore_errors=True)
        make_sparse_archive(top, boards, days)
        cold = measure_open(top)  # makes the catalogues
        warm = min((measure_open(top) for _ in range(3)), key=lambda m: m[0])
        rows.append((boards, days, cold, warm))
        print(f"# open {boards} boards x {days} days: {warm[3]} records, cold {cold[0]:.2f} s CPU "
              f"{cold[1] / 1e6:.1f} MB, warm {warm[0]:.2f} s CPU {warm[1] / 1e6:.1f} MB {warm[2]} tasks", file=sys.stderr)
        shutil.rmtree(top, ignore_errors=True)
    n = [w[3] for _, _, _, w in rows]
    cpu_a, cpu_b = fit(n, [w[0] for _, _, _, w in rows])
    byte_a, byte_b = fit(n, [w[1] for _, _, _, w in rows])
    goal = CAMPAIGN["boards"] * CAMPAIGN["days"] * CAMPAIGN["per_day"]
    board_days = [b * d for b, d, _, _ in rows]
    print(f"# law: open CPU = {cpu_a:.3f} s + {cpu_b * 1e9:.1f} ns x records; "
          f"read = {byte_a / 1e3:.1f} kB + {byte_b:.2f} B x records", file=sys.stderr)
    print(f"archive_open_law_cpu_ns_per_record {cpu_b * 1e9:.1f} ns")
    print(f"archive_open_law_read_bytes_per_record {byte_b:.2f} B")
    print(f"archive_open_campaign_cpu_s {cpu_a + cpu_b * goal:.1f} s")
    print(f"archive_open_campaign_read_gb {(byte_a + byte_b * goal) / 1e9:.2f} GB")
    print(f"archive_open_bytes_per_record {max(w[1] / w[3] for _, _, _, w in rows):.2f} B")
    print(f"archive_open_tasks_per_board_day {max(w[2] / bd for (_, _, _, w), bd in zip(rows, board_days)):.2f} tasks")
    print(f"archive_open_cold_bytes_per_record {max(c[1] / c[3] for _, _, c, _ in rows):.1f} B")


def grown_row(work, boards=10, days=3):
    """An open after each board's last day file grew by a record (a ship
    appended to the running file): every record that file had indexed is
    compared with the file, 12 bytes a record read where they lie."""
    top = os.path.join(work, "grown")
    shutil.rmtree(top, ignore_errors=True)
    make_sparse_archive(top, boards, days)
    last = sorted(glob.glob(os.path.join(top, "*", "*", "00_00_00.dat")))[days - 1 :: days]
    # The files the check reads hold the times their indexes claim (the
    # generator's files are holes otherwise).
    time_at = fsdaq_index.TIME_OFFSET
    for path in last:
        index = fsdaq_index.load(path)
        with open(path, "r+b") as f:
            for k in range(index.n):
                os.pwrite(f.fileno(), struct.pack("<I", int(index.integration[k])), k * R)
                os.pwrite(f.fileno(), struct.pack("<d", float(index.times[k])), k * R + time_at)
    time.sleep(fsdaq_index.SETTLE_NS / 1e9 + 0.2)
    measure_open(top)
    grown = 0
    for path in last:
        index = fsdaq_index.load(path)
        rec = np.zeros(1, dtype=fsdaq.RECORD_DTYPE)
        rec["usExposureTimeInMS"], rec["dTimes"] = 100, index.times[-1] + 60000.0
        with open(path, "ab") as f:
            f.write(rec.tobytes())
        grown += index.n
    cpu, read, _, _ = measure_open(top)
    print(f"# open after {len(last)} day files grew: {cpu:.2f} s CPU, {read / 1e6:.2f} MB read", file=sys.stderr)
    print(f"archive_open_grown_read_bytes_per_record {read / grown:.1f} B")
    print(f"archive_open_grown_cpu_us_per_record {cpu / grown * 1e6:.2f} us")
    shutil.rmtree(top, ignore_errors=True)


# --- an archive indexed as it arrives ------------------------------------------------

def _board_day(path, day_ms, first, count, rng):
    """`count` records of a day file from record `first` on: times a
    minute apart, an auto exposure's integration times (the spectra are
    zeros: an open reads none, and they pack to nothing)."""
    rec = np.zeros(count, dtype=fsdaq.RECORD_DTYPE)
    rec["dTimes"] = day_ms + 60000.0 * np.arange(first, first + count) + rng.uniform(0, 300, count)
    rec["usExposureTimeInMS"] = rng.integers(15, 240, count)
    rec["fTemperature"] = 25.0
    with open(path, "r+b" if first else "wb") as f:
        f.seek(first * R)
        f.write(rec.tobytes())


def _ship(board_file, first, there, pack):
    """What a ship brings: the file's records from `first` on as containers."""
    out = subprocess.run([pack, board_file, "--first", str(first)], capture_output=True, text=True, check=True)
    for name in out.stdout.split():
        shutil.move(name, os.path.join(there, os.path.basename(name)))


def _restore(top):
    """fsdaq-fleet restore, as a timer at the archive runs it after the boards ship."""
    subprocess.run([sys.executable, os.path.join(HERE, "..", "tools", "python", "fsdaq-fleet"), "restore", top],
                   check=True, capture_output=True)


def campaign_archive(work, boards, days, pack, per_day=1440, pixels=2048):
    """An archive as a campaign leaves it: each day, each board's day file
    packed by fsdaq-pack and its containers and sidecar shipped, then the
    archive restored (which writes the indexes and the catalogues): no
    index written by this bench."""
    top = os.path.join(work, f"arrive-{boards}x{days}")
    side = os.path.join(work, "boards")
    shutil.rmtree(top, ignore_errors=True)
    rng = np.random.default_rng(1)
    for d in range(days):
        day_ms = START_MS + d * DAY_MS
        name = str(np.datetime64(day_ms, "ms").astype("datetime64[D]")).replace("-", "_")
        for b in range(boards):
            board = os.path.join(top, f"mast-{b:03d}")
            there = os.path.join(board, name)
            os.makedirs(there, exist_ok=True)
            if d == 0:
                with open(os.path.join(board, "WavelengthInfo.txt"), "w") as f:
                    f.write("wavelength = { " + ", ".join(f"{400 + 0.2 * i:.2f}" for i in range(pixels)) + "}")
            mine = os.path.join(side, f"mast-{b:03d}", name, "00_00_00.dat")
            os.makedirs(os.path.dirname(mine), exist_ok=True)
            _board_day(mine, day_ms, 0, per_day, rng)
            _ship(mine, 0, there, pack)
            if d < days - 1:
                os.unlink(mine)  # the board keeps its running file only
            with open(os.path.join(there, "00_00_00.json"), "w") as f:
                json.dump(sidecar(pixels, f"ATP{b:05d}", day_ms), f, indent=4)
        _restore(top)
    return top, side


def _evict(top):
    """The archive's files out of the page cache (theirs only: nothing
    else of this shared machine is touched)."""
    for folder, _, names in os.walk(top):
        for n in names:
            try:
                fd = os.open(os.path.join(folder, n), os.O_RDONLY | os.O_NOFOLLOW)
            except OSError:
                continue
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def measure_fresh(top, cold, start=None):
    """(CPU s, bytes read, tasks, records) of an open of the whole archive
    by a new process (nothing of an earlier open in memory); cold: the
    archive's files out of the page cache first."""
    if cold:
        _evict(top)
    code = ("import json, sys; sys.path.insert(0, sys.argv[1]); import archive_scan as a; "
            "import fsdaq_archive; print(json.dumps(a.measure_open(sys.argv[2], sys.argv[3] or None)))")
    out = subprocess.run([sys.executable, "-c", code, HERE, top, start or ""], capture_output=True, text=True,
                         check=True).stdout
    return tuple(json.loads(out.splitlines()[-1]))


def arrival_rows(work, sizes, build):
    """The first open of an archive whose every index the campaign made
    (fsdaq-pack on the boards, the archive's restore), cold and warm (each
    the best of three new processes), at four sizes and along the fitted
    law to the campaign; then a day's
    ship from every board (each running file grows by a day of records)
    and the open after it."""
    pack = os.path.join(os.path.abspath(build), "tools", "fsdaq-pack")
    rows = []
    for k, (boards, days) in enumerate(sizes):
        top, side = campaign_archive(work, boards, days, pack)
        cold = min((measure_fresh(top, True) for _ in range(3)), key=lambda m: m[0])
        warm = min((measure_fresh(top, False) for _ in range(3)), key=lambda m: m[0])
        rows.append((boards, days, cold, warm))
        print(f"# first open, {boards} boards x {days} days as the campaign indexed them: {cold[3]} records, "
              f"cold {cold[0]:.2f} s CPU {cold[1] / 1e6:.2f} MB, warm {warm[0]:.2f} s CPU {warm[1] / 1e6:.2f} MB",
              file=sys.stderr)
        if k == len(sizes) - 1:
            day_ship_row(top, side, boards, days, pack, warm)
        shutil.rmtree(top, ignore_errors=True)
        shutil.rmtree(side, ignore_errors=True)
    # Boards and records vary apart in the sizes: a board's own cost (its
    # catalogue, its dataset) is not taken for records' (files go with
    # records, a day file a board-day).
    x = np.array([[1.0, b, c[3]] for b, _, c, _ in rows])
    goal = np.array([1.0, CAMPAIGN["boards"], CAMPAIGN["boards"] * CAMPAIGN["days"] * CAMPAIGN["per_day"]])
    for name, which in (("cold", 2), ("warm", 3)):
        cpu = np.linalg.lstsq(x, np.array([r[which][0] for r in rows]), rcond=None)[0]
        read = np.linalg.lstsq(x, np.array([r[which][1] for r in rows], float), rcond=None)[0]
        print(f"# law, first open {name}: CPU = {cpu[0]:.3f} s + {cpu[1] * 1e3:.2f} ms x boards + "
              f"{cpu[2] * 1e9:.1f} ns x records; read = {read[0] / 1e3:.1f} kB + {read[1] / 1e3:.1f} kB x boards + "
              f"{read[2]:.2f} B x records", file=sys.stderr)
        print(f"archive_first_open_{name}_bytes_per_record {max(r[which][1] / r[which][3] for r in rows):.2f} B")
        print(f"archive_first_open_{name}_campaign_read_gb {max(read @ goal, 0) / 1e9:.2f} GB")
        print(f"archive_first_open_{name}_campaign_cpu_s {max(cpu @ goal, 0):.1f} s")


def day_ship_row(top, side, boards, days, pack, before):
    """Every board's last day file grows by a day of records (a run of
    days: the running file), shipped as containers and restored at the
    archive; then an open of the whole archive and one of the new day."""
    rng = np.random.default_rng(2)
    last = str(np.datetime64(START_MS + (days - 1) * DAY_MS, "ms").astype("datetime64[D]")).replace("-", "_")
    for b in range(boards):
        mine = os.path.join(side, f"mast-{b:03d}", last, "00_00_00.dat")
        _board_day(mine, START_MS + (days - 1) * DAY_MS, 1440, 1440, rng)
        _ship(mine, 1440, os.path.join(top, f"mast-{b:03d}", last), pack)
    _restore(top)
    after = measure_fresh(top, True)
    new_day = START_MS + days * DAY_MS
    selected = measure_fresh(top, True, str(np.datetime64(new_day, "ms")))
    extra = (after[1] - before[1]) / boards
    print(f"# open after a day's ship from {boards} boards: {after[0]:.2f} s CPU, {after[1] / 1e6:.2f} MB read "
          f"({extra / 1e3:.1f} kB a board more than before it); the new day alone: {selected[1] / 1e6:.2f} MB, "
          f"{selected[3]} records", file=sys.stderr)
    print(f"archive_open_after_day_ship_extra_kb_per_board {extra / 1e3:.1f} kB")
    print(f"archive_open_after_day_ship_extra_mb_100_boards {extra * 100 / 1e6:.2f} MB")
    print(f"archive_open_new_day_after_ship_mb_100_boards {selected[1] / boards * 100 / 1e6:.2f} MB")


# --- daily against a plain loop ---------------------------------------------------

def make_archive(top, boards, minsi_s, pixels=2048):
    """One day per board at one record every minsi_s seconds: a smooth curve
    with a line, shot noise, a dark offset and an integration time that
    follows the light, as the realistic detector gives."""
    n = int(86400 // minsi_s)
    x = np.arange(pixels) / pixels
    curve = 30000 * np.exp(-(((x - 0.45) / 0.25) ** 2)) + 20000 * np.exp(-(((x - 0.6) / 0.002) ** 2))
    for b in range(boards):
        rng = np.random.default_rng(b)
        day = os.path.join(top, f"board{b:02d}", "2026_12_01")
        os.makedirs(day, exist_ok=True)
        rec = np.zeros(n, dtype=fsdaq.RECORD_DTYPE)
        rec["usExposureTimeInMS"] = rng.integers(15, 240, n)
        rec["fTemperature"] = 25.0
        rec["dTimes"] = START_MS + 1000.0 * minsi_s * np.arange(n)
        light = curve * rng.uniform(0.8, 1.2, (n, 1))
        rec["lData"][:, :pixels] = (light + rng.normal(0, 1, (n, pixels)) * np.sqrt(light + 100)).astype("i4")
        rec.tofile(os.path.join(day, "00_00_00.dat"))
        with open(os.path.join(top, f"board{b:02d}", "WavelengthInfo.txt"), "w") as f:
            f.write("wavelength = { " + ", ".join(f"{400 + 0.2 * i:.2f}" for i in range(pixels)) + "}")


def plain_loop(top):
    """The same medians with numpy alone: read each file, two medians per day."""
    out = []
    for board in sorted(os.listdir(top)):
        for path in sorted(fsdaq_archive.data_files(os.path.join(top, board))):
            rec = np.fromfile(path, dtype=fsdaq.RECORD_DTYPE, count=os.path.getsize(path) // R)
            day = rec["dTimes"].astype("int64").astype("datetime64[ms]").astype("datetime64[D]")
            for d in np.unique(day):
                mine = rec[day == d]
                spectra = mine["lData"][:, :2048]
                out.append(np.median(spectra, axis=0))
                out.append(np.median(spectra / mine["usExposureTimeInMS"][:, None].astype("f8"), axis=0))
    return out


def best_of(runs, fn):
    best = float("inf")
    result = None
    for _ in range(runs):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def daily_rows(work, boards, minsi):
    import dask

    path = os.path.join(HERE, "..", "tools", "python", "fsdaq-fleet")
    loader = importlib.machinery.SourceFileLoader("fsdaq_fleet", path)
    fleet = importlib.util.module_from_spec(importlib.util.spec_from_loader("fsdaq_fleet", loader))
    loader.exec_module(fleet)

    top = os.path.join(work, "daily")
    shutil.rmtree(top, ignore_errors=True)
    make_archive(top, boards, minsi)
    total_mb = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(top)
                   for f in fs if f.endswith(".dat")) / 1e6
    loop_s, loop_out = best_of(3, lambda: plain_loop(top))
    print(f"archive_scan_loop_mb_s {total_mb / loop_s:.0f} MB/s")
    for workers in (1, 2):
        def daily():
            with dask.config.set(scheduler="threads", num_workers=workers):
                return fleet.daily_dataset(top).compute()
        s, ds = best_of(3, daily)
        got = np.stack([ds["median_spectrum"].values, ds["median_counts_per_ms"].values], axis=1).reshape(-1, 2048)
        if not np.allclose(np.stack(loop_out), got):
            sys.exit("daily and the plain loop disagree")
        print(f"archive_scan_mb_s_{workers}w {total_mb / s:.0f} MB/s")
        print(f"archive_scan_ratio_{workers}w {loop_s / s:.2f} x")
    shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("work")
    p.add_argument("--sizes", default="5x20,10x40,20x60", help="boards x days of the open archives")
    p.add_argument("--boards", type=int, default=10, help="boards of the daily archive")
    p.add_argument("--minsi", type=float, default=60.0, help="seconds between records of the daily archive")
    p.add_argument("--skip-daily", action="store_true")
    p.add_argument("--arrival-sizes", default="2x10,8x5,4x20,8x15",
                   help="boards x days of the archives the campaign indexes as they arrive")
    p.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"), help="where fsdaq-pack was built")
    p.add_argument("--only-arrival", action="store_true")
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    arrival_rows(a.work, [tuple(int(v) for v in s.split("x")) for s in a.arrival_sizes.split(",")], a.build)
    if a.only_arrival:
        sys.exit(0)
    open_rows(a.work, [tuple(int(v) for v in s.split("x")) for s in a.sizes.split(",")])
    grown_row(a.work)
    if not a.skip_daily:
        daily_rows(a.work, a.boards, a.minsi)
