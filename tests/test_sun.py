"""The daemon's sun (libnova) against an independent ephemeris (PyEphem).

The daemon decides by the sun's apparent elevation whether to take shots; a
wrong sun costs a mast its mornings or its batteries. Compared: the geometric
elevation and azimuth over generated places (every latitude band, both
hemispheres, both sides of the date line) and times from 1990 to 2100; the
refraction the daemon adds (a standard atmosphere, 1010 hPa and 10 C) against
PyEphem's for the same air; and the instant the limit is crossed, to the
second by the daemon's own elevation and within seconds of PyEphem's.
"""
import datetime
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import warnings

try:
    import ephem
    import numpy as np
    from hypothesis import given, settings, strategies as st, HealthCheck
except ImportError as e:  # Debian's python3-ephem and python3-hypothesis
    print(f"SKIP: {e}")
    sys.exit(77)

HELPER = sys.argv[1] if len(sys.argv) > 1 else None
EMULATOR = sys.argv[2:]
START = datetime.datetime(1990, 1, 1, tzinfo=datetime.timezone.utc).timestamp() * 1000
END = datetime.datetime(2100, 1, 1, tzinfo=datetime.timezone.utc).timestamp() * 1000


class Daemon:
    """The helper as a coprocess: one line asked, one line answered."""

    def __init__(self):
        self.p = subprocess.Popen([*EMULATOR, HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().split()

    def sun(self, lat, lon, ms):
        el, app, az = map(float, self.ask(f"{lat!r} {lon!r} {ms!r}"))
        return el, app, az

    def crossing(self, limit, lat, lon, from_ms, search_ms):
        return float(self.ask(f"crossing {limit!r} {lat!r} {lon!r} {from_ms!r} {search_ms!r}")[0])

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)
        self.p.stdout.close()


def reference(lat, lon, ms, pressure=0.0, temp=10.0):
    o = ephem.Observer()
    o.lat, o.lon = math.radians(lat), math.radians(lon)
    o.elevation = 0
    o.pressure, o.temp = pressure, temp
    o.date = ephem.Date(datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).replace(tzinfo=None))
    s = ephem.Sun(o)
    return math.degrees(s.alt), math.degrees(s.az)


def separation(el1, az1, el2, az2):
    """Angle between two directions on the sky (degrees)."""
    a1, a2, z1, z2 = map(math.radians, (el1, el2, az1, az2))
    c = math.sin(a1) * math.sin(a2) + math.cos(a1) * math.cos(a2) * math.cos(z1 - z2)
    return math.degrees(math.acos(max(-1.0, min(1.0, c))))


class TestSun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    @settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(lat=st.floats(-90, 90), lon=st.floats(-180, 180), ms=st.floats(START, END))
    def test_geometric_place_agrees_within_005_degrees(self, lat, lon, ms):
        el, _, az = self.daemon.sun(lat, lon, ms)
        ref_el, ref_az = reference(lat, lon, ms)
        self.assertLess(abs(el - ref_el), 0.05, (lat, lon, ms, el, ref_el))
        self.assertLess(separation(el, az, ref_el, ref_az), 0.05, (lat, lon, ms, el, az, ref_el, ref_az))

    def test_places_at_the_edges(self):
        # The poles, the date line from both sides, the equator at the equinox
        # and the solstices, the ends of the range.
        for lat, lon, when in [(90, 0, "2027-06-21 12:00"), (-90, 0, "2027-12-21 12:00"),
                               (0, 180, "2027-03-20 12:00"), (0, -180, "2027-03-20 00:00"),
                               (-16.5, 179.99, "2030-09-23 23:59"), (-16.5, -179.99, "2030-09-24 00:01"),
                               (23.44, 0, "2027-06-21 12:00"), (71.2, 25.8, "1990-01-01 00:00"),
                               (-77.8, 166.7, "2099-12-31 23:59")]:
            ms = datetime.datetime.strptime(when, "%Y-%m-%d %H:%M").replace(
                tzinfo=datetime.timezone.utc).timestamp() * 1000
            el, _, az = self.daemon.sun(lat, lon, ms)
            ref_el, ref_az = reference(lat, lon, ms)
            self.assertLess(abs(el - ref_el), 0.05, (lat, lon, when))
            self.assertLess(separation(el, az, ref_el, ref_az), 0.05, (lat, lon, when))

    def test_refraction_is_a_standard_atmospheres(self):
        # The limit is judged on the apparent elevation: geometric plus the
        # bending of a standard atmosphere. Against PyEphem's own refraction
        # for the same air, from 2 degrees up (below, the models part and a
        # limit there is dusk anyway).
        for lat, lon, when in [(50, 8, "2027-03-01 07:00"), (50, 8, "2027-03-01 09:00"),
                               (-33, -70, "2027-07-01 12:30"), (10, 100, "2027-01-15 23:30")]:
            ms = datetime.datetime.strptime(when, "%Y-%m-%d %H:%M").replace(
                tzinfo=datetime.timezone.utc).timestamp() * 1000
            el, app, _ = self.daemon.sun(lat, lon, ms)
            ref_app, _ = reference(lat, lon, ms, pressure=1010, temp=10)
            if el >= 2:
                self.assertLess(abs(app - ref_app), 0.02, (lat, lon, when, app, ref_app))
                self.assertGreater(app, el)

    @settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(lat=st.floats(-60, 60), lon=st.floats(-180, 180), ms=st.floats(START, END),
           limit=st.floats(0, 30))
    def test_the_limit_is_crossed_to_the_second(self, lat, lon, ms, limit):
        t = self.daemon.crossing(limit, lat, lon, ms, 2 * 86400000)
        if math.isnan(t):
            return  # the sun stays on one side for two days (a limit past the day's highest)
        self.assertEqual(t % 1000, 0)
        _, before, _ = self.daemon.sun(lat, lon, t - 1000)
        _, after, _ = self.daemon.sun(lat, lon, t)
        self.assertNotEqual(before >= limit, after >= limit, (lat, lon, ms, limit, t))
        # The first crossing: nothing earlier, checked a minute at a time.
        _, start, _ = self.daemon.sun(lat, lon, ms)
        for k in range(1, int((t - ms) // 600000)):
            _, mid, _ = self.daemon.sun(lat, lon, ms + k * 600000)
            self.assertEqual(mid >= limit, start >= limit, (lat, lon, ms, limit, t, k))
        # PyEphem, for the same air, puts the sun at the limit there too, to
        # the hundredths of a degree the two refractions differ by from 2
        # degrees up (in seconds that is little where the sun climbs, minutes
        # where it grazes the limit: the angle is what is compared).
        if limit < 3:
            return
        ref_at, _ = reference(lat, lon, t, pressure=1010, temp=10)
        self.assertLess(abs(ref_at - limit), 0.03, (lat, lon, ms, limit, t, ref_at))

    def test_the_readers_angles_hold_at_the_zenith(self):
        # Near the sub-solar point at noon the elevation peaks sharply and the
        # azimuth turns half a circle in seconds: the reader's minute grid
        # must not show it (records a second apart, against the daemon's sun).
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "python"))
        import fsdaq_sun

        start = datetime.datetime(2027, 6, 21, 11, 50, tzinfo=datetime.timezone.utc).timestamp() * 1000
        for lat, lon in [(23.44, 0.32), (23.49, 0.32), (0.0, 0.0), (-23.44, 180.0)]:
            times = np.arange(start, start + 1200000, 1000.0)
            el, az = fsdaq_sun.angles(times, lat, lon)
            for t, e, a in list(zip(times, el, az))[::7]:
                ref_el, _, ref_az = self.daemon.sun(lat, lon, float(t))
                self.assertLess(abs(e - ref_el), 0.05, (lat, lon, t, e, ref_el))
                self.assertLess(separation(e, a, ref_el, ref_az), 0.05, (lat, lon, t, e, a, ref_el, ref_az))

    def test_polar_night_and_day(self):
        # Longyearbyen: no sun above 5 degrees from early winter to March;
        # above it without a break from May into August.
        ms = datetime.datetime(2027, 1, 1, tzinfo=datetime.timezone.utc).timestamp() * 1000
        rise = self.daemon.crossing(5, 78.22, 15.65, ms, 366 * 86400000)
        rise_day = datetime.datetime.fromtimestamp(rise / 1000, datetime.timezone.utc)
        self.assertEqual((rise_day.month, rise_day.year), (3, 2027), rise_day)
        summer = datetime.datetime(2027, 6, 21, tzinfo=datetime.timezone.utc).timestamp() * 1000
        self.assertTrue(math.isnan(self.daemon.crossing(5, 78.22, 15.65, summer, 30 * 86400000)))
        setting = self.daemon.crossing(5, 78.22, 15.65, summer, 120 * 86400000)
        set_day = datetime.datetime.fromtimestamp(setting / 1000, datetime.timezone.utc)
        self.assertEqual(set_day.month, 8, set_day)


RECORD = struct.Struct("<I4096ifd")  # the README's record: integration, 4096 counts, temperature, time
PYTHON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "python")
FLEET = os.path.join(PYTHON_DIR, "fsdaq-fleet")


def write_run(board, times_ms, lat, lon, limit):
    """One run of a board whose settings had FS/SunMinElevation `limit`
    (None: none), its position in the sidecar."""
    t0 = datetime.datetime.fromtimestamp(times_ms[0] / 1000, datetime.timezone.utc)
    day = os.path.join(board, t0.strftime("%Y_%m_%d"))
    os.makedirs(day, exist_ok=True)
    path = os.path.join(day, t0.strftime("%H_%M_%S") + ".dat")
    with open(path, "wb") as f:
        for t in times_ms:
            f.write(RECORD.pack(50, *([1000] * 2048 + [0] * 2048), 21.5, float(t)))
    fs = {"Model": "FLAME", "Depth": 65535}
    if limit is not None:
        fs["SunMinElevation"] = limit
    sidecar = {"software": {"name": "fsdaq", "version": "model", "build_date": "2026-01-01"},
               "data_file": os.path.basename(path), "settings": {"FS": fs},
               "device": {"model": "FLAME", "serial_number": "FLMS00001", "pixels": 2048,
                          "wavelengths_nm": [300 + 0.3 * k for k in range(2048)]},
               "dark_table": {"rows": 28, "sha256": "0" * 64}, "dark": {"state": "applied"},
               "clock": {"outcome": "set", "steps": []}}
    if lat is not None:
        sidecar["position"] = {"latitude_deg": lat, "longitude_deg": lon, "altitude_m": 800.0}
    with open(path[:-4] + ".json", "w", encoding="utf-8") as f:
        json.dump(sidecar, f)


class SunOfRecords(unittest.TestCase):
    """The archive's reader gives each record the sun's zenith and azimuth
    and flags a gated run's records taken below its limit: held against the
    daemon's own sun, not the reader's ephemeris."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def setUp(self):
        try:
            import xarray  # noqa: F401
            import dask  # noqa: F401
        except ImportError as e:
            self.skipTest(str(e))
        self.dir = tempfile.mkdtemp(prefix="fsdaq-sun-")
        self.addCleanup(shutil.rmtree, self.dir)
        sys.path.insert(0, PYTHON_DIR)

    def test_angles_and_the_limits_flag_record_by_record(self):
        import fsdaq

        # A morning at Bariloche (sunrise about 10:20Z in March) every 5
        # minutes, gated at 5 degrees; an afternoon at 70 S whose run had no
        # limit (its records never flagged); a run without a position.
        archive = os.path.join(self.dir, "archive")
        board = os.path.join(archive, "mast-1")
        morning = [datetime.datetime(2026, 3, 1, 9, 30, tzinfo=datetime.timezone.utc).timestamp() * 1000 +
                   k * 300000 + 7000 for k in range(36)]
        write_run(board, morning, -41.1335, -71.3103, 5.0)
        polar = [datetime.datetime(2026, 3, 2, 14, 0, tzinfo=datetime.timezone.utc).timestamp() * 1000 + k * 600000
                 for k in range(12)]
        write_run(board, polar, -70.0, 11.8, None)
        nowhere = [datetime.datetime(2026, 3, 3, 12, 0, tzinfo=datetime.timezone.utc).timestamp() * 1000]
        write_run(board, nowhere, None, None, 5.0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ds = fsdaq.open_board(board)
        zenith = ds["solar_zenith_angle"].values
        azimuth = ds["solar_azimuth_angle"].values
        flags = ds["quality_flag"].values
        self.assertEqual(ds["solar_zenith_angle"].attrs["standard_name"], "solar_zenith_angle")
        below = 0
        for k, (t, lat, lon, limit) in enumerate([(t, -41.1335, -71.3103, 5.0) for t in morning] +
                                                 [(t, -70.0, 11.8, None) for t in polar]):
            el, app, az = self.daemon.sun(lat, lon, t)
            self.assertLess(abs(zenith[k] - (90 - el)), 0.05, k)
            self.assertLess(separation(90 - zenith[k], azimuth[k], el, az), 0.05, k)
            flagged = bool(flags[k] & 32)
            if limit is None:
                self.assertFalse(flagged, k)
            elif abs(app - limit) > 0.02:
                self.assertEqual(flagged, app < limit, (k, app))
                below += app < limit
        self.assertTrue(10 < below < 30, below)  # the morning crosses the limit
        self.assertTrue(np.isnan(zenith[-1]) and not flags[-1] & 32)

        # daily: only the records with the sun within 80 degrees of the zenith.
        out = os.path.join(self.dir, "daily.nc")
        r = subprocess.run([sys.executable, FLEET, "daily", archive, out, "--max-zenith", "80"],
                           capture_output=True, text=True, timeout=300, env=dict(os.environ, FSDAQ_SET_CLOCK="0"))
        self.assertEqual(r.returncode, 0, r.stderr)
        import xarray as xr

        with xr.open_dataset(out) as f:
            used = f["records_used"].values.tolist()
            self.assertEqual(f.attrs["max_solar_zenith_angle"], 80.0)
        want = [int((zenith[: len(morning)] <= 80).sum()), int((zenith[len(morning):-1] <= 80).sum()), 0]
        self.assertEqual(used, want)
        self.assertGreater(want[0], 0)
        r = subprocess.run([sys.executable, FLEET, "daily", archive, out, "--max-zenith", "200"],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
