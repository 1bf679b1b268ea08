#!/usr/bin/python3
"""Calibrated reading, quality flags and the CF/ACDD export against boards
written here with a known radiance: each record's counts are a synthetic
spectrum through a coefficient that drifts linearly in time between a pre-
and a post-deployment calibration, so the radiance the reader gives back
can be compared with the one that went in.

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
    import dask  # noqa: F401 (the reader's arrays)
    import hypothesis
    import netCDF4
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
import fsdaq_cf  # noqa: E402

RECORD = struct.Struct("<I4096ifd")  # the README's record: integration, 4096 counts, temperature, time
DEPTH = 65535
DAY = 86400000.0

# Flag bits as the README documents them, written out here rather than read
# from the reader's table.
SATURATED, DARK, TEMPERATURE, CLOCK, STEP, SUN, UNCALIBRATED, CHANGED = (1 << k for k in range(8))


def ms(text):
    return dt.datetime.fromisoformat(text).replace(tzinfo=dt.timezone.utc).timestamp() * 1000


def iso(t):
    return dt.datetime.fromtimestamp(t / 1000, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


class Device:
    def __init__(self, serial, pixels, start_nm, step_nm):
        self.serial, self.pixels = serial, pixels
        self.wavelengths = [round(start_nm + step_nm * p, 2) for p in range(pixels)]


A = Device("FLMS10001", 2048, 340.0, 0.35)
B = Device("FLMS10002", 2048, 345.5, 0.33)  # the replacement: other wavelengths
C = Device("ATP00001", 1024, 400.0, 0.5)


def radiance(device):
    """The scene: a smooth spectrum, W m-2 sr-1 nm-1 (any shape does)."""
    w = np.asarray(device.wavelengths)
    return 0.2 + 0.8 * np.exp(-(((w - 560.0) / 120.0) ** 2))


def coefficient(device, scale):
    """A lab's coefficient, W m-2 sr-1 nm-1 per count/ms, per pixel."""
    p = np.arange(device.pixels)
    return scale * (1e-3 + 5e-4 * np.cos(p / 300.0) ** 2)


class Run:
    """A run's records and what its sidecar says: `times`, integration
    times, the truth's coefficient per record (None: counts need no truth),
    injected conditions by record."""

    def __init__(self, device, times, coef_of_t=None, dark=True, clock="set", steps=(), saturate=(), no_temp=(),
                 integration=None):
        self.device, self.times, self.coef_of_t = device, [float(t) for t in times], coef_of_t
        self.dark, self.clock, self.steps = dark, clock, list(steps)
        self.saturate, self.no_temp = set(saturate), set(no_temp)
        self.integration = integration or [20 + 7 * (k % 5) for k in range(len(self.times))]

    def counts(self, k):
        it = self.integration[k]
        if self.coef_of_t is not None:
            values = np.round(radiance(self.device) / self.coef_of_t(self.times[k]) * it).astype(np.int64)
        else:
            values = np.full(self.device.pixels, 20000, np.int64)
        assert values.max() < DEPTH * 0.98 - 1, "the scene saturates by itself"
        if k in self.saturate:
            values[self.device.pixels // 3] = DEPTH
        return values


def write_board(folder, runs, position=True):
    os.makedirs(folder, exist_ok=True)
    for run in runs:
        t0 = dt.datetime.fromtimestamp(run.times[0] / 1000, dt.timezone.utc)
        day = os.path.join(folder, t0.strftime("%Y_%m_%d"))
        os.makedirs(day, exist_ok=True)
        path = os.path.join(day, t0.strftime("%H_%M_%S") + ".dat")
        with open(path, "wb") as f:
            for k, t in enumerate(run.times):
                slots = np.zeros(4096, np.int64)
                slots[: run.device.pixels] = run.counts(k)
                f.write(RECORD.pack(run.integration[k], *slots.tolist(), 1000.0 if k in run.no_temp else 21.5, t))
        sidecar = {
            "software": {"name": "fsdaq", "version": "model", "build_date": "2026-01-01"},
            "data_file": os.path.basename(path), "capture_started_utc": iso(run.times[0]),
            "settings": {"FS": {"Model": "FLAME", "Depth": DEPTH}},
            "device": {"model": "FLAME", "serial_number": run.device.serial, "pixels": run.device.pixels,
                       "wavelengths_nm": run.device.wavelengths},
            "dark_table": {"rows": 28, "sha256": "0" * 64},
            "dark": {"state": "applied" if run.dark else "missing"},
            "clock": {"outcome": run.clock, "steps": [{"at_utc": iso(run.times[k]), "by_s": -60.0, "before_record": k}
                                                      for k in run.steps]},
        }
        if position:
            sidecar["position"] = {"latitude_deg": -41.1335, "longitude_deg": -71.3103, "altitude_m": 893.0,
                                   "satellites": 9, "hdop": 0.8, "read_utc": iso(run.times[0])}
        with open(path[:-4] + ".json", "w", encoding="utf-8") as f:
            json.dump(sidecar, f)


CAMPAIGN = {"title": "Calibration test campaign", "summary": "Boards with a known radiance.",
            "institution": "fsdaq tests", "creator_name": "fsdaq tests", "creator_email": "fsdaq@localhost",
            "project": "fsdaq", "license": "CC-BY-4.0"}


def calibration_doc(device, quantity, valid_from, valid_to, calibrated, coef, wavelengths=None, pixels=None):
    pixels = device.pixels if pixels is None else pixels
    w = (wavelengths if wavelengths is not None else device.wavelengths)[:pixels]
    return {"format": "fsdaq-calibration-1", "serial_number": device.serial, "quantity": quantity,
            "units": "W m-2 sr-1 nm-1", "valid_from_utc": valid_from, "valid_to_utc": valid_to,
            "calibrated_utc": calibrated, "pixels": pixels, "wavelengths_nm": list(w),
            "coefficients": [float(c) for c in coef[:pixels]],
            "uncertainty": [float(c) * 0.02 for c in coef[:pixels]],
            "provenance": {"lab": "Model lab", "date": calibrated[:10], "reference": "model certificate 1"}}


def fleet(*args):
    env = dict(os.environ, FSDAQ_SET_CLOCK="0")
    r = subprocess.run([sys.executable, FLEET, *args], capture_output=True, text=True, env=env, timeout=300)
    return r.returncode, r.stdout, r.stderr


def quiet_open(board, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fsdaq.open_board(board, **kw)


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="calibration-")
        self.archive = os.path.join(self.dir, "archive")
        os.makedirs(self.archive)
        with open(os.path.join(self.archive, "campaign.json"), "w") as f:
            json.dump(CAMPAIGN, f)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def add(self, doc, name):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(doc, f)
        return fleet("calibration", "add", self.archive, path)

    def assertPassesChecker(self, path):
        self.assertEqual(fsdaq_cf.check(path), [])


# A deployment: A's coefficient drifts 3 % between its pre-deployment lab
# visit (15 Dec) and its post-deployment one (5 Jul); B has one file.
PRE, POST = ms("2025-12-15T00:00:00"), ms("2026-07-05T00:00:00")


def a_coef(t):
    w = (t - PRE) / (POST - PRE)
    return coefficient(A, 1.0) * (1 - w) + coefficient(A, 1.03) * w


def b_coef(t):
    return coefficient(B, 0.9)


class Calibrated(Case):
    def deployment(self):
        every = 6 * 3600e3
        runs = [
            Run(A, [ms("2026-01-10T00:00:00") + k * every for k in range(40)], a_coef),
            Run(B, [ms("2026-03-01T00:00:00") + k * every for k in range(30)], b_coef),  # the swap
            Run(A, [ms("2026-05-01T00:00:00") + k * every for k in range(30)], a_coef),  # back after repair
            # After A's window: no file may calibrate these, though files of A exist.
            Run(A, [ms("2026-07-02T00:00:00") + k * every for k in range(8)], a_coef),
        ]
        write_board(os.path.join(self.archive, "mast"), runs)
        window = ("2026-01-01T00:00:00Z", "2026-07-01T00:00:00Z")
        for doc, name in (
                (calibration_doc(A, "radiance", *window, "2025-12-15T00:00:00Z", coefficient(A, 1.0)), "a-pre.json"),
                (calibration_doc(A, "radiance", *window, "2026-07-05T00:00:00Z", coefficient(A, 1.03)), "a-post.json"),
                (calibration_doc(B, "radiance", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
                                 "2025-11-01T00:00:00Z", coefficient(B, 0.9)), "b.json"),
                # A later window of A that holds none of its records.
                (calibration_doc(A, "radiance", "2026-08-01T00:00:00Z", "2026-09-01T00:00:00Z",
                                 "2026-07-20T00:00:00Z", coefficient(A, 5.0)), "a-later.json")):
            code, out, err = self.add(doc, name)
            self.assertEqual(code, 0, err)
        # Another serial's file that fits A's pixels and wavelengths to the
        # last decimal, put in the folder by hand: never A's.
        decoy = calibration_doc(A, "radiance", "2025-01-01T00:00:00Z", "2028-01-01T00:00:00Z",
                                "2025-12-01T00:00:00Z", coefficient(A, 7.0))
        decoy["serial_number"] = "FLMS99999"
        with open(os.path.join(self.archive, "calibration", "decoy.json"), "w") as f:
            json.dump(decoy, f)
        return runs

    def truth(self, runs):
        value, serial, in_window = [], [], []
        for run in runs:
            for k, t in enumerate(run.times):
                value.append(radiance(run.device))
                serial.append(run.device.serial)
                in_window.append(run.device is B or ms("2026-01-01T00:00:00") <= t < ms("2026-07-01T00:00:00"))
        return value, serial, np.array(in_window)

    def test_radiance_recovered_across_a_swap_and_a_recalibration(self):
        runs = self.deployment()
        ds = quiet_open(os.path.join(self.archive, "mast"), calibrated=True)
        truth, serial, inside = self.truth(runs)
        got = ds["radiance"].values
        self.assertEqual(len(got), 108)
        self.assertEqual(int(inside.sum()), 100)
        worst = 0.0
        for k in np.flatnonzero(inside):
            n = len(truth[k])
            worst = max(worst, float(np.max(np.abs(got[k, :n] / truth[k] - 1))))
        print(f"\nradiance: worst relative error {worst:.2e} over {int(inside.sum())} records", file=sys.stderr)
        self.assertLessEqual(worst, 1e-3)
        # The uncertainty is the file's 2 %, carried through.
        k = int(np.flatnonzero(inside)[0])
        np.testing.assert_allclose(ds["radiance_uncertainty"].values[k, :2048] / got[k, :2048], 0.02, rtol=1e-4)
        # Outside every window of its own serial: NaN and flagged, never a neighbour's file.
        self.assertTrue(np.all(np.isnan(got[~inside])))
        flags = ds["quality_flag"].values
        self.assertEqual(((flags & UNCALIBRATED) != 0).tolist(), (~inside).tolist())
        self.assertTrue(np.all(ds["calibration_id"].values[~inside] == -1))
        # Every record calibrated names its own serial's files, and their SHA-256.
        by_name = {}
        for name in os.listdir(os.path.join(self.archive, "calibration")):
            with open(os.path.join(self.archive, "calibration", name), "rb") as f:
                blob = f.read()
            by_name[name] = (json.loads(blob)["serial_number"], hashlib.sha256(blob).hexdigest())
        files, shas = ds["calibration_file"].values, ds["calibration_sha256"].values
        foreign = 0
        for k in np.flatnonzero(inside):
            entry = int(ds["calibration_id"].values[k])
            names = str(files[entry]).split()
            self.assertEqual(str(shas[entry]).split(), [by_name[n][1] for n in names])
            foreign += sum(by_name[n][0] != serial[k] for n in names)
            self.assertEqual(len(names), 2 if serial[k] == A.serial else 1)
        self.assertEqual(foreign, 0)
        # The weight of the post-deployment file is the record's place between the two lab visits.
        first_a = 0
        np.testing.assert_allclose(ds["calibration_weight"].values[first_a], (runs[0].times[0] - PRE) / (POST - PRE))

        # Exported with it: the checker passes, xarray finds each spectrum's wavelengths.
        out = os.path.join(self.dir, "mast.nc")
        code, text, err = fleet("export", self.archive, "--board", "mast", "--calibrated", out)
        self.assertEqual(code, 0, err)
        self.assertPassesChecker(out)
        with xr.open_dataset(out) as f:
            for name in ("spectrum", "radiance", "radiance_uncertainty"):
                self.assertIn("record_wavelength", f[name].coords, name)
            self.assertEqual(f["radiance"].attrs["units"], "W m-2 sr-1 nm-1")
            np.testing.assert_array_equal(f["radiance"].values, got)
            np.testing.assert_array_equal(f["quality_flag"].values, flags)
            self.assertEqual(f["record_wavelength"].values[0, :2048].tolist(),
                             np.float32(A.wavelengths).tolist())
            self.assertEqual(f["record_wavelength"].values[40, :2048].tolist(),
                             np.float32(B.wavelengths).tolist())
            self.assertEqual(f.attrs["geospatial_lat_min"], -41.1335)
            self.assertEqual(f.attrs["time_coverage_start"], "2026-01-10T00:00:00.000000Z")

    def test_a_file_that_does_not_fit_is_refused_and_never_applied(self):
        every = 3600e3
        write_board(os.path.join(self.archive, "mast"), [Run(A, [ms("2026-02-01T00:00:00") + k * every
                                                                 for k in range(6)], a_coef)])
        window = ("2026-01-01T00:00:00Z", "2026-07-01T00:00:00Z")
        good = calibration_doc(A, "radiance", *window, "2025-12-15T00:00:00Z", coefficient(A, 1.0))
        shifted = [w + 0.5 for w in A.wavelengths]
        rows = [
            ("another pixel count", calibration_doc(A, "radiance", *window, "2025-12-15T00:00:00Z",
                                                    coefficient(A, 1.0), pixels=1024), "1024 pixels, FLMS10001 has 2048"),
            ("other wavelengths", calibration_doc(A, "radiance", *window, "2025-12-15T00:00:00Z",
                                                  coefficient(A, 1.0), wavelengths=shifted), "wavelengths are not"),
            ("no provenance", {k: v for k, v in good.items() if k != "provenance"}, "no provenance"),
            ("a window backwards", dict(good, valid_to_utc="2025-01-01T00:00:00Z"), "not before"),
            ("a coefficient short", dict(good, coefficients=good["coefficients"][:-1]), "2047 values for 2048"),
            ("not a quantity", dict(good, quantity="reflectance"), "neither radiance nor irradiance"),
        ]
        for what, doc, said in rows:
            with self.subTest(what):
                code, out, err = self.add(doc, "bad.json")
                self.assertEqual(code, 2, out)
                self.assertIn(said, err)
                self.assertFalse(os.path.exists(os.path.join(self.archive, "calibration")) and
                                 os.listdir(os.path.join(self.archive, "calibration")))
        # Put in the folder by hand, the 1024-pixel file is still never applied.
        os.makedirs(os.path.join(self.archive, "calibration"), exist_ok=True)
        with open(os.path.join(self.archive, "calibration", "by-hand.json"), "w") as f:
            json.dump(rows[0][1], f)
        with open(os.path.join(self.archive, "calibration", "broken.json"), "w") as f:
            f.write('{"format": "fsdaq-calibration-1", "serial_number": ')
        ds = quiet_open(os.path.join(self.archive, "mast"), calibrated=True)
        self.assertIn("broken.json: not a JSON calibration file", ds.attrs["calibration_files_left_out"])
        self.assertTrue(np.all(np.isnan(ds["radiance"].values)))
        self.assertTrue(np.all(ds["quality_flag"].values & UNCALIBRATED))
        code, out, err = fleet("export", self.archive, "--board", "mast", "--calibrated", os.path.join(self.dir, "x.nc"))
        self.assertEqual(code, 2)
        self.assertIn("no calibration file", err)

    def test_a_plain_csv_becomes_a_file_that_calibrates(self):
        write_board(os.path.join(self.archive, "mast"), [Run(A, [ms("2026-02-01T00:00:00") + k * 3600e3
                                                                 for k in range(4)], lambda t: coefficient(A, 1.0))])
        csv_path = os.path.join(self.dir, "lab.csv")
        coef = coefficient(A, 1.0)
        with open(csv_path, "w") as f:
            f.write("wavelength_nm,coefficient,uncertainty\n")
            for w, c in zip(A.wavelengths, coef):
                f.write(f"{w:.2f},{c!r},{c * 0.02!r}\n")
        out = os.path.join(self.dir, "lab.json")
        code, text, err = fleet("calibration", "convert", csv_path, out, "--serial", A.serial, "--quantity",
                                "radiance", "--units", "W m-2 sr-1 nm-1", "--valid-from", "2026-01-01",
                                "--valid-to", "2026-12-31", "--calibrated", "2025-12-15", "--lab", "Model lab",
                                "--date", "2025-12-15", "--reference", "certificate 7")
        self.assertEqual(code, 0, err)
        code, text, err = fleet("calibration", "add", self.archive, out)
        self.assertEqual(code, 0, err)
        with open(out, "rb") as f:
            self.assertIn(hashlib.sha256(f.read()).hexdigest(), text)
        ds = quiet_open(os.path.join(self.archive, "mast"), calibrated=True)
        np.testing.assert_allclose(ds["radiance"].values, np.broadcast_to(radiance(A), (4, 2048)), rtol=1e-3)
        code, text, err = fleet("calibration", "list", self.archive)
        self.assertEqual(code, 0, text)
        self.assertIn("FLMS10001 radiance (W m-2 sr-1 nm-1), 2048 px", text)
        # An irradiance file of the same device: the reader is told which to give.
        irr = calibration_doc(A, "irradiance", "2026-01-01T00:00:00Z", "2026-12-31T00:00:00Z",
                              "2025-12-16T00:00:00Z", coefficient(A, 3.0))
        irr["units"] = "W m-2 nm-1"
        self.assertEqual(self.add(irr, "irr.json")[0], 0)
        with self.assertRaisesRegex(ValueError, "irradiance and radiance files for FLMS10001"):
            quiet_open(os.path.join(self.archive, "mast"), calibrated=True)
        ds = quiet_open(os.path.join(self.archive, "mast"), calibrated="irradiance")
        np.testing.assert_allclose(ds["irradiance"].values, np.broadcast_to(radiance(A) * 3.0, (4, 2048)), rtol=1e-3)
        self.assertEqual(ds["irradiance"].attrs["units"], "W m-2 nm-1")
        self.assertNotIn("radiance", ds)


@st.composite
def registries(draw):
    """Calibration files of two serial numbers (and one of another pixel
    count) with windows and lab times anywhere in a year, and record times."""
    base = ms("2026-01-01T00:00:00")
    day = st.integers(0, 365)
    files = []
    for _ in range(draw(st.integers(0, 6))):
        device = draw(st.sampled_from([A, B]))
        # Windows over the whole year and lab times on a few days make ties and overlaps common.
        a, b = draw(st.one_of(st.just((0, 365)), st.lists(day, min_size=2, max_size=2, unique=True).map(sorted)))
        pixels = draw(st.sampled_from([device.pixels, device.pixels, 1024]))
        doc = calibration_doc(device, "radiance", iso(base + a * DAY), iso(base + b * DAY),
                              iso(base + draw(st.one_of(day, st.sampled_from([40, 200]))) * DAY + 0.5 * DAY),
                              coefficient(device, 1.0 + len(files)),
                              pixels=pixels)
        files.append(doc)
    times = draw(st.lists(st.floats(base - 10 * DAY, base + 375 * DAY), min_size=1, max_size=20))
    return files, times


def model_lookup(files, serial, pixels, t):
    """The documented rule by a plain loop: the files of the serial number
    and pixel count whose window holds t; the latest measured at or before
    t and the earliest after it, else the nearest alone."""
    valid = [(k, ms(f["calibrated_utc"][:-1])) for k, f in enumerate(files)
             if f["serial_number"] == serial and f["pixels"] == pixels
             and ms(f["valid_from_utc"][:-1]) <= t < ms(f["valid_to_utc"][:-1])]
    before = sorted((d, k) for k, d in valid if d <= t)
    after = sorted((d, -k) for k, d in valid if d > t)  # of the same lab time, the last by name
    after = [(d, -k) for d, k in after]
    if before and after:
        return before[-1][1], after[0][1], (t - before[-1][0]) / (after[0][0] - before[-1][0])
    if before or after:
        return (before[-1] if before else after[0])[1], -1, 0.0
    return -1, -1, 0.0


class Lookup(unittest.TestCase):
    @hypothesis.settings(max_examples=200, deadline=None, derandomize=True)
    @hypothesis.given(registries())
    def test_a_record_is_calibrated_by_its_own_serials_files_valid_at_its_time(self, case):
        import fsdaq_calibration

        files, times = case
        with tempfile.TemporaryDirectory() as folder:
            for k, doc in enumerate(files):
                with open(os.path.join(folder, f"{k:02d}.json"), "w") as f:
                    json.dump(doc, f)
            registry = fsdaq_calibration.Registry(folder)
        self.assertEqual(registry.refused, [])
        for device in (A, B):
            key = (device.serial, "FLAME", device.pixels, tuple(device.wavelengths))
            pre, post, weight = registry.lookup(key, times, "radiance")
            for k, t in enumerate(times):
                want = model_lookup(files, device.serial, device.pixels, t)
                self.assertEqual((int(pre[k]), int(post[k])), want[:2], (t, files))
                self.assertAlmostEqual(float(weight[k]), want[2], places=9)


# --- Flags, record by record ----------------------------------------------------


def expected_flags(runs):
    """The model's flags, by a loop over what was injected."""
    out, previous = [], None
    for run in runs:
        for k in range(len(run.times)):
            f = UNCALIBRATED  # these boards have no calibration files
            f |= SATURATED if k in run.saturate else 0
            f |= TEMPERATURE if k in run.no_temp else 0
            f |= DARK if not run.dark else 0
            f |= CLOCK if run.clock != "set" else 0
            f |= STEP if k in run.steps else 0
            f |= CHANGED if previous is not None and previous is not run.device else 0
            out.append(f)
        previous = run.device
    return out


@st.composite
def flagged_runs(draw):
    runs, t = [], ms("2026-03-01T00:00:00")
    for _ in range(draw(st.integers(1, 4))):
        n = draw(st.integers(1, 12))
        picks = st.sets(st.integers(0, n - 1), max_size=n)
        runs.append(Run(draw(st.sampled_from([A, B, C])), [t + 60e3 * k for k in range(n)],
                        dark=draw(st.booleans()), clock=draw(st.sampled_from(["set", "not set", "refused"])),
                        steps=sorted(draw(st.sets(st.integers(1, n - 1), max_size=2))) if n > 1 else [],
                        saturate=draw(picks), no_temp=draw(picks)))
        t += 60e3 * n + 3600e3
    return runs


class Flags(Case):
    @hypothesis.settings(max_examples=12, deadline=None, derandomize=True,
                         suppress_health_check=[hypothesis.HealthCheck.too_slow])
    @hypothesis.given(flagged_runs())
    def test_every_injected_condition_is_flagged_record_by_record(self, runs):
        board = os.path.join(self.archive, "b")
        shutil.rmtree(board, ignore_errors=True)
        write_board(board, runs)
        ds = quiet_open(board)
        self.assertEqual(ds["quality_flag"].values.tolist(), expected_flags(runs))

    def test_counts_of_a_fixed_board_and_daily_leaves_flagged_records_out(self):
        t = ms("2026-03-01T00:00:00")
        runs = [Run(A, [t + 60e3 * k for k in range(10)], saturate={2, 7}, no_temp={3, 4}, steps=[5]),
                Run(A, [t + 3600e3 + 60e3 * k for k in range(6)], dark=False),
                Run(A, [t + 7200e3 + 60e3 * k for k in range(5)], clock="not set"),
                Run(B, [t + 10800e3 + 60e3 * k for k in range(4)], saturate={0})]
        board = os.path.join(self.archive, "b")
        write_board(board, runs)
        ds = quiet_open(board)
        flags = ds["quality_flag"].values
        want = expected_flags(runs)
        self.assertEqual(flags.tolist(), want)
        counts = {name: int(((flags & bit) != 0).sum()) for name, bit in (
            ("saturated", SATURATED), ("dark", DARK), ("temperature", TEMPERATURE), ("clock", CLOCK),
            ("step", STEP), ("sun", SUN), ("changed", CHANGED))}
        print(f"\nflagged records of 25: {counts}", file=sys.stderr)
        self.assertEqual(counts, {"saturated": 3, "dark": 6, "temperature": 2, "clock": 5, "step": 1, "sun": 0,
                                  "changed": 4})
        self.assertEqual(ds["quality_flag"].attrs["flag_meanings"].split()[5], "sun_below_limit")
        out = os.path.join(self.dir, "daily.nc")
        code, text, err = fleet("daily", self.archive, out, "--exclude", "saturated,temperature_not_read")
        self.assertEqual(code, 0, err)
        with xr.open_dataset(out) as f:
            self.assertEqual(f["records"].values.tolist(), [21, 4])
            self.assertEqual(f["records_used"].values.tolist(), [21 - 4, 3])
            counts_a = np.array([run.counts(k) for run in runs[:3] for k in range(len(run.times))
                                 if k not in run.saturate and k not in run.no_temp])
            self.assertEqual(f["median_spectrum"].values[0, :2048].tolist(), np.median(counts_a, axis=0).tolist())
        code, _, err = fleet("daily", self.archive, out, "--exclude", "sunburnt")
        self.assertEqual(code, 2)
        self.assertIn("no flag 'sunburnt'", err)


# --- The export and its checker --------------------------------------------------


def _mutations():
    """(rule the mutation breaks, what to do to a good export), one a rule."""
    def set_global(name, value):
        return lambda nc: nc.setncattr(name, value)

    def var_attr(var, name, value):
        return lambda nc: nc[var].setncattr(name, value)

    def add_var(name, dtype, **attrs):
        def do(nc):
            v = nc.createVariable(name, dtype, ("time",))
            v.setncatts(attrs)
        return do

    return [
        ("Conventions", set_global("Conventions", "CF-1.6")),
        ("coordinates is an attribute of variables", set_global("coordinates", "latitude longitude")),
        ("types every netCDF reader takes", add_var("stamp64", "i8", long_name="a 64-bit integer")),
        ("every coordinate named exists", var_attr("spectrum", "coordinates", "record_wavelength wavelength")),
        ("ancillary variables exist", var_attr("spectrum", "ancillary_variables", "quality_flags")),
        ("flags with as many meanings", var_attr("quality_flag", "flag_meanings", "saturated dark_not_subtracted")),
        ("units UDUNITS parses", var_attr("integration_time", "units", "milliseconds of light")),
        ("time has since-units", lambda nc: nc["time"].delncattr("standard_name")),
        ("a timeSeries names its station", var_attr("station_id", "cf_role", "profile_id")),
        ("standard names from the table", var_attr("temperature", "standard_name", "detector_warmth")),
        ("every variable says what it is", add_var("mystery", "f4")),
        ("every spectrum finds its wavelengths", var_attr("spectrum", "coordinates", "latitude longitude")),
        ("ACDD-1.3: discovery attributes", lambda nc: nc.delncattr("license")),
    ]


class Export(Case):
    def board(self):
        t = ms("2026-03-01T00:00:00")
        write_board(os.path.join(self.archive, "mast"),
                    [Run(A, [t + 60e3 * k for k in range(6)], steps=[3]), Run(C, [t + 7200e3 + 60e3 * k for k in range(4)])])

    def test_each_rule_of_the_checker_catches_what_breaks_it(self):
        self.board()
        good = os.path.join(self.dir, "good.nc")
        code, text, err = fleet("export", self.archive, "--board", "mast", good)
        self.assertEqual(code, 0, err)
        self.assertPassesChecker(good)
        with netCDF4.Dataset(good) as nc:
            self.assertNotIn("coordinates", nc.ncattrs())
            # The classic types, and int64 for time alone (whole microseconds).
            self.assertEqual({v: nc[v].dtype.str[1:] for v in nc.variables
                              if nc[v].dtype.str[1:] not in {"i1", "i2", "i4", "f4", "f8", "S1"}}, {"time": "i8"})
        self.assertEqual(len(_mutations()), len(fsdaq_cf.RULES))
        for rule, mutate in _mutations():
            with self.subTest(rule):
                bad = os.path.join(self.dir, "bad.nc")
                shutil.copy(good, bad)
                with netCDF4.Dataset(bad, "a") as nc:
                    mutate(nc)
                broken = {name for name, _ in fsdaq_cf.check(bad)}
                self.assertEqual([name for name in broken if rule in name], list(broken), broken)
                self.assertEqual(len(broken), 1, broken)
        with xr.open_dataset(good) as f:
            self.assertIn("record_wavelength", f["spectrum"].coords)
            self.assertTrue(np.isnan(f["record_wavelength"].values[-1, 1024:]).all())

    def test_an_export_without_what_discovery_needs_is_refused(self):
        self.board()
        out = os.path.join(self.dir, "x.nc")
        rows = [("no campaign file", None, "no campaign file"),
                ("no license", {k: v for k, v in CAMPAIGN.items() if k != "license"}, "no license"),
                ("an empty title", dict(CAMPAIGN, title=" "), "no title")]
        for what, doc, said in rows:
            with self.subTest(what):
                path = os.path.join(self.archive, "campaign.json")
                if os.path.exists(path):
                    os.unlink(path)
                if doc is not None:
                    with open(path, "w") as f:
                        json.dump(doc, f)
                code, text, err = fleet("export", self.archive, "--board", "mast", out)
                self.assertEqual(code, 2, text)
                self.assertIn(said, err)
                self.assertFalse(os.path.exists(out))
        # A board without a position anywhere: no geospatial coverage, no export.
        with open(os.path.join(self.archive, "campaign.json"), "w") as f:
            json.dump(CAMPAIGN, f)
        t = ms("2026-03-01T00:00:00")
        write_board(os.path.join(self.archive, "lost"), [Run(A, [t, t + 1000])], position=False)
        code, text, err = fleet("export", self.archive, "--board", "lost", out)
        self.assertEqual(code, 2)
        self.assertIn("no position", err)


# --- What a registry, a CSV or a board may hold that is not what it seems -------

S = Device("SN1", 32, 400.0, 0.5)  # a small device: its files are small
S2 = Device("SN2", 32, 400.0, 0.5)


def small_doc(device=S, **over):
    doc = calibration_doc(device, "radiance", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "2025-12-15T00:00:00Z",
                          np.full(device.pixels, 1e-3))
    doc.update(over)
    return doc


def write_raw_run(board, start, device, rows, dark_sha=None, clock="set", sidecar=True):
    """A run of (integration ms, stored counts, time ms) records, its
    sidecar naming the dark table `dark_sha` (applied) or none."""
    t0 = dt.datetime.fromtimestamp(start / 1000, dt.timezone.utc)
    day = os.path.join(board, t0.strftime("%Y_%m_%d"))
    os.makedirs(day, exist_ok=True)
    path = os.path.join(day, t0.strftime("%H_%M_%S") + ".dat")
    with open(path, "wb") as f:
        for it, counts, t in rows:
            slots = np.zeros(4096, np.int64)
            slots[: device.pixels] = counts
            f.write(RECORD.pack(it, *slots.tolist(), 21.5, t))
    if sidecar:
        meta = {"software": {"name": "fsdaq", "version": "model", "build_date": "2026-01-01"},
                "data_file": os.path.basename(path), "capture_started_utc": iso(start),
                "settings": {"FS": {"Model": "FLAME", "Depth": DEPTH}},
                "device": {"model": "FLAME", "serial_number": device.serial, "pixels": device.pixels,
                           "wavelengths_nm": device.wavelengths},
                "dark_table": {"rows": 28, "sha256": dark_sha or "0" * 64},
                "dark": {"state": "applied" if dark_sha else "missing"},
                "clock": {"outcome": clock, "steps": []},
                "position": {"latitude_deg": -41.1335, "longitude_deg": -71.3103, "altitude_m": 893.0,
                             "satellites": 9, "hdop": 0.8, "read_utc": iso(start)}}
        with open(path[:-4] + ".json", "w", encoding="utf-8") as f:
            json.dump(meta, f)
    return path


def fleet_in(archive, *args, timeout=60):
    """fsdaq-fleet with a bound: a read that waits on a pipe fails here, not hangs."""
    env = dict(os.environ, FSDAQ_SET_CLOCK="0", PYTHONPATH=PYTHON_DIR)
    r = subprocess.run([sys.executable, FLEET, *args], capture_output=True, text=True, env=env, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


class Registry(Case):
    def board(self, devices=(S,), name="mast"):
        t = ms("2026-03-01T00:00:00")
        runs = [Run(d, [t + 86400e3 * k + 60e3 * j for j in range(3)], lambda _: np.full(d.pixels, 1e-3))
                for k, d in enumerate(devices)]
        write_board(os.path.join(self.archive, name), runs)
        return os.path.join(self.archive, name)

    def test_entries_that_are_no_regular_json_file_are_left_out_by_every_reader(self):
        board = self.board()
        code, _, err = self.add(small_doc(), "good.json")
        self.assertEqual(code, 0, err)
        folder = os.path.join(self.archive, "calibration")
        os.mkdir(os.path.join(folder, "a-folder.json"))
        os.mkfifo(os.path.join(folder, "a-pipe.json"))
        os.symlink(os.path.join(folder, "nowhere"), os.path.join(folder, "a-link.json"))
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("sent by the lab\n")
        odd = {"a-folder.json": "a folder", "a-pipe.json": "not a regular file", "a-link.json": "a link",
               "notes.txt": "not named *.json"}
        code, out, err = fleet_in(self.archive, "calibration", "list", self.archive)
        self.assertEqual(code, 1, err)
        self.assertIn("SN1_radiance_", out)
        said = {line.split(": ")[1]: line for line in out.splitlines() if line.startswith("left out: ")}
        self.assertEqual(sorted(said), sorted(odd))
        for name, why in odd.items():
            self.assertIn(why, said[name])
        probe = ("import fsdaq, warnings, sys\n"
                 "with warnings.catch_warnings(record=True) as w:\n"
                 "    warnings.simplefilter('always')\n"
                 f"    ds = fsdaq.open_board({board!r}, calibrated={{}})\n"
                 "    ds.quality_flag.values\n"
                 "print(len([x for x in w if 'left out' in str(x.message)]), '|'.join(str(x.message) for x in w))\n")
        for calibrated in (False, True):
            with self.subTest(calibrated=calibrated):
                r = subprocess.run([sys.executable, "-c", probe.format(calibrated)], capture_output=True, text=True,
                                   timeout=60, env=dict(os.environ, PYTHONPATH=PYTHON_DIR, FSDAQ_SET_CLOCK="0"))
                self.assertEqual(r.returncode, 0, r.stderr)
                count, _, said = r.stdout.partition(" ")
                self.assertEqual(count, "1", r.stdout)  # one warning ...
                for name in odd:
                    self.assertIn(name, said)  # ... naming each
        for args in (("export", self.archive, "--board", "mast", os.path.join(self.dir, "x.nc")),
                     ("export", self.archive, "--board", "mast", "--calibrated", os.path.join(self.dir, "c.nc")),
                     ("daily", self.archive, os.path.join(self.dir, "d.nc"), "--exclude", "saturated")):
            with self.subTest(args[0]):
                code, out, err = fleet_in(self.archive, *args)
                self.assertEqual(code, 0, err)
                self.assertNotIn("Traceback", err)
                self.assertIn("a-pipe.json", err)
        path = os.path.join(self.dir, "again.json")
        with open(path, "w") as f:
            json.dump(small_doc(calibrated_utc="2025-12-20T00:00:00Z"), f)
        code, out, err = fleet_in(self.archive, "calibration", "add", self.archive, path)
        self.assertEqual(code, 0, err)
        self.assertIn("a-folder.json", err)

    def test_a_serial_number_never_leaves_the_registry(self):
        for serial in ("../mast/2026_03_01/evil", "x/y", ".hidden", "a b\nc"):
            with self.subTest(serial):
                code, out, err = self.add(small_doc(serial_number=serial), "odd.json")
                self.assertEqual(code, 0, err)
        folder = os.path.join(self.archive, "calibration")
        made = sorted(os.listdir(folder))
        self.assertEqual(made, sorted(["_._mast_2026_03_01_evil_radiance_2025-12-15T000000Z.json",
                                       "x_y_radiance_2025-12-15T000000Z.json",
                                       "_hidden_radiance_2025-12-15T000000Z.json",
                                       "a_b_c_radiance_2025-12-15T000000Z.json"]))
        everything = [os.path.relpath(os.path.join(d, n), self.archive) for d, _, ns in os.walk(self.archive)
                      for n in ns]
        self.assertEqual(sorted(n for n in everything if not n.startswith("calibration/")), ["campaign.json"])

    @hypothesis.settings(max_examples=300, deadline=None, derandomize=True)
    @hypothesis.given(st.text(min_size=1, max_size=40))
    def test_any_serial_number_names_a_file_in_the_registry_alone(self, serial):
        import fsdaq_calibration

        cal = fsdaq_calibration.Calibration(fsdaq_calibration.dump(small_doc(serial_number=serial)), "x.json")
        name = fsdaq_calibration.file_name(cal)
        folder = os.path.join(self.archive, "calibration")
        self.assertEqual(os.path.dirname(os.path.normpath(os.path.join(folder, name))), folder)
        self.assertFalse(name.startswith("."), name)
        self.assertRegex(name, r"^[A-Za-z0-9._-]+_radiance_2025-12-15T000000Z\.json$")

    def test_the_recorded_sha256_is_the_whole_files_and_an_oversized_file_is_refused(self):
        board = self.board()
        doc = small_doc()
        blob = (json.dumps(doc) + " " * 1000).encode()
        path = os.path.join(self.dir, "padded.json")
        with open(path, "wb") as f:
            f.write(blob)
        code, out, err = fleet_in(self.archive, "calibration", "add", self.archive, path)
        self.assertEqual(code, 0, err)
        self.assertIn(hashlib.sha256(blob).hexdigest(), out)
        ds = quiet_open(board, calibrated=True)
        self.assertEqual(str(ds["calibration_sha256"].values[0]), hashlib.sha256(blob).hexdigest())
        huge = os.path.join(self.dir, "huge.json")
        with open(huge, "wb") as f:
            f.write(json.dumps(small_doc(calibrated_utc="2025-12-16T00:00:00Z")).encode())
            f.write(b" " * ((16 << 20) + 1))  # the documented bound
        code, out, err = fleet_in(self.archive, "calibration", "add", self.archive, huge)
        self.assertEqual(code, 2, out)
        self.assertIn("over 16 MiB", err)
        shutil.copy(huge, os.path.join(self.archive, "calibration", "by-hand.json"))
        code, out, err = fleet_in(self.archive, "calibration", "list", self.archive)
        self.assertEqual(code, 1)
        self.assertIn("left out: by-hand.json: over 16 MiB", out)

    def test_a_file_that_says_something_else_than_a_calibration_is_refused(self):
        rows = [
            ("a time as a number", {"calibrated_utc": 1768435200}, "calibrated_utc 1768435200 is not a time"),
            ("a time as a number of ms", {"valid_from_utc": 1767225600000}, "valid_from_utc"),
            ("a date-time without its zone", {"valid_to_utc": "2027-01-01T00:00:00"}, "with its zone"),
            ("a negative coefficient", {"coefficients": [-1e-3] + [1e-3] * 31}, "a coefficient is positive"),
            ("a zero coefficient", {"coefficients": [1e-3] * 31 + [0.0]}, "coefficients at pixel 31 is 0"),
            ("a zero uncertainty", {"uncertainty": [0.0] * 32}, "an uncertainty is positive"),
            ("a negative uncertainty", {"uncertainty": [-1e-5] * 32}, "an uncertainty is positive"),
            ("a true for a number", {"coefficients": [True] * 32}, "no number"),
            ("wavelengths that repeat", {"wavelengths_nm": [400.0] * 32}, "repeats at pixel 1"),
            ("no units", {"units": "banana per fortnight"}, "no units UDUNITS-2 reads"),
            ("units of no radiance", {"units": "W m-2"}, "not a spectral radiance"),
        ]
        for what, over, said in rows:
            with self.subTest(what):
                code, out, err = self.add(small_doc(**over), "bad.json")
                self.assertEqual(code, 2, out)
                self.assertIn(said, err)
        self.assertFalse(os.path.exists(os.path.join(self.archive, "calibration")))
        for what, over in (("a UTC day", {"valid_from_utc": "2026-01-01"}),
                           ("a zone", {"calibrated_utc": "2025-12-15T10:00:00+10:00"}),
                           ("units UDUNITS writes otherwise", {"units": "W/(m2 sr nm)"}),
                           ("a descending axis", {"wavelengths_nm": S.wavelengths[::-1]})):
            with self.subTest(what):
                code, out, err = self.add(small_doc(**over), "good.json")
                self.assertEqual(code, 0, err)
                shutil.rmtree(os.path.join(self.archive, "calibration"))

    def test_a_csv_is_read_as_it_says_or_refused_with_its_line(self):
        good = "400.0,1.0e-5,1e-7\n400.5,1.1e-5,1e-7\n401.0,1.2e-5,1e-7\n"
        rows = [
            ("a byte order mark, no header", "\ufeff" + good, [400.0, 400.5, 401.0], None),
            ("a comment, then the header", "# lab X\nwavelength_nm,coefficient,uncertainty\n" + good,
             [400.0, 400.5, 401.0], None),
            ("empty cells at line ends", good.replace("\n", ",,\n"), [400.0, 400.5, 401.0], None),
            ("four columns", "pixel,wavelength_nm,coefficient,uncertainty\n0,400.0,1e-5,1e-7\n", None,
             "line 1 has 4 columns"),
            ("four columns without a header", "0,400.0,1e-5,1e-7\n", None, "line 1 has 4 columns"),
            ("wavelengths repeated", "400.0,1e-5,1e-7\n400.0,1e-5,1e-7\n", None, "line 2: the wavelengths repeats"),
            ("wavelengths out of order", "400.0,1e-5,1e-7\n401.0,1e-5,1e-7\n400.5,1e-5,1e-7\n", None,
             "line 3: the wavelengths turns back"),
            ("two headers", "a,b,c\nd,e,f\n" + good, None, "line 2 is not three numbers"),
        ]
        for what, text, wavelengths, said in rows:
            with self.subTest(what):
                csv_path = os.path.join(self.dir, "lab.csv")
                with open(csv_path, "w", encoding="utf-8") as f:
                    f.write(text)
                out_path = os.path.join(self.dir, "lab.json")
                code, out, err = fleet("calibration", "convert", csv_path, out_path, "--serial", "SN1",
                                       "--quantity", "radiance", "--units", "W m-2 sr-1 nm-1",
                                       "--valid-from", "2026-01-01", "--valid-to", "2027-01-01",
                                       "--calibrated", "2025-12-15", "--lab", "L", "--date", "2025-12-15",
                                       "--reference", "R")
                if said is None:
                    self.assertEqual(code, 0, err)
                    with open(out_path) as f:
                        doc = json.load(f)
                    self.assertEqual(doc["wavelengths_nm"], wavelengths)
                    self.assertEqual(doc["coefficients"], [1.0e-5, 1.1e-5, 1.2e-5])
                else:
                    self.assertEqual(code, 2, out)
                    self.assertIn(said, err)

    def test_a_file_that_never_fits_its_device_is_said_by_list_and_by_the_reader(self):
        board = self.board()
        doc = small_doc(pixels=16, wavelengths_nm=S.wavelengths[:16], coefficients=[1e-3] * 16,
                        uncertainty=[1e-5] * 16)
        os.makedirs(os.path.join(self.archive, "calibration"))
        with open(os.path.join(self.archive, "calibration", "before-shipping.json"), "w") as f:
            json.dump(doc, f)
        code, out, err = fleet_in(self.archive, "calibration", "list", self.archive)
        self.assertEqual(code, 1)
        self.assertIn("never applied: before-shipping.json does not fit mast's SN1: it has 16 pixels, SN1 has 32",
                      out)
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            ds = fsdaq.open_board(board, calibrated=True)
        said = [str(x.message) for x in w if "before-shipping.json" in str(x.message)]
        self.assertEqual(len(said), 1, said)
        self.assertIn("16 pixels", said[0])
        self.assertTrue(np.isnan(ds["radiance"].values).all())

    def test_files_in_units_of_one_quantity_written_otherwise_calibrate_one_dataset(self):
        board = self.board((S, S2))
        self.assertEqual(self.add(small_doc(S), "w.json")[0], 0)
        # S2's file in mW: its coefficients 1000 times larger for the same light.
        code, out, err = self.add(small_doc(S2, units="mW/(m2 sr nm)", coefficients=[1.0] * 32,
                                            uncertainty=[0.01] * 32), "mw.json")
        self.assertEqual(code, 0, err)
        ds = quiet_open(board, calibrated=True)
        self.assertEqual(ds["radiance"].attrs["units"], "W m-2 sr-1 nm-1")
        value = ds["radiance"].values
        cpm = ds["counts_per_ms"].values
        np.testing.assert_allclose(value, cpm * 1e-3, rtol=1e-6)
        self.assertEqual(self.add(small_doc(S2, units="m s-1", calibrated_utc="2025-12-20T00:00:00Z"),
                                  "speed.json")[0], 2)


class DarkRows(Case):
    def test_the_row_rule_holds_to_the_shared_cases(self):
        import fsdaq_dark

        with open(os.path.join(HERE, "cases", "dark_rows.json")) as f:
            cases = json.load(f)
        base = cases["base"]
        for case in cases["cases"]:
            with self.subTest(case):
                table = np.array([[v] * 4 for v in base[: case["rows"]]], dtype=np.int64)
                row = fsdaq_dark.row_for(table, case["integration_ms"])
                self.assertEqual(None if row is None else row.tolist(),
                                 None if case["value"] is None else [case["value"]] * 4)

    def test_saturated_against_the_raw_counts_at_the_records_own_integration_time(self):
        board = os.path.join(self.archive, "mast")
        os.makedirs(board)
        times = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 200, 300, 400, 500, 600, 700,
                 800, 900, 1000]
        # Dark grows with integration time, and differs by pixel.
        table = np.array([[500 + 4.5 * e + 10 * p for p in range(S.pixels)] for e in times]).astype(np.int64)
        text = "".join(f"{e}," + ",".join(str(v) for v in row) + "\n" for e, row in zip(times, table)).encode()
        with open(os.path.join(board, "DCTable.txt"), "wb") as f:
            f.write(text)
        sha = hashlib.sha256(text).hexdigest()

        def dark(e):
            if e >= 1000:
                return table[-1]
            if e >= 100:
                lo, hi = table[e // 100 + 17], table[e // 100 + 18]
                return np.trunc((hi - lo) * (e % 100) / 100.0 + lo).astype(np.int64)
            return table[e // 10 + 8] if e >= 10 else table[e]

        t = ms("2026-03-01T00:00:00")
        raw = [(10, 62000), (10, DEPTH), (1000, DEPTH), (1000, 60000), (150, DEPTH), (150, DEPTH - 1), (5, 64000)]
        rows, truth = [], []
        for k, (e, level) in enumerate(raw):
            counts = np.full(S.pixels, 30000, np.int64)
            counts[7] = level  # one pixel at that raw level: saturated only if it reached full scale
            rows.append((e, counts - dark(e), t + 1000 * k))
            truth.append(level >= DEPTH)
        write_raw_run(board, t, S, rows, dark_sha=sha)
        ds = quiet_open(board)
        self.assertEqual(ds["saturated"].values.tolist(), truth)
        self.assertEqual(((ds["quality_flag"].values & SATURATED) != 0).tolist(), truth)


class RunOrder(Case):
    def test_a_run_with_an_unset_clock_or_no_sidecar_blames_no_run(self):
        board = os.path.join(self.archive, "mast")
        t = ms("2026-03-01T00:00:00")
        flat = np.full(S.pixels, 100)
        write_raw_run(board, t, S, [(10, flat, t)], dark_sha="1" * 64)
        # SN2 on a board whose clock was never set: stamped 2020, before the build.
        t2020 = ms("2020-01-01T00:00:00")
        write_raw_run(board, t2020, S2, [(10, flat, t2020)], dark_sha="1" * 64, clock="refused")
        write_raw_run(board, t + DAY, S, [(10, flat, t + DAY)], dark_sha="1" * 64)
        write_raw_run(board, t + 2 * DAY, S, [(10, flat, t + 2 * DAY)], sidecar=False)  # lost its sidecar
        write_raw_run(board, t + 3 * DAY, S, [(10, flat, t + 3 * DAY)], dark_sha="1" * 64)
        write_raw_run(board, t + 4 * DAY, S2, [(10, flat, t + 4 * DAY)], dark_sha="1" * 64)  # a swap
        ds = quiet_open(board)
        changed = dict(zip(ds["time"].values.astype("datetime64[D]").astype(str).tolist(),
                           ((ds["quality_flag"].values & CHANGED) != 0).tolist()))
        self.assertEqual(changed, {"2026-03-01": False, "2020-01-01": False, "2026-03-02": False,
                                   "2026-03-03": False, "2026-03-04": False, "2026-03-05": True})


class ExportEdges(Case):
    def export(self, *extra):
        out = os.path.join(self.dir, "out.nc")
        if os.path.exists(out):
            os.unlink(out)
        code, text, err = fleet_in(self.archive, "export", self.archive, "--board", "mast", out, *extra)
        return code, out, err

    def test_records_of_one_time_a_campaigns_history_and_own_keys(self):
        board = os.path.join(self.archive, "mast")
        t = ms("2026-03-01T00:00:00")
        counts = [np.full(S.pixels, 100 + k) for k in range(4)]
        write_raw_run(board, t, S, [(10, counts[0], t), (10, counts[1], t + 1000), (10, counts[2], t + 1000),
                                    (10, counts[3], t + 2000)], dark_sha="1" * 64)
        with open(os.path.join(self.archive, "campaign.json"), "w") as f:
            json.dump(dict(CAMPAIGN, history="2026-01-01 made by hand", featureType="point",
                           coordinates="latitude longitude", title="Réseau aérosol — µ"), f)
        code, out, err = self.export()
        self.assertEqual(code, 0, err)
        self.assertIn("1 records stamped the same microsecond", err)
        self.assertIn("featureType", err)
        self.assertPassesChecker(out)
        with netCDF4.Dataset(out) as nc:
            self.assertEqual(nc["record_number"][:].tolist(), [0, 1, 3])  # the first recorded of the two stays
            self.assertEqual(nc["spectrum"][:, 0].tolist(), [100, 101, 103])
            self.assertEqual(nc.records_left_out_same_time, 1)
            lines = nc.history.split("\n")
            self.assertEqual(lines[0], "2026-01-01 made by hand")
            self.assertRegex(lines[1], r"fsdaq-fleet export$")
            self.assertEqual(nc.featureType, "timeSeries")
            self.assertTrue(nc.title.startswith("Réseau aérosol — µ"))
        types = fsdaq_cf.attribute_types(out)
        self.assertEqual(types[("", "title")], 2)  # NC_CHAR
        bad = os.path.join(self.dir, "bad.nc")
        shutil.copy(out, bad)
        with netCDF4.Dataset(bad, "a") as nc:
            nc.setncattr_string("summary", "a string attribute")
        self.assertEqual([rule for rule, _ in fsdaq_cf.check(bad)],
                         ["CF 2.2: types every netCDF reader takes (classic, and int64 for time alone)"])

    def test_a_board_that_moved_covers_every_fix_and_places_each_record(self):
        board = os.path.join(self.archive, "mast")
        t = ms("2026-03-01T00:00:00")
        for k, (lat, lon) in enumerate(((-41.0, -71.0), (-42.0, -72.0))):
            path = write_raw_run(board, t + k * DAY, S, [(10, np.full(S.pixels, 100), t + k * DAY + j * 1000)
                                                        for j in range(2)], dark_sha="1" * 64)
            side = path[:-4] + ".json"
            with open(side) as f:
                meta = json.load(f)
            meta["position"].update(latitude_deg=lat, longitude_deg=lon, altitude_m=100.0 * (k + 1))
            with open(side, "w") as f:
                json.dump(meta, f)
        code, out, err = self.export()
        self.assertEqual(code, 0, err)
        self.assertIn("the board moved", err)
        self.assertPassesChecker(out)
        with netCDF4.Dataset(out) as nc:
            self.assertEqual((nc.geospatial_lat_min, nc.geospatial_lat_max), (-42.0, -41.0))
            self.assertEqual((nc.geospatial_lon_min, nc.geospatial_lon_max), (-72.0, -71.0))
            self.assertEqual((nc.geospatial_vertical_min, nc.geospatial_vertical_max), (100.0, 200.0))
            self.assertEqual(nc["record_latitude"][:].tolist(), [-41.0, -41.0, -42.0, -42.0])
            self.assertEqual(float(nc["latitude"][:]), -42.0)

    def test_units_udunits_reads_pass_add_and_the_export_alike(self):
        self_board = os.path.join(self.archive, "mast")
        t = ms("2026-03-01T00:00:00")
        write_raw_run(self_board, t, S, [(10, np.full(S.pixels, 100), t)], dark_sha="1" * 64)
        for units in ("W/(m2 sr nm)", "W m^-2 sr^-1 nm^-1", "uW cm-2 sr-1 nm-1", "W.m-2.sr-1.nm-1"):
            with self.subTest(units):
                shutil.rmtree(os.path.join(self.archive, "calibration"), ignore_errors=True)
                code, _, err = self.add(small_doc(units=units), "u.json")
                self.assertEqual(code, 0, err)
                code, out, err = self.export("--calibrated")
                self.assertEqual(code, 0, err)
                self.assertPassesChecker(out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
