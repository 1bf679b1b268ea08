"""Checks of tests/test_campaign.sh on the archive and the boards.

  campaign_check.py fake-run BOARD_ROOT NAME N   a finished run of N records
  campaign_check.py reader ARCHIVE T             the reader yields only board records
  campaign_check.py final ARCHIVE T              byte-equal, nothing stray, sidecars parse
  campaign_check.py daily ARCHIVE T              threads and a cluster agree; export round trip
"""

import glob
import importlib.machinery
import importlib.util
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "python"))
import fsdaq  # noqa: E402

R = fsdaq.RECORD_BYTES


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


def board_root(t, board):
    return os.path.join(t, board)


def iso_utc(ms):
    return str(np.datetime64(int(ms), "ms")) + "Z"


def fake_run(root, name, n):
    """N records like the daemon's first one, one second apart, ending
    before the daemon's run began, in the daemon's day folder; a finished
    run of the same device, so with the daemon's sidecar made its own (a
    name starting with "." is a scrap of records, without one)."""
    day = sorted(glob.glob(os.path.join(root, "Data", "20*")))[0]
    first = sorted(glob.glob(os.path.join(day, "*.dat")))[0]
    rec = np.fromfile(first, dtype=fsdaq.RECORD_DTYPE, count=1)[0]
    out = np.repeat(rec[np.newaxis], n)
    out["dTimes"] = rec["dTimes"] - 1000.0 * np.arange(n, 0, -1) - 3600e3
    # Spectra that do not compress: a slow link stays slow for the test.
    out["lData"][:, :2048] = np.random.default_rng(n).integers(0, 65535, (n, 2048))
    out.tofile(os.path.join(day, name))
    sidecar = fsdaq.read_sidecar(first)
    if sidecar is None or name.startswith("."):
        return
    sidecar["data_file"] = name
    sidecar["capture_started_utc"] = iso_utc(out["dTimes"][0])
    sidecar["end"] = {"stopped_utc": iso_utc(out["dTimes"][-1] + 1000), "records_written": n, "records_lost": 0,
                      "first_record_utc": iso_utc(out["dTimes"][0]), "last_record_utc": iso_utc(out["dTimes"][-1])}
    sidecar.get("clock", {}).pop("steps", None)
    with open(os.path.join(day, name[: -len(".dat")] + ".json"), "w", encoding="utf-8") as f:
        json.dump(sidecar, f, indent=4)


def archived_runs(archive):
    for board in sorted(os.listdir(archive)):
        for path in sorted(glob.glob(os.path.join(archive, board, "20*", "*.dat"))):
            yield board, path


def sidecar_wavelengths(path):
    """The wavelengths the run's sidecar gives its device (None without one)."""
    try:
        with open(path[: -len(".dat")] + ".json", encoding="utf-8") as f:
            return json.load(f)["device"]["wavelengths_nm"]
    except (OSError, ValueError, KeyError):
        return None


def check_reader(archive, t):
    """Everything open_board yields is the board's, record for record, each
    with the wavelengths of the run's own sidecar."""
    for board in sorted(os.listdir(archive)):
        ds = fsdaq.open_board(os.path.join(archive, board))
        axes = ds["wavelength"].sel(device=ds["record_device"]).values
        want_t, want_s = [], []
        done = 0
        for b, path in archived_runs(archive):
            if b != board:
                continue
            n = os.path.getsize(path) // R
            rel = os.path.relpath(path, os.path.join(archive, board))
            mine = np.fromfile(os.path.join(board_root(t, board), "Data", rel), dtype=fsdaq.RECORD_DTYPE)
            if len(mine) < n:
                fail(f"{board}/{rel}: the archive holds {n} whole records, the board {len(mine)}")
            theirs = np.fromfile(path, dtype=fsdaq.RECORD_DTYPE, count=n)
            if theirs.tobytes() != mine[:n].tobytes():
                fail(f"{board}/{rel}: archived records differ from the board's")
            want_t.append(mine["dTimes"][:n])
            want_s.append(mine["lData"][:n, : ds.sizes["pixel"]])
            wavelengths = sidecar_wavelengths(path)
            if wavelengths is not None:
                got = axes[done : done + n, : len(wavelengths)]
                if not np.array_equal(got, np.broadcast_to(np.asarray(wavelengths, dtype="f8"), got.shape)):
                    fail(f"{board}/{rel}: records shown against wavelengths that are not their sidecar's")
            done += n
        got_t = ds["time"].values.astype("datetime64[ms]").astype("int64")
        if not np.array_equal(got_t, np.concatenate(want_t).astype("int64")):
            fail(f"{board}: the reader's times are not the board's records")
        if not np.array_equal(ds["spectrum"].values, np.concatenate(want_s)):
            fail(f"{board}: the reader's spectra are not the board's records")
        print(f"reader {board}: {ds.sizes['time']} records, all the board's, each with its sidecar's wavelengths")


def files_under(top):
    out = {}
    for d, dirs, files in os.walk(top):
        for f in files:
            out[os.path.relpath(os.path.join(d, f), top)] = os.path.join(d, f)
    return out


def check_final(archive, t):
    for board in sorted(os.listdir(archive)):
        # Hidden files at the archive are its own (the reader's indexes and catalogue).
        arch = {k: v for k, v in files_under(os.path.join(archive, board)).items()
                if not any(p.startswith(".") for p in k.split(os.sep))}
        mine = {k: v for k, v in files_under(os.path.join(board_root(t, board), "Data")).items()
                if not any(p.startswith(".") for p in k.split(os.sep))}
        stray = sorted(set(arch) - set(mine))
        missing = sorted(set(mine) - set(arch))
        if stray or missing:
            fail(f"{board}: stray on the archive {stray}, missing {missing}")
        for rel, path in mine.items():
            with open(path, "rb") as a, open(arch[rel], "rb") as b:
                if a.read() != b.read():
                    fail(f"{board}/{rel}: not byte-equal")
            if rel.endswith(".json"):
                with open(arch[rel], encoding="utf-8") as f:
                    json.load(f)
        print(f"final {board}: {len(mine)} files byte-equal, nothing stray")
    check_reader(archive, t)


def load_fleet():
    path = os.path.join(HERE, "..", "tools", "python", "fsdaq-fleet")
    loader = importlib.machinery.SourceFileLoader("fsdaq_fleet", path)
    spec = importlib.util.spec_from_loader("fsdaq_fleet", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def check_daily(archive, t):
    import dask
    import xarray as xr
    from distributed import Client, LocalCluster

    fleet = load_fleet()
    with dask.config.set(scheduler="threads"):
        threads = fleet.daily_dataset(archive).compute()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster):
            clustered = fleet.daily_dataset(archive).compute()
        out = os.path.join(t, "daily-cluster.nc")
        if fleet.main(["daily", archive, out, "--scheduler", cluster.scheduler_address]) != 0:
            fail("daily --scheduler")
    # NaN past the pixels of a smaller device's rows.
    if not np.array_equal(threads["median_spectrum"].values, clustered["median_spectrum"].values, equal_nan=True):
        fail("daily medians differ between threads and the cluster")
    if not np.array_equal(threads["records"].values, clustered["records"].values):
        fail("daily counts differ between threads and the cluster")
    written = xr.open_dataset(out)
    if not np.array_equal(written["median_spectrum"].values, threads["median_spectrum"].values, equal_nan=True):
        fail("daily file differs from the threads' result")
    total = sum(os.path.getsize(p) // R for _, p in archived_runs(archive))
    if int(threads["records"].sum()) != total:
        fail(f"daily counts {int(threads['records'].sum())} records, the archive holds {total}")
    print(f"daily: {threads.sizes['day_board']} board-days, {total} records, threads == 2 workers")
    exported = xr.open_dataset(os.path.join(t, "board1.nc"))
    # The export is in time order (CF); record_number is each record's place in the reader's.
    direct = fsdaq.open_board(os.path.join(archive, "board1"))
    direct = direct.isel(time=exported["record_number"].values)
    if not np.array_equal(np.sort(exported["record_number"].values), np.arange(direct.sizes["time"])):
        fail("export: record_number is not each record once")
    if not np.array_equal(exported["spectrum"].values, direct["spectrum"].values):
        fail("export: spectra differ from the reader's")
    if not np.array_equal(exported["time"].values, direct["time"].values):
        fail("export: times differ from the reader's")
    print(f"export: {exported.sizes['time']} records round-trip exactly")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "fake-run":
        fake_run(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif mode == "reader":
        check_reader(sys.argv[2], sys.argv[3])
    elif mode == "final":
        check_final(sys.argv[2], sys.argv[3])
    elif mode == "daily":
        check_daily(sys.argv[2], sys.argv[3])
