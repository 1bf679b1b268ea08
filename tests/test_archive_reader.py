#!/usr/bin/python3
"""The archive reader (fsdaq.open_board, fsdaq-fleet export, daily, coverage
and status) against archives written here by a small model of the boards,
one that breaks the reader's easy assumptions: runs that last for days in
the folder of the day they started (in the board's local time), clocks
stepped back mid-run, spectrometers swapped or recalibrated mid-campaign,
boards of different models, torn tails and runs without a sidecar.

Every spectrum carries one peak, placed at the same wavelength by its own
device's calibration (a different pixel on each device): wherever a record
ends up, the wavelength its axis gives at the peak must be that one.
Selections are checked against a plain loop over the model's records.

Exit 77 (skipped) when Debian's numpy, xarray, dask, netCDF4 or Hypothesis
is missing."""

import datetime as dt
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import warnings

try:
    import dask
    import hypothesis
    import netCDF4  # export and daily write NetCDF-4; the export's attributes are read with it
    import numpy as np
    import xarray as xr
    from hypothesis import strategies as st
except ImportError as e:
    print(f"SKIP: {e}")
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(HERE, "..", "tools", "python")
FLEET = os.path.join(PYTHON_DIR, "fsdaq-fleet")
sys.path.insert(0, PYTHON_DIR)
import fsdaq  # noqa: E402
import fsdaq_archive  # noqa: E402
import fsdaq_catalog  # noqa: E402
import fsdaq_files  # noqa: E402
import fsdaq_index  # noqa: E402
import fsdaq_pack  # noqa: E402
import fsdaq_record  # noqa: E402

# --- The model of a board's files, written without the reader's code ---------

# One record as the README's table gives it: integration time, 4096 pixel
# slots, temperature, time; little-endian, no padding.
RECORD = struct.Struct("<I4096ifd")
assert RECORD.size == 16400
PEAK_NM = 600.0  # every spectrum's peak, by its own device's calibration
PEAK_COUNTS = 50000
DAY_MS = 86400000


class Device:
    """A spectrometer: serial number, model, pixels, and a calibration that
    puts PEAK_NM exactly on `peak_pixel` (2 decimals, as WavelengthInfo.txt
    holds them)."""

    def __init__(self, serial, model, pixels, peak_pixel, slope=0.3):
        self.serial, self.model, self.pixels, self.peak_pixel = serial, model, pixels, peak_pixel
        self.wavelengths = [round(PEAK_NM + slope * (p - peak_pixel) + 1e-5 * (p - peak_pixel) ** 2, 2)
                            for p in range(pixels)]
        assert self.wavelengths[peak_pixel] == PEAK_NM

    def spectrum(self, t):
        """The spectrum of the record stamped t: a floor that changes from
        record to record (so a median over the wrong records shows), and the
        peak; the slots past the pixels are 0."""
        seed = int(t // 1000) % 1009 if abs(t) < 1e15 else 0  # a time that is no date: any floor
        values = [100 + (p * 7 + seed * 13) % 31 for p in range(self.pixels)] + [0] * (4096 - self.pixels)
        values[self.peak_pixel] = PEAK_COUNTS
        return values


class Run:
    """A run: its device, its records' times as stored (ms), the clock steps
    the sidecar records (before_record, by_s), a torn tail, and whether its
    sidecar reached the archive."""

    def __init__(self, device, times, steps=(), sidecar=True, torn=0, position=None, peaks=None, dark=True,
                 dark_sha="0" * 64, name=None):
        self.device, self.times, self.steps, self.sidecar, self.torn = device, list(times), list(steps), sidecar, torn
        # The file's name when the board's clock named it otherwise than the
        # model's fixed zone would (a fall-back's repeated hour).
        self.name = name
        # The sidecar's position, the peak of chosen records ({record: counts}),
        # whether a whole dark table was applied, and that table's SHA-256.
        self.position, self.peaks, self.dark, self.dark_sha = position, dict(peaks or {}), dark, dark_sha

    def spectrum(self, k):
        values = self.device.spectrum(self.times[k])
        if k in self.peaks:
            values[self.device.peak_pixel] = self.peaks[k]
        return values


def regular(start_ms, count, every_ms, step_at=None, step_ms=0):
    """Times of `count` records `every_ms` apart from start; from record
    `step_at` on, the clock is off by `step_ms` (a step)."""
    return [start_ms + k * every_ms + (step_ms if step_at is not None and k >= step_at else 0)
            for k in range(count)]


def ms(text):
    return int(dt.datetime.fromisoformat(text).replace(tzinfo=dt.timezone.utc).timestamp() * 1000)


def iso(t):
    return dt.datetime.fromtimestamp(t / 1000, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def write_board(folder, runs, tz_hours=0, wavelength_info=None):
    """A board's archived Data/ folder: each run one file in the folder of
    the local day its first record was stamped, named by the local time."""
    os.makedirs(folder, exist_ok=True)
    if wavelength_info is not None:
        with open(os.path.join(folder, "WavelengthInfo.txt"), "w", encoding="ascii") as f:
            f.write("wavelength = { " + ", ".join(f"{w:.2f}" for w in wavelength_info.wavelengths) + "}")
    paths, runs_of_second = [], {}
    for run in runs:
        local = dt.datetime.fromtimestamp(run.times[0] / 1000, dt.timezone(dt.timedelta(hours=tz_hours)))
        day = os.path.join(folder, local.strftime("%Y_%m_%d"))
        os.makedirs(day, exist_ok=True)
        # The n-th run begun in a local second is "hh_mm_ss_n" from the second on.
        stem = local.strftime("%H_%M_%S")
        n = runs_of_second[(day, stem)] = runs_of_second.get((day, stem), 0) + 1
        path = os.path.join(day, (run.name or (stem if n == 1 else f"{stem}_{n}")) + ".dat")
        assert not os.path.exists(path), "the model gives each run a name of its own"
        with open(path, "wb") as f:
            for k, t in enumerate(run.times):
                f.write(RECORD.pack(10 + k % 3, *run.spectrum(k), 25.0 if k % 2 else 1000.0, float(t)))
            f.write(b"\x5a" * run.torn)
        if run.sidecar:
            sidecar = {
                "software": {"name": "fsdaq", "version": "model"},
                "data_file": os.path.basename(path),
                "capture_started_utc": iso(run.times[0]),
                "settings": {"FS": {"Model": run.device.model, "Depth": 65535}},
                "device": {"model": run.device.model, "serial_number": run.device.serial,
                           "pixels": run.device.pixels, "wavelengths_nm": run.device.wavelengths},
                "dark_table": {"rows": 28, "sha256": run.dark_sha},
                "dark": {"state": "applied" if run.dark else "missing"},
                "clock": {"outcome": "set", "steps": [
                    {"at_utc": iso(run.times[k]), "by_s": by_s, "before_record": k} for k, by_s in run.steps]},
            }
            if run.position is not None:
                sidecar["position"] = run.position
            with open(path[:-4] + ".json", "w", encoding="utf-8") as f:
                json.dump(sidecar, f)
        paths.append(path)
    return paths


def write_campaign(archive, board):
    """The campaign's file an export takes its discovery attributes from,
    the board's position among its stations (the model's sidecars mostly
    give none)."""
    path = os.path.join(archive, "campaign.json")
    doc = {"title": "Model campaign", "summary": "Boards written by the archive reader's tests.",
           "institution": "fsdaq tests", "creator_name": "fsdaq tests", "project": "fsdaq",
           "license": "CC-BY-4.0", "stations": {}}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    doc["stations"][board] = {"latitude": -41.1335, "longitude": -71.3103, "altitude": 893.0}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)


def model_records(runs, tz_hours, start=None, end=None):
    """The model's answer, by a plain loop: (time, device) of every record
    stamped in [start, end), runs in the order their files sort, each in file
    order. A run without a sidecar is the device WavelengthInfo.txt names,
    with no serial number."""
    runs_of_second, named = {}, []
    for run in runs:  # in the order they began
        local = dt.datetime.fromtimestamp(run.times[0] / 1000, dt.timezone(dt.timedelta(hours=tz_hours)))
        second = local.strftime("%Y_%m_%d/%H_%M_%S")
        runs_of_second[second] = runs_of_second.get(second, 0) + 1
        named.append(((second, runs_of_second[second]), run))

    out = []
    for _, run in sorted(named, key=lambda n: n[0]):
        for t in run.times:
            if (start is None or t >= start) and (end is None or t < end):
                out.append((t, run.device.serial if run.sidecar else "", run.device))
    return out


def peak_wavelengths(ds):
    """The wavelength each record's own axis gives at its brightest pixel."""
    if ds.sizes["time"] == 0:
        return np.zeros(0)
    peak = ds["spectrum"].argmax("pixel").values
    axis = ds["wavelength"].sel(device=ds["record_device"]).values
    return axis[np.arange(len(peak)), peak]


def times_ms(ds):
    return ds["time"].values.astype("datetime64[ms]").astype("int64")


def fleet(*args):
    env = dict(os.environ, FSDAQ_SET_CLOCK="0")
    r = subprocess.run([sys.executable, FLEET, *args], capture_output=True, text=True, env=env, timeout=300)
    return r.returncode, r.stdout, r.stderr


def open_quietly(board, start=None, end=None):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ds = fsdaq.open_board(board, start, end)
    return ds, [w for w in caught if issubclass(w.category, fsdaq_archive.DeviceChangeWarning)]


# --- Devices of the fixtures -------------------------------------------------

FLAME_A = Device("FLMS10001", "FLAME", 2048, 700)
FLAME_B = Device("FLMS10002", "FLAME", 2048, 1300, slope=0.28)  # the replacement: another calibration
FLAME_A2 = Device("FLMS10001", "FLAME", 2048, 720)  # the first one, recalibrated
WEMBA = Device("ATP00001", "WEMBA", 1024, 300, slope=0.55)


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="archive-reader-")
        self.archive = os.path.join(self.dir, "archive")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def board(self, name, runs, tz_hours=0, wavelength_info=None):
        write_board(os.path.join(self.archive, name), runs, tz_hours, wavelength_info)
        write_campaign(self.archive, name)
        return os.path.join(self.archive, name)


class Selection(Case):
    def test_a_run_of_ten_days_selected_from_its_middle(self):
        # Started late on 1 March in UTC+10 (the folder says 2 March), a
        # record every 6 h for ten days: one file in one day folder.
        runs = [Run(FLAME_A, regular(ms("2026-03-01T15:00:00"), 40, 6 * 3600000))]
        board = self.board("mast-1", runs, tz_hours=10)
        self.assertEqual(os.listdir(board), ["2026_03_02"])
        start, end = ms("2026-03-04T00:00:00"), ms("2026-03-06T00:00:00")
        want = model_records(runs, 10, start, end)
        self.assertEqual(len(want), 8)
        for a, b in (("2026-03-04", "2026-03-06"), ("2026-03-04T00:00Z", "2026-03-06T10:00+10:00")):
            ds, _ = open_quietly(board, a, b)
            self.assertEqual(times_ms(ds).tolist(), [t for t, _, _ in want])
            self.assertTrue(np.all(peak_wavelengths(ds) == PEAK_NM))
        self.assertEqual(fsdaq_archive.record_times(board, "2026-03-04", "2026-03-06").tolist(),
                         [t for t, _, _ in want])
        out = os.path.join(self.dir, "mid.nc")
        self.assertEqual(fleet("export", self.archive, "--board", "mast-1", "--from", "2026-03-04",
                               "--to", "2026-03-06", out)[0], 0)
        with xr.open_dataset(out) as f:
            self.assertEqual(times_ms(f).tolist(), [t for t, _, _ in want])
        daily = os.path.join(self.dir, "daily.nc")
        self.assertEqual(fleet("daily", self.archive, daily, "--from", "2026-03-04", "--to", "2026-03-06")[0], 0)
        with xr.open_dataset(daily) as f:
            self.assertEqual(f["records"].values.tolist(), [4, 4])
            self.assertEqual(f["day"].values.astype("datetime64[D]").astype(str).tolist(),
                             ["2026-03-04", "2026-03-05"])

    def test_start_is_in_end_is_out_and_no_date_is_in_no_selection(self):
        # Each file's span from the catalogue decides which files are read
        # and when every record of one is taken: a span touching a bound
        # must not let a record at `end`, or one that is no date, slip in,
        # nor one at `start` out. Opened twice: made, then from the catalogue.
        s, e = ms("2026-03-01T00:00:00"), ms("2026-03-01T01:00:00")
        nan = float("nan")
        board = self.board("bounds", [
            Run(FLAME_A, [s - 5000, s - 3000, s]),       # its last record at start
            Run(FLAME_A, [s + 2000, s + 3000, e]),       # its last at end
            Run(FLAME_A, [s + 4000, nan, s + 6000]),     # every dated record inside
            Run(FLAME_A, [s + 8000, s + 9000]),          # wholly inside
            Run(FLAME_A, [e, e + 1000]),                 # from end on
        ])
        want = [s, s + 2000, s + 3000, s + 4000, s + 6000, s + 8000, s + 9000]
        for open_ in ("made", "from the catalogue"):
            with self.subTest(open_):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    got = fsdaq_archive.record_times(board, s, e)
                self.assertEqual(list(got), want)

    def test_a_clock_stepped_back_an_hour_mid_run(self):
        # 120 records a minute apart; before record 60 the clock went back an
        # hour, so every minute of the first hour holds two records.
        times = regular(ms("2026-05-10T08:00:00"), 120, 60000, step_at=60, step_ms=-3600000)
        for recorded in (True, False):
            with self.subTest(step_in_sidecar=recorded):
                runs = [Run(FLAME_A, times, steps=[(60, -3600.0)] if recorded else [])]
                board = self.board(f"step-{recorded}", runs)
                start, end = ms("2026-05-10T08:20:00"), ms("2026-05-10T08:30:00")
                want = [t for t, _, _ in model_records(runs, 0, start, end)]
                self.assertEqual(len(want), 20)
                ds, _ = open_quietly(board, "2026-05-10T08:20", "2026-05-10T08:30")
                # File order, times as stored: ten, then the same ten minutes again.
                self.assertEqual(times_ms(ds).tolist(), want)
                self.assertTrue(np.all(peak_wavelengths(ds) == PEAK_NM))

    def test_a_step_back_of_days_is_found_by_the_sidecar(self):
        # A wrong date, mended two days back before record 2: the file sits
        # in the folder of 12 June, records 2 on say 10 June and on, and the
        # run goes on to 15 June, past its first record.
        times = regular(ms("2026-06-12T06:00:00"), 24, 6 * 3600000, step_at=2, step_ms=-2 * DAY_MS)
        runs = [Run(FLAME_A, times, steps=[(2, -2 * 86400.0)]),
                Run(FLAME_A, regular(ms("2026-06-16T06:00:00"), 5, 600000))]
        board = self.board("wrong-date", runs)
        self.assertLess(times[0], times[-1])
        ds, _ = open_quietly(board, "2026-06-10", "2026-06-11T12:00")
        want = model_records(runs, 0, ms("2026-06-10T00:00:00"), ms("2026-06-11T12:00:00"))
        self.assertEqual(times_ms(ds).tolist(), [t for t, _, _ in want])
        self.assertEqual(ds.sizes["time"], 3)

    def test_a_step_noted_one_record_early(self):
        # The record in flight when the clock was stepped two days back was
        # stamped before the step and written after it: the sidecar's step
        # comes before record 2, the new clock from record 3. The run goes on
        # for days, past the time of record 2.
        times = regular(ms("2026-06-12T06:00:00"), 24, 6 * 3600000)
        times = times[:3] + [t - 2 * DAY_MS for t in times[3:]]
        runs = [Run(FLAME_A, times, steps=[(2, -2 * 86400.0)])]
        board = self.board("in-flight", runs)
        ds, _ = open_quietly(board, "2026-06-11", "2026-06-11T12:00")
        want = model_records(runs, 0, ms("2026-06-11T00:00:00"), ms("2026-06-11T12:00:00"))
        self.assertEqual(len(want), 2)
        self.assertEqual(times_ms(ds).tolist(), [t for t, _, _ in want])

    def test_torn_tails_are_never_read(self):
        runs = [Run(FLAME_A, regular(ms("2026-01-01T00:00:00"), 7, 1000), torn=9000)]
        ds, _ = open_quietly(self.board("torn", runs))
        self.assertEqual(ds.sizes["time"], 7)


RUN_NAMES = os.path.join(HERE, "cases", "run_names.json")


class RunNames(Case):
    """The names of a run's files, held by the same table as the daemon's."""

    def setUp(self):
        super().setUp()
        with open(RUN_NAMES, encoding="utf-8") as f:
            self.cases = json.load(f)

    def test_every_name_of_the_table(self):
        for c in self.cases["names"]:
            with self.subTest(c["stem"]):
                got = fsdaq_record.run_name(c["stem"])
                if not c["run"]:
                    self.assertIsNone(got)
                    continue
                h, m, sec = (int(v) for v in c["time"].split(":"))
                self.assertEqual(got, (h, m, sec, c["sequence"]))

    def test_a_day_listed_in_the_order_its_runs_began(self):
        want = self.cases["order"]
        for shuffled in (list(reversed(want)), sorted(want), want[1::2] + want[::2]):
            self.assertEqual(sorted(shuffled, key=fsdaq_record.run_order), want)
        day = os.path.join(self.dir, "2026_12_15")
        os.makedirs(day)
        for k, name in enumerate(reversed(want)):
            with open(os.path.join(day, name), "wb") as f:
                f.write(RECORD.pack(k + 1, *([0] * 4096), 25.0, 1.0e12 + k))
        self.assertEqual([os.path.basename(m["path"]) for _, m in fsdaq.read_day(day)], want)

    def test_containers_and_indexes_belong_to_their_run(self):
        for entry, stem in self.cases["entries"]:
            with self.subTest(entry):
                m = fsdaq_pack.NAME_RE.match(entry)
                if m:
                    self.assertEqual(m.group("run"), stem)
                if entry.endswith(".idx"):
                    self.assertEqual(fsdaq_index.companion_path(os.path.join("d", stem + ".dat")),
                                     os.path.join("d", entry))

    def test_a_repeated_hour_keeps_each_run_with_its_device(self):
        # Europe/Berlin, 2027-10-31: 02:09:57 came twice, an hour apart (CEST,
        # then CET); the spectrometer was swapped before the second run, and
        # a tenth run of that second came after a clock stepped back.
        first = ms("2027-10-31T00:09:57")
        runs = [Run(FLAME_A, regular(first, 4, 60000), name="02_09_57"),
                Run(FLAME_B, regular(first + 3600000, 4, 60000), name="02_09_57_2"),
                Run(FLAME_A, regular(first + 2 * 3600000, 3, 60000), name="02_09_57_10"),
                Run(FLAME_B, regular(first + 3 * 3600000, 2, 60000), name="02_09_57_3")]
        board = self.board("berlin", runs, tz_hours=2)
        names = [os.path.basename(p) for p in fsdaq_archive.data_files(board)]
        self.assertEqual(names, ["02_09_57.dat", "02_09_57_2.dat", "02_09_57_3.dat", "02_09_57_10.dat"])
        ds, said = open_quietly(board)
        self.assertEqual(len(said), 1)
        in_order = [runs[0], runs[1], runs[3], runs[2]]
        self.assertEqual(times_ms(ds).tolist(), [t for r in in_order for t in r.times])
        self.assertEqual([str(s) for s in ds["serial_number"].sel(device=ds["record_device"]).values],
                         [r.device.serial for r in in_order for _ in r.times])
        self.assertTrue(np.all(peak_wavelengths(ds) == PEAK_NM), peak_wavelengths(ds))


class Devices(Case):
    def swapped_board(self):
        # FLAME A for two days, swapped for FLAME B, which ran a day; then A
        # came back recalibrated. The board's WavelengthInfo.txt (as older
        # software left it, never refreshed) still holds A's first calibration.
        return self.board("swapped", [
            Run(FLAME_A, regular(ms("2026-02-01T10:00:00"), 12, 4 * 3600000)),
            Run(FLAME_B, regular(ms("2026-02-03T12:00:00"), 6, 4 * 3600000)),
            Run(FLAME_A2, regular(ms("2026-02-04T12:00:00"), 3, 4 * 3600000)),
        ], wavelength_info=FLAME_A)

    def test_a_later_calibration_is_2_whatever_the_file_names(self):
        # The board ran in UTC+14, then was set to UTC: its later run's file
        # name (10:00) sorts before the earlier one's (20:00).
        folder = os.path.join(self.archive, "zones")
        write_board(folder, [Run(FLAME_A, regular(ms("2026-02-01T06:00:00"), 3, 3600000))], tz_hours=14)
        write_board(folder, [Run(FLAME_A2, regular(ms("2026-02-01T10:00:00"), 3, 3600000))])
        ds, said = open_quietly(folder)
        t = times_ms(ds)
        labels = ds["record_device"].values
        self.assertTrue(np.all(labels[t < ms("2026-02-01T10:00:00")] == "FLMS10001"), labels)
        self.assertTrue(np.all(labels[t >= ms("2026-02-01T10:00:00")] == "FLMS10001 #2"), labels)
        self.assertTrue(np.all(peak_wavelengths(ds) == PEAK_NM), peak_wavelengths(ds))

    def test_open_board_over_a_swap_keeps_each_axis_and_says_so(self):
        board = self.swapped_board()
        ds, said = open_quietly(board)
        self.assertEqual(len(said), 1)
        text = str(said[0].message)
        self.assertNotIn("\n", text)
        for label in ("FLMS10001", "FLMS10002", "FLMS10001 #2"):
            self.assertIn(label, text)
        self.assertEqual(ds["device"].values.tolist(), ["FLMS10001", "FLMS10002", "FLMS10001 #2"])
        self.assertEqual(ds.sizes["time"], 21)
        self.assertTrue(np.all(peak_wavelengths(ds) == PEAK_NM), peak_wavelengths(ds))
        self.assertEqual(ds["record_device"].values.tolist(),
                         ["FLMS10001"] * 12 + ["FLMS10002"] * 6 + ["FLMS10001 #2"] * 3)
        parts = fsdaq.by_device(ds)
        self.assertEqual(list(parts), ["FLMS10001", "FLMS10002", "FLMS10001 #2"])
        for label, one in parts.items():
            self.assertEqual(one["wavelength"].dims, ("pixel",))
            peak = one["spectrum"].argmax("pixel").values
            self.assertTrue(np.all(one["wavelength"].values[peak] == PEAK_NM), label)
        # A selection after the swap holds one device, under the same label.
        ds, said = open_quietly(board, "2026-02-03T12:00")
        self.assertEqual(ds["device"].values.tolist(), ["FLMS10002", "FLMS10001 #2"])
        ds, said = open_quietly(board, "2026-02-03T12:00", "2026-02-04")
        self.assertEqual((ds["device"].values.tolist(), said), (["FLMS10002"], []))

    def test_export_over_a_swap_keeps_each_axis(self):
        self.swapped_board()
        out = os.path.join(self.dir, "swapped.nc")
        code, text, err = fleet("export", self.archive, "--board", "swapped", out)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)  # the one line about the devices
        self.assertIn("3 devices", err)
        with xr.open_dataset(out) as f:
            self.assertEqual(f.sizes["time"], 21)
            self.assertTrue(np.all(peak_wavelengths(f) == PEAK_NM))
            self.assertEqual(f["spectrum"].attrs["units"], "count")
            self.assertIn("dark-subtracted", f["spectrum"].attrs["long_name"])
            # One set of units, whichever way the data is read.
            ds, _ = open_quietly(os.path.join(self.archive, "swapped"))
            for name in ds.variables:
                if "units" in ds[name].attrs and name in f.variables and name != "time":
                    self.assertEqual(f[name].attrs.get("units"), ds[name].attrs["units"], name)

    def test_export_after_a_step_back_is_in_time_order_to_the_microsecond(self):
        # Five records, then the clock back an hour; times with microseconds,
        # and one stamped with no date (left out: CF's time has no missing value).
        t0 = ms("2026-05-10T09:00:00")
        stored = [t0 + 1000 * k + 0.7506 for k in range(5)] + [t0 - 3600000 + 1000 * k for k in range(5)] + \
            [float("nan")]
        board = self.board("step-export", [Run(FLAME_A, stored, steps=[(5, -3600.0)])])
        out = os.path.join(self.dir, "step.nc")
        code, text, err = fleet("export", self.archive, "--board", "step-export", out)
        self.assertEqual(code, 0, err)
        self.assertIn("1 records stamped with no date left out", err)
        order = sorted(range(10), key=lambda k: stored[k])
        with netCDF4.Dataset(out) as nc:
            self.assertTrue(nc["time"].units.startswith("microseconds since 1970-01-01"), nc["time"].units)
            self.assertEqual(nc["time"][:].tolist(), [round(stored[k] * 1000) for k in order])  # rounded, not cut
            self.assertEqual(nc["record_number"][:].tolist(), order)
        with xr.open_dataset(out) as f:
            ds, _ = open_quietly(board)
            self.assertTrue(np.array_equal(f["spectrum"].values, ds["spectrum"].values[order]))

    def test_daily_keeps_boards_and_devices_apart(self):
        self.swapped_board()
        self.board("other-model", [Run(WEMBA, regular(ms("2026-02-03T00:00:00"), 10, 3 * 3600000))])
        out = os.path.join(self.dir, "daily.nc")
        code, _, err = fleet("daily", self.archive, out)
        self.assertEqual(code, 0, err)
        with xr.open_dataset(out) as f:
            rows = list(zip(f["board"].values.tolist(), f["device"].values.tolist(),
                            f["day"].values.astype("datetime64[D]").astype(str).tolist(), f["records"].values.tolist()))
            self.assertEqual(rows, [
                ("other-model", "ATP00001", "2026-02-03", 8), ("other-model", "ATP00001", "2026-02-04", 2),
                ("swapped", "FLMS10001", "2026-02-01", 4), ("swapped", "FLMS10001", "2026-02-02", 6),
                ("swapped", "FLMS10001", "2026-02-03", 2), ("swapped", "FLMS10002", "2026-02-03", 3),
                ("swapped", "FLMS10002", "2026-02-04", 3), ("swapped", "FLMS10001 #2", "2026-02-04", 3)])
            peak = np.nanargmax(f["median_spectrum"].values, axis=1)
            self.assertTrue(np.all(f["wavelength"].values[np.arange(len(peak)), peak] == PEAK_NM))
            small = f["board"].values == "other-model"
            self.assertTrue(np.all(np.isnan(f["median_spectrum"].values[small, 1024:])))
            self.assertTrue(np.all(np.isnan(f["wavelength"].values[small, 1024:])))
            # Every variable says what it is, and every number its unit.
            for name, var in f.variables.items():
                self.assertIn("long_name", var.attrs, name)
                if var.dtype.kind in "iuf" and name != "day":
                    self.assertIn("units", var.attrs, name)

    def test_daily_median_of_a_device_whose_day_is_in_pieces(self):
        # A, then B, then A again on one day: A's records of the day are not
        # next to each other in the board's files.
        runs = [Run(FLAME_A, regular(ms("2026-02-01T01:00:00"), 3, 3600000)),
                Run(FLAME_B, regular(ms("2026-02-01T05:00:00"), 3, 3600000)),
                Run(FLAME_A, regular(ms("2026-02-01T09:00:00"), 3, 3600000))]
        self.board("pieces", runs)
        with dask.config.set(scheduler="synchronous"):
            daily = load_fleet().daily_dataset(self.archive).compute()
        self.assertEqual(daily["device"].values.tolist(), ["FLMS10001", "FLMS10002"])
        self.assertEqual(daily["records"].values.tolist(), [6, 3])
        for row, device in enumerate((FLAME_A, FLAME_B)):
            mine = [d.spectrum(t) for t, _, d in model_records(runs, 0) if d is device]
            self.assertEqual(daily["median_spectrum"].values[row].tolist(),
                             np.median(np.array(mine)[:, : device.pixels], axis=0).tolist())
            # Each run's records have integration times 10, 11, 12, 10, ...
            per_ms = np.array(mine, dtype="f8")[:, : device.pixels] / \
                np.array([10 + k % 3 for run in runs if run.device is device for k in range(len(run.times))])[:, None]
            np.testing.assert_allclose(daily["median_counts_per_ms"].values[row], np.median(per_ms, axis=0))

    def test_two_models_each_read_with_its_own_pixels(self):
        a = self.board("flame", [Run(FLAME_A, regular(ms("2026-02-01T00:00:00"), 4, 1000))])
        b = self.board("wemba", [Run(WEMBA, regular(ms("2026-02-01T00:00:00"), 4, 1000))])
        for board, device in ((a, FLAME_A), (b, WEMBA)):
            ds, said = open_quietly(board)
            self.assertEqual((ds.sizes["pixel"], said), (device.pixels, []))
            self.assertEqual(ds["wavelength"].values[0].tolist(), device.wavelengths)
            self.assertTrue(np.all(peak_wavelengths(ds) == PEAK_NM))

    def test_a_run_without_sidecar_takes_the_boards_wavelength_file(self):
        board = self.board("old", [Run(FLAME_A, regular(ms("2026-02-01T00:00:00"), 4, 1000), sidecar=False)],
                           wavelength_info=FLAME_A)
        ds, _ = open_quietly(board)
        self.assertEqual(ds["device"].values.tolist(), [fsdaq_archive.NO_SERIAL])
        self.assertTrue(np.all(peak_wavelengths(ds) == PEAK_NM))


# --- Where and what: position, counts per ms, saturation ------------------------

PATAGONIA = {"latitude_deg": -41.1335, "longitude_deg": -71.3103, "altitude_m": 893.0, "satellites": 9,
             "hdop": 0.8, "read_utc": "2026-02-01T00:00:00.000Z"}


class WhereAndWhat(Case):
    def test_each_record_says_where_how_bright_and_whether_it_saturated(self):
        depth = 65535
        table = "".join(f"{t}," + ",".join(["300"] * 4) + "\n" for t in range(1, 29))
        table_sha = hashlib.sha256(table.encode()).hexdigest()
        moved = dict(PATAGONIA, latitude_deg=-41.1340, read_utc="2026-02-03T00:00:00.000Z")
        # Peaks of chosen records against the saturation each run's records are held to.
        runs = [
            # dark-subtracted, its table not at hand: full scale less 2 %
            Run(FLAME_A, regular(ms("2026-02-01T00:00:00"), 6, 1000), position=PATAGONIA,
                peaks={1: 64300, 2: 64200, 4: depth}),
            # not dark-subtracted: full scale itself
            Run(FLAME_A, regular(ms("2026-02-02T00:00:00"), 4, 1000), position=PATAGONIA, dark=False,
                peaks={0: 65534, 3: depth}),
            # dark-subtracted with the board's own table (largest value 300)
            Run(FLAME_A, regular(ms("2026-02-03T00:00:00"), 4, 1000), position=moved, dark_sha=table_sha,
                peaks={0: depth - 300, 1: depth - 301}),
        ]
        board = self.board("mast", runs)
        with open(os.path.join(board, "DCTable.txt"), "w") as f:
            f.write(table)
        ds, _ = open_quietly(board)
        self.assertEqual(ds["saturated"].values.tolist(),
                         [False, True, False, False, True, False] + [False, False, False, True] +
                         [True, False, False, False])
        spectra = np.array([run.spectrum(k)[:2048] for run in runs for k in range(len(run.times))], dtype="f8")
        integration = np.array([10 + k % 3 for run in runs for k in range(len(run.times))], dtype="f8")
        self.assertEqual(ds["integration_time"].values.tolist(), integration.tolist())
        np.testing.assert_allclose(ds["counts_per_ms"].values, spectra / integration[:, None], rtol=1e-6)
        self.assertEqual(ds["counts_per_ms"].attrs["units"], "count/ms")
        # The board is where its latest run says.
        self.assertEqual((float(ds["latitude"]), float(ds["longitude"]), float(ds["altitude"])),
                         (-41.1340, -71.3103, 893.0))
        self.assertEqual(ds["latitude"].attrs["standard_name"], "latitude")
        self.assertEqual(ds["longitude"].attrs["units"], "degrees_east")
        early, _ = open_quietly(board, "2026-02-01", "2026-02-02")
        self.assertEqual(float(early["latitude"]), -41.1335)

        # Exported as CF's time series of one station.
        out = os.path.join(self.dir, "mast.nc")
        code, text, err = fleet("export", self.archive, "--board", "mast", out)
        self.assertEqual(code, 0, err)
        with netCDF4.Dataset(out) as nc:
            self.assertEqual(nc.featureType, "timeSeries")
            self.assertEqual(nc["station_id"].cf_role, "timeseries_id")
            self.assertEqual(nc["station_id"][...].item() if nc["station_id"].dtype != str
                             else nc["station_id"][0], "mast")
            for name, standard, units in (("latitude", "latitude", "degrees_north"),
                                          ("longitude", "longitude", "degrees_east"),
                                          ("altitude", "altitude", "m")):
                self.assertEqual((nc[name].standard_name, nc[name].units), (standard, units))
            self.assertAlmostEqual(float(nc["latitude"][...]), -41.1340)
            for name in ("latitude", "longitude", "altitude", "station_id"):
                self.assertIn(name, nc["spectrum"].coordinates.split())
            self.assertNotIn("counts_per_ms", nc.variables)

        # And the fleet's line says where each board is.
        for name, position in (("mast", moved), ("nowhere", None)):
            status = {"state": "capturing", "written_utc": iso(ms("2026-02-03T00:00:00")),
                      "health": {"warnings": [], "notes": []}}
            if position:
                status["position"] = position
            os.makedirs(os.path.join(self.archive, name), exist_ok=True)
            with open(os.path.join(self.archive, name, "status.json"), "w") as f:
                json.dump(status, f)
        code, text, err = fleet("status", self.archive, "--json")
        rows = {r["board"]: r for r in json.loads(text)["boards"]}
        self.assertEqual(rows["mast"]["position"]["latitude_deg"], -41.1340)
        self.assertIsNone(rows["nowhere"]["position"])
        code, text, err = fleet("status", self.archive)
        self.assertRegex(text, r"(?m)^mast: capturing, at 41\.13400 S 71\.31030 W 893 m, ")
        self.assertRegex(text, r"(?m)^nowhere: capturing, at no position, ")


# --- Generated archives --------------------------------------------------------

DEVICE_POOL = [FLAME_A, FLAME_B, FLAME_A2, WEMBA, Device("QEP00007", "QEP", 512, 100, slope=0.9)]


@st.composite
def boards(draw):
    """A board: its time zone, and runs one after another, each of one
    device from a pool, some with a clock step and a torn tail, some begun
    in the second an earlier run began in (a clock stepped back: a name of
    its own); runs without a sidecar are of the board's first device."""
    tz = draw(st.integers(-11, 13))
    devices = draw(st.lists(st.sampled_from(DEVICE_POOL), min_size=1, max_size=3, unique_by=id))
    runs, start = [], ms("2026-04-01T00:00:00") + draw(st.integers(0, DAY_MS))
    for _ in range(draw(st.integers(1, 4))):
        if runs and draw(st.sampled_from([False, False, True])):
            start = draw(st.sampled_from(runs)).times[0] // 1000 * 1000 + draw(st.integers(0, 999))
        device = draw(st.sampled_from(devices))
        count = draw(st.integers(1, 25))
        every = draw(st.sampled_from([1000, 60000, 3600000, 5 * 3600000]))
        step_at = draw(st.one_of(st.none(), st.integers(1, count - 1))) if count > 1 else None
        step = draw(st.sampled_from([-2 * DAY_MS, -3600000, -1000, 1000, 3600000])) if step_at else 0
        no_sidecar = device is devices[0] and draw(st.booleans())
        runs.append(Run(device, regular(start, count, every, step_at, step),
                        steps=[(step_at, step / 1000.0)] if step_at else [],
                        sidecar=not no_sidecar, torn=draw(st.sampled_from([0, 0, 100, 16399]))))
        start += count * every + draw(st.integers(1, 3 * DAY_MS)) // 1000 * 1000
    return tz, runs, devices[0]


class Generated(Case):
    # No shrinking: with Dask in every example it takes minutes; the
    # failing example is printed as found.
    @hypothesis.settings(max_examples=30, deadline=None, derandomize=True,
                         phases=[hypothesis.Phase.explicit, hypothesis.Phase.generate],
                         suppress_health_check=[hypothesis.HealthCheck.too_slow,
                                                hypothesis.HealthCheck.data_too_large])
    @hypothesis.given(st.lists(boards(), min_size=1, max_size=2), st.data())
    def test_every_record_in_a_selection_with_its_own_wavelengths(self, fleet_model, data):
        shutil.rmtree(self.archive, ignore_errors=True)
        everything = [t for _, runs, _ in fleet_model for run in runs for t in run.times]
        lo, hi = min(everything) - DAY_MS, max(everything) + DAY_MS
        bound = st.one_of(st.none(), st.integers(lo, hi))
        start, end = data.draw(bound, "start"), data.draw(bound, "end")
        want_rows = {}
        for k, (tz, runs, first) in enumerate(fleet_model):
            name = f"b{k}"
            board = self.board(name, runs, tz, wavelength_info=first)
            want = model_records(runs, tz, start, end)
            ds, said = open_quietly(board, None if start is None else np.datetime64(start, "ms"),
                                    None if end is None else np.datetime64(end, "ms"))
            self.assertEqual(times_ms(ds).tolist(), [t for t, _, _ in want])
            self.assertTrue(np.all(peak_wavelengths(ds) == PEAK_NM))
            width = ds.sizes["pixel"]
            self.assertEqual(ds["spectrum"].values.tolist(), [d.spectrum(t)[:width] for t, _, d in want])
            self.assertEqual([str(s) for s in ds["serial_number"].sel(device=ds["record_device"]).values],
                             [s for _, s, _ in want])
            identities = {(s, id(d) if s else id(first)) for _, s, d in want}
            self.assertEqual(ds.sizes["device"], len(identities))
            self.assertEqual(len(said), 1 if len(identities) > 1 else 0)
            for t, s, d in want:
                key = (name, s, id(d) if s else id(first), t // DAY_MS)
                want_rows.setdefault(key, []).append(d.spectrum(t)[: d.pixels])
        with dask.config.set(scheduler="synchronous"):
            daily = load_fleet().daily_dataset(self.archive, None if start is None else np.datetime64(start, "ms"),
                                               None if end is None else np.datetime64(end, "ms"))
            if daily is None:
                self.assertEqual(want_rows, {})
                return
            daily = daily.compute()
        # Each row is the model's group: same board, day and record count, and
        # the median of exactly those records, by numpy over the model's spectra.
        want = sorted((b, d, len(v), np.median(np.array(v), axis=0).tolist()) for (b, _, _, d), v in want_rows.items())
        got = sorted((str(b), int(d), int(n), m[: len(m) - int(np.isnan(m).sum())].tolist())
                     for b, d, n, m in zip(daily["board"].values, daily["day"].values.astype("datetime64[D]").astype("int64"),
                                           daily["records"].values, daily["median_spectrum"].values))
        self.assertEqual(got, want)
        peak = np.nanargmax(daily["median_spectrum"].values, axis=1)
        self.assertTrue(np.all(daily["wavelength"].values[np.arange(len(peak)), peak] == PEAK_NM))


_fleet_module = None


def load_fleet():
    global _fleet_module
    if _fleet_module is None:
        import importlib.machinery
        import importlib.util

        loader = importlib.machinery.SourceFileLoader("fsdaq_fleet", FLEET)
        spec = importlib.util.spec_from_loader("fsdaq_fleet", loader)
        _fleet_module = importlib.util.module_from_spec(spec)
        loader.exec_module(_fleet_module)
    return _fleet_module


# --- Record indexes: never a claim the file does not back -----------------------

def file_truth(path):
    """Times and integration times of a file's whole records, read plainly
    with struct (not the index's code)."""
    with open(path, "rb") as f:
        blob = f.read()
    n = len(blob) // RECORD.size
    it = [struct.unpack_from("<I", blob, k * RECORD.size)[0] for k in range(n)]
    t = [struct.unpack_from("<d", blob, k * RECORD.size + 16392)[0] for k in range(n)]
    return struct.pack(f"<{n}d", *t), struct.pack(f"<{n}I", *it)


def records_blob(rng, count):
    """`count` records with times and integration times of their own, and a
    spectrum the index never looks at."""
    out = bytearray()
    for _ in range(count):
        spectrum = [0] * 4096
        spectrum[rng.randrange(2048)] = rng.randrange(1 << 16)
        out += RECORD.pack(rng.randrange(1, 5000), *spectrum, 25.0, float(rng.randrange(1 << 40)))
    return bytes(out)


# What writers do to a data file, and what happens to index files: each op
# is (name, argument) and apply_op carries it out.
INDEX_OPS = st.one_of(
    st.tuples(st.just("append"), st.integers(1, 20)),
    st.tuples(st.just("append torn"), st.integers(1, RECORD.size - 1)),
    st.tuples(st.just("cut to records"), st.integers(0, 40)),
    st.tuples(st.just("cut mid-record"), st.integers(0, 40)),
    st.tuples(st.just("rewrite in place"), st.just(0)),
    st.tuples(st.just("edit one record in place"), st.integers(0, 60)),
    st.tuples(st.just("replace by a new file"), st.integers(0, 40)),
    st.tuples(st.just("damage the index"), st.sampled_from(["delete", "truncate", "flip", "flip header", "another file's"])),
)


def apply_op(path, other, op, rng):
    name, arg = op
    size = os.path.getsize(path)
    whole = size // RECORD.size
    index = fsdaq_index.companion_path(path)
    if name == "append":
        with open(path, "ab") as f:
            f.write(records_blob(rng, arg))
    elif name == "append torn":
        with open(path, "ab") as f:
            f.write(records_blob(rng, 1)[:arg])
    elif name == "cut to records":
        os.truncate(path, min(arg, whole) * RECORD.size)
    elif name == "cut mid-record":
        os.truncate(path, min(arg, whole) * RECORD.size + min(size - min(arg, whole) * RECORD.size, 777))
    elif name == "rewrite in place":
        with open(path, "r+b") as f:
            f.write(records_blob(rng, whole))
    elif name == "edit one record in place" and whole:
        with open(path, "r+b") as f:
            f.seek((arg % whole) * RECORD.size + 16392)
            f.write(struct.pack("<d", float(rng.randrange(1 << 40))))
    elif name == "replace by a new file":
        with open(path + ".tmp", "wb") as f:
            f.write(records_blob(rng, arg))
        os.replace(path + ".tmp", path)
    elif name == "damage the index" and os.path.exists(index):
        if arg == "delete":
            os.unlink(index)
        elif arg == "truncate":
            os.truncate(index, os.path.getsize(index) // 2)
        elif arg.startswith("flip"):
            header = fsdaq_index.HEADER.size
            with open(index, "r+b") as f:
                where = rng.randrange(header) if arg == "flip header" else \
                    rng.randrange(header, max(os.path.getsize(index), header + 1))
                f.seek(where)
                byte = f.read(1)
                f.seek(where)
                f.write(bytes([byte[0] ^ 0x10]))
        elif arg == "another file's" and os.path.exists(fsdaq_index.companion_path(other)):
            shutil.copyfile(fsdaq_index.companion_path(other), index)


class Indexes(Case):
    def make(self, name, count, rng):
        folder = os.path.join(self.archive, "b", "2026_01_01")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(records_blob(rng, count))
        return path

    def assert_index_is_the_file(self, path, index, why):
        times, integration = file_truth(path)
        self.assertEqual(index.times.tobytes(), times, why)
        self.assertEqual(index.integration.tobytes(), integration, why)

    # Any change between two looks, an edit in place beside an append too
    # (rsync's --append-verify rewrites a differing file in place as it grows).
    @hypothesis.settings(max_examples=60, deadline=None, derandomize=True,
                         suppress_health_check=[hypothesis.HealthCheck.too_slow])
    @hypothesis.given(st.lists(st.tuples(INDEX_OPS, st.booleans()), min_size=1, max_size=12),
                      st.integers(0, 1 << 30))
    def test_an_index_always_tells_the_files_whole_records(self, ops, seed):
        import random

        shutil.rmtree(self.archive, ignore_errors=True)
        rng = random.Random(seed)
        path, other = self.make("00_00_00.dat", 30, rng), self.make("01_00_00.dat", 4, rng)
        fsdaq_index.load(other)
        fsdaq_index.load(path)
        done = []

        def look(why):
            self.assert_index_is_the_file(path, fsdaq_index.load(path), why)
            # What is stored speaks of no record the file does not hold whole.
            stored = fsdaq_index._stored(path)
            self.assertLessEqual(stored.n, os.path.getsize(path) // RECORD.size, why)
            # And the reader, through the board's catalogue, the same.
            times, _ = file_truth(path)
            got = fsdaq_archive.Selection(os.path.join(self.archive, "b")).runs
            mine = next(r for r in got if r.path == path)
            self.assertEqual(mine.times().tobytes(), times, why)

        for k, (op, looks) in enumerate(ops):
            apply_op(path, other, op, rng)
            done.append(op)
            if looks or k == len(ops) - 1:
                look(f"after {done}")

    def test_a_settled_index_is_read_alone_and_an_append_reads_only_the_new_records(self):
        import random
        import time

        rng = random.Random(7)
        path, other = self.make("00_00_00.dat", 40, rng), self.make("01_00_00.dat", 5, rng)
        fsdaq_index.load(other)
        reads = []
        real = fsdaq_index._read_fields

        def counted(f, first, stop):
            reads.append((first, stop))
            return real(f, first, stop)

        fsdaq_index._read_fields = counted

        def settle():
            """Waits until the file has been still for a while, and indexes it then."""
            while fsdaq_index._now_ns() - os.stat(path).st_ctime_ns < fsdaq_index.SETTLE_NS:
                time.sleep(0.05)
            fsdaq_index.load(path)

        def change(*op):
            return lambda: apply_op(path, other, op, rng)

        rows = [
            # name, settled before, what is done, the records read from the data file
            ("first made from the file", False, lambda: None, [(0, 40)]),
            ("settled: the index alone", True, lambda: None, []),
            ("appended: only the new records", True, change("append", 3), [(40, 43)]),
            ("a torn tail: nothing to index yet", True, change("append torn", 100), [(43, 43)]),
            ("indexed while written: read again", False, lambda: None, [(0, 43)]),
            ("the index damaged: rebuilt", True, change("damage the index", "flip"), [(0, 43)]),
            ("its header damaged: rebuilt", True, change("damage the index", "flip header"), [(0, 43)]),
            ("another file's index: rebuilt", True, change("damage the index", "another file's"), [(0, 43)]),
            ("the index cut short: rebuilt", True, change("damage the index", "truncate"), [(0, 43)]),
            ("cut back: rebuilt", True, change("cut to records", 20), [(0, 20)]),
            ("a record rewritten in place: rebuilt", True, change("edit one record in place", 5), [(0, 20)]),
            ("a record rewritten in place as the file grew: rebuilt", True,
             lambda: (apply_op(path, other, ("edit one record in place", 12), rng),
                      apply_op(path, other, ("append", 2), rng)), [(0, 22)]),
            ("replaced by a new file: rebuilt", True, change("replace by a new file", 6), [(0, 6)]),
        ]
        try:
            for name, settled, done, want in rows:
                with self.subTest(name):
                    if settled:
                        settle()
                    done()
                    del reads[:]
                    index = fsdaq_index.load(path)
                    self.assertEqual(reads, want)
                    self.assert_index_is_the_file(path, index, name)
        finally:
            fsdaq_index._read_fields = real

    def test_an_open_reads_only_what_changed(self):
        import time

        board = self.board("cat", [Run(FLAME_A, regular(ms("2026-02-01T00:00:00"), 5, 1000)),
                                   Run(FLAME_B, regular(ms("2026-02-02T00:00:00"), 4, 1000))])
        # Settled: the files were still for a while before the catalogue was made.
        time.sleep(fsdaq_index.SETTLE_NS / 1e9 + 0.1)
        open_quietly(board)
        sidecars, reads = [], []
        real_sidecar, real_read = fsdaq_record.read_sidecar, fsdaq_index._read_fields
        fsdaq_record.read_sidecar = lambda path: sidecars.append(os.path.basename(path)) or real_sidecar(path)
        fsdaq_index._read_fields = lambda f, a, b: reads.append((os.path.basename(f.name), a, b)) or real_read(f, a, b)
        first = glob_one(board, "2026_02_01/*.json")
        try:
            rows = [
                # name, what is done, sidecars parsed, records read by the open
                ("unchanged: the catalogue and the indexes alone", lambda: None, [], []),
                ("a sidecar rewritten (the daemon's stop)", lambda: rewrite_json(first, serial="FLMS99999"),
                 ["00_00_00.dat"], []),
                ("a record appended", lambda: append_copy(glob_one(board, "2026_02_02/*.dat")), [],
                 [("00_00_00.dat", 4, 5)]),
            ]
            for name, done, want_sidecars, want_reads in rows:
                with self.subTest(name):
                    done()
                    time.sleep(fsdaq_index.SETTLE_NS / 1e9 + 0.1)
                    del sidecars[:], reads[:]
                    ds, _ = open_quietly(board)
                    self.assertEqual((sidecars, reads), (want_sidecars, want_reads))
        finally:
            fsdaq_record.read_sidecar, fsdaq_index._read_fields = real_sidecar, real_read
        self.assertEqual(ds["serial_number"].values.tolist(), ["FLMS99999", "FLMS10002"])
        self.assertEqual(ds.sizes["time"], 10)
        self.assertTrue(np.all(peak_wavelengths(ds) == PEAK_NM))


    def test_a_damaged_or_foreign_pack_is_never_believed(self):
        runs = [Run(FLAME_A, regular(ms("2026-02-01T00:00:00"), 30, 1000)),
                Run(FLAME_A, regular(ms("2026-02-02T00:00:00"), 20, 1000))]
        board = self.board("packed", runs)
        other = self.board("other", [Run(FLAME_B, regular(ms("2026-03-01T00:00:00"), 50, 1000))])
        import time
        time.sleep(fsdaq_index.SETTLE_NS / 1e9 + 0.1)  # the pack is read for settled files only
        open_quietly(other)
        want = [t for t, _, _ in model_records(runs, 0)]
        pack = os.path.splitext(os.path.join(board, fsdaq_catalog.MANIFEST))[0] + ".pack"

        def flip(at):
            with open(pack, "r+b") as f:
                f.seek(at)
                byte = f.read(1)
                f.seek(at)
                f.write(bytes([byte[0] ^ 0x01]))

        rows = [
            ("a time in the pack damaged", lambda: flip(len(fsdaq_catalog.PACK_MAGIC) + 16 + 8 * 7 + 6)),
            ("an integration time in the pack damaged", lambda: flip(os.path.getsize(pack) - 2)),
            ("another board's pack", lambda: shutil.copyfile(
                os.path.splitext(os.path.join(other, fsdaq_catalog.MANIFEST))[0] + ".pack", pack)),
            ("the pack gone", lambda: os.unlink(pack)),
        ]
        for name, damage in rows:
            with self.subTest(name):
                open_quietly(board)  # the catalogue and its pack up to date
                self.assertTrue(os.path.exists(pack))
                damage()
                ds, _ = open_quietly(board)
                self.assertEqual(times_ms(ds).tolist(), want)
                self.assertEqual(ds["integration_time"].values.tolist(), [10 + k % 3 for k in range(30)] +
                                 [10 + k % 3 for k in range(20)])

    def test_a_file_replaced_after_the_open_is_never_read_under_its_old_times(self):
        runs = [Run(FLAME_A, regular(ms("2026-02-01T00:00:00"), 12, 1000))]
        other = self.board("other", [Run(FLAME_A, regular(ms("2026-02-01T09:00:00"), 12, 1000))])
        another = glob_one(os.path.join(other, "2026_02_01"), "*.dat")
        rows = [
            # name, the change made between the open and the read
            ("replaced by a rename", lambda p: shutil.copyfile(another, p + ".new") and os.replace(p + ".new", p)),
            ("rewritten in place", lambda p: shutil.copyfile(another, p)),
            ("cut short", lambda p: os.truncate(p, 5 * RECORD.size)),
        ]
        for k, (name, change) in enumerate(rows):
            with self.subTest(name):
                board = self.board(f"replaced-{k}", runs)
                ds, _ = open_quietly(board)
                change(glob_one(os.path.join(board, "2026_02_01"), "*.dat"))
                with self.assertRaisesRegex(fsdaq_archive.FileChangedError, "open it again"):
                    ds["spectrum"].values

    def test_a_damaged_manifest_reads_as_none(self):
        # A swap: a byte flipped in a device id would name a device the
        # manifest does not hold, one in a count would cut the records.
        runs = [Run(FLAME_A, regular(ms("2026-02-01T00:00:00"), 30, 1000)),
                Run(FLAME_B, regular(ms("2026-02-02T00:00:00"), 20, 1000))]
        board = self.board("manifest", runs)
        import time
        time.sleep(fsdaq_index.SETTLE_NS / 1e9 + 0.1)  # entries of settled files are believed
        open_quietly(board)
        manifest = os.path.join(board, fsdaq_catalog.MANIFEST)
        with open(manifest, "rb") as f:
            whole = f.read()
        want = [t for t, _, _ in model_records(runs, 0)]

        @hypothesis.settings(max_examples=40, deadline=None, derandomize=True, database=None)
        # Low bits mostly: a digit stays a digit, a letter a letter; the JSON stays valid.
        @hypothesis.given(st.integers(0, len(whole) - 1), st.sampled_from([1, 2, 4, 8, 0x20, 0x80]))
        def flipped(at, bits):
            damaged = bytearray(whole)
            damaged[at] ^= bits
            with open(manifest, "wb") as f:
                f.write(damaged)
            ds, _ = open_quietly(board)
            self.assertEqual(times_ms(ds).tolist(), want)
            self.assertEqual(ds["serial_number"].values.tolist(), [FLAME_A.serial, FLAME_B.serial])
            self.assertEqual(ds["wavelength"].values.tolist(), [FLAME_A.wavelengths, FLAME_B.wavelengths])
            self.assertEqual(ds["integration_time"].values.tolist(), [10 + k % 3 for k in range(30)] +
                             [10 + k % 3 for k in range(20)])

        flipped()


def rewrite_json(path, serial):
    with open(path, encoding="utf-8") as f:
        meta = json.load(f)
    meta["device"]["serial_number"] = serial
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(meta, f)
    os.replace(path + ".tmp", path)


def append_copy(path):
    """The file's last record once more (its time one second on)."""
    with open(path, "rb") as f:
        f.seek(-RECORD.size, os.SEEK_END)
        last = bytearray(f.read())
    struct.pack_into("<d", last, 16392, struct.unpack_from("<d", last, 16392)[0] + 1000)
    with open(path, "ab") as f:
        f.write(last)


def glob_one(folder, pattern):
    import glob

    found = glob.glob(os.path.join(folder, pattern))
    assert len(found) == 1, found
    return found[0]


# --- Friendly errors -------------------------------------------------------------

class WhatABoardSends(Case):
    """Files a board's key can send that no reader may choke on: JSON nested
    past any parser's stack, a name holding a newline."""

    def test_json_too_deep_or_too_large_is_left_out_in_one_line(self):
        board = self.board("b", [Run(FLAME_A, regular(ms("2026-12-01T10:00:00"), 5, 60000))])
        day = os.path.join(board, "2026_12_01")
        [sidecar] = [n for n in os.listdir(day) if n.endswith(".json")]
        rows = [
            # name, the bytes sent as the run's sidecar and as status.json
            ("0.1 MB of [", "[" * 100000),
            ("a string of 5 MB", '"' + "x" * (5 << 20) + '"'),
        ]
        for name, text in rows:
            with self.subTest(name):
                for path in (os.path.join(day, sidecar), os.path.join(board, "status.json")):
                    with open(path, "w") as f:
                        f.write(text)
                fsdaq_catalog.Catalog(board).close()
                shutil.rmtree(os.path.join(os.path.expanduser("~"), ".cache", "fsdaq"), ignore_errors=True)
                for cache in (".fsdaq-catalog.json", ".fsdaq-catalog.pack"):
                    if os.path.exists(os.path.join(board, cache)):
                        os.unlink(os.path.join(board, cache))
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    ds = fsdaq.open_board(board)
                self.assertEqual(ds.sizes["time"], 5)  # the records, read without their sidecar
                self.assertIsNone(fsdaq_record.read_sidecar(os.path.join(day, sidecar)))
                fsdaq_files._said.clear()
                with self.assertWarnsRegex(RuntimeWarning, r"status.json: left out \("):
                    row = load_fleet().board_status(board, dt.datetime.now(dt.timezone.utc), 2.0, 24.0, 0.0)
                # The board's own reason says what was wrong with what it sent.
                self.assertTrue(any(w.startswith("status.json left out: ") for w in row["down"] + row["warnings"]),
                                row)

    def test_a_name_holding_a_newline_is_one_line(self):
        import fsdaq_files

        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            fsdaq_files.left_out("/a/x\nmast-2: healthy, all records verified.dat", "a link: never followed")
        [line] = [str(w.message) for w in said]
        self.assertNotIn("\n", line)
        self.assertIn("x\\nmast-2: healthy", line)


class Errors(Case):
    def test_what_cannot_be_used_is_one_line_and_exit_2(self):
        self.board("mast-1", [Run(FLAME_A, regular(ms("2026-02-01T00:00:00"), 2, 1000))])
        out = os.path.join(self.dir, "x.nc")
        rows = [
            (["export", self.archive, "--board", "mast-9", out], "no board 'mast-9'"),
            (["export", self.archive, "--board", "../mast-1", out], "is a name, not a path"),
            (["export", self.archive, "--board", "mast-1", "--from", "yesterday", out], "--from"),
            (["daily", self.archive, out, "--to", "2026-13-01"], "--to"),
            (["coverage", self.archive, "--png", out, "--from", "2026-02-02", "--to", "2026-02-01"],
             "is not before"),
            (["status", os.path.join(self.dir, "nowhere")], "no such folder"),
        ]
        for args, says in rows:
            with self.subTest(args=args[:1] + args[2:]):
                code, text, err = fleet(*args)
                self.assertEqual(code, 2, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertTrue(err.startswith("fsdaq-fleet: "), err)
                self.assertIn(says, err)
                self.assertFalse(os.path.exists(out))

    def test_times_to_the_microsecond_and_no_date_is_nat(self):
        t0 = ms("2026-02-01T00:00:00")
        nan, inf = float("nan"), float("inf")
        stored = [t0 + 0.456, t0 + 0.9, t0 + 1.5, nan, inf, -inf, 1e13, -1e13, 1e300, t0 + 2000.0004]
        board = self.board("odd-times", [Run(FLAME_A, stored),
                                         Run(FLAME_B, regular(ms("2026-02-02T00:00:00"), 2, 1000))])
        later = [ms("2026-02-02T00:00:00") * 1000, ms("2026-02-02T00:00:01") * 1000]
        rows = [
            # name, start, end, the times shown (microseconds; None: NaT)
            ("every record, a time no date can hold NaT", None, None,
             [(t0 * 1000 + 456), (t0 * 1000 + 900), (t0 * 1000 + 1500)] + [None] * 6 + [t0 * 1000 + 2000000]
             + later),
            ("bounds finer than a millisecond", "2026-02-01T00:00:00.0008", "2026-02-01T00:00:00.0015",
             [t0 * 1000 + 900]),
            ("bounds as datetimes with microseconds", dt.datetime(2026, 2, 1, 0, 0, 0, 457),
             dt.datetime(2026, 2, 1, 0, 0, 0, 1500), [t0 * 1000 + 900]),
        ]
        for name, start, end, want in rows:
            with self.subTest(name):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    ds = fsdaq.open_board(board, start, end)
                us = ds["time"].values.astype("datetime64[us]")
                self.assertEqual([None if np.isnat(v) else int(v.astype("int64")) for v in us], want)
                said = [str(w.message) for w in caught if "no date" in str(w.message)]
                self.assertEqual(len(said), 1 if None in want else 0, said)

    def test_the_api_says_what_dates_it_takes(self):
        board = self.board("mast-1", [Run(FLAME_A, regular(ms("2026-02-01T00:00:00"), 2, 1000))])
        with self.assertRaisesRegex(ValueError, "not a date or time"):
            fsdaq.open_board(board, "yesterday")


# --- Fleet status: the board's verdict, and what the archive knows -------------

class Status(Case):
    NOW = dt.datetime.now(dt.timezone.utc)

    def ago(self, hours):
        return (self.NOW - dt.timedelta(hours=hours)).strftime("%Y-%m-%dT%H:%M:%S.000Z")

    def status_of(self, status, ship):
        folder = os.path.join(self.archive, "b")
        os.makedirs(folder, exist_ok=True)
        for name, value in (("status.json", status), ("ship.json", ship)):
            path = os.path.join(folder, name)
            if value is None:
                if os.path.exists(path):
                    os.remove(path)
                continue
            with open(path, "w", encoding="utf-8") as f:
                json.dump(value, f)
            # Arrived at the latest time it names, by a clock that agrees with
            # the archive's (the archive ages a board by its files' arrival).
            times = [dt.datetime.fromisoformat(v.replace("Z", "+00:00")).timestamp() for k, v in value.items()
                     if k.endswith("_utc") and isinstance(v, str)] if isinstance(value, dict) else []
            if times:
                os.utime(path, (max(times), max(times)))
        fleet_module = load_fleet()
        return fleet_module.board_status(folder, self.NOW, 2.0, 24.0, 0.0)

    def test_rows(self):
        capturing = {"state": "capturing", "written_utc": self.ago(0.5), "last_record_utc": self.ago(0.5),
                     "records_written": 10, "records_lost": 3, "clock_offset_s": 1.5, "dark": {"state": "applied"},
                     "health": {"healthy": True, "warnings": [], "notes": ["3 records lost this run (disk)"]}}
        shipped = {"last_shipped_utc": self.ago(0.5), "last_attempt_utc": self.ago(0.5), "backlog_bytes": 0}
        rows = [
            # The daemon's verdict is the verdict: its own limits, not the archive's.
            ("healthy by its own rules", capturing, dict(shipped, daemon_running=True), []),
            ("older ship.json without daemon_running", capturing, shipped, []),
            ("the daemon's warnings", dict(capturing, health={"warnings": ["clock 1.500 s off GPS"], "notes": []}),
             shipped, ["clock 1.500 s off GPS"]),
            # Killed: its status still says capturing, the ship knows better at once.
            ("not running at the last ship", capturing, dict(shipped, daemon_running=False),
             [f"fsdaq was not running when the board shipped at {shipped['last_attempt_utc']}, "
              f"though its last status says capturing"]),
            # Hung: its lock held, no status for a minute before the ship.
            ("hung at the last ship", dict(capturing, written_utc=self.ago(0.5 + 1 / 60)),
             dict(shipped, daemon_running=True),
             [f"fsdaq wrote no status for 60 s before the board shipped at {shipped['last_attempt_utc']}: "
              f"is it hung?"]),
            ("stopped in order", dict(capturing, state="stopped", written_utc=self.ago(30),
                                      health={"warnings": ["fsdaq has stopped"]}),
             dict(shipped, daemon_running=False), ["fsdaq has stopped"]),
            ("a status the archive has not had for 3 h", dict(capturing, written_utc=self.ago(3),
                                                              last_record_utc=self.ago(3)),
             dict(shipped, last_shipped_utc=self.ago(3)), ["status 3.0 h old"]),
            ("not shipped for a day", dict(capturing, written_utc=self.ago(1)),
             dict(shipped, last_shipped_utc=self.ago(25)), ["last shipped 25.0 h ago"]),
            ("an older fsdaq without a verdict", {k: v for k, v in capturing.items() if k != "health"}, shipped, []),
            ("an older fsdaq, stopped", dict({k: v for k, v in capturing.items() if k != "health"}, state="stopped"),
             shipped, ["state stopped"]),
            ("no status", None, shipped, ["no status.json shipped"]),
            ("never shipped", capturing, None, ["never shipped"]),
        ]
        for name, status, ship, want in rows:
            with self.subTest(name):
                self.assertEqual(self.status_of(status, ship)["warnings"], want)

    def test_the_daemons_notes_stay_notes(self):
        row = self.status_of({"state": "capturing", "written_utc": self.ago(0), "records_lost": 4,
                              "health": {"warnings": [], "notes": ["4 records lost this run (disk)"]}},
                             {"last_shipped_utc": self.ago(0)})
        self.assertEqual((row["warnings"], row["notes"]), ([], ["4 records lost this run (disk)"]))
        code, text, _ = fleet("status", self.archive, "--disk-days", "0")
        self.assertEqual(code, 0, text)
        self.assertRegex(text, r"(?m)^b: capturing, .*: OK$\n    note: 4 records lost this run \(disk\)$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
