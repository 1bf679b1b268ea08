"""Where the sun stood for each record: solar zenith and azimuth angles from
a run's position and the records' times, computed by PyEphem (Debian's
python3-ephem), and the sun-gating rule's elevation for runs that had one.

The daemon judges its limit by the apparent elevation (through a standard
atmosphere of 1010 hPa and 10 C); the angles given with the records are
geometric (no refraction), as CF's solar_zenith_angle is read by radiative
transfer codes. test_sun.py holds the two to the daemon's own sun."""

import datetime
import math

import numpy as np

PRESSURE_HPA = 1010.0
TEMPERATURE_C = 10.0
_MINUTE_MS = 60000.0


_warned = []


def _ephem():
    """PyEphem (Debian's python3-ephem), or None: without it the angles are
    NaN, said once."""
    try:
        import ephem
    except ImportError:
        if not _warned:
            import warnings

            warnings.warn("python3-ephem is not installed: the solar angles are NaN", RuntimeWarning)
            _warned.append(True)
        return None
    return ephem


def _at(lat, lon, minutes, pressure):
    """(elevation, azimuth) in degrees at whole minutes since the epoch."""
    ephem = _ephem()
    if ephem is None:
        return np.full(len(minutes), np.nan), np.full(len(minutes), np.nan)
    o = ephem.Observer()
    o.lat, o.lon, o.elevation = math.radians(lat), math.radians(lon), 0
    o.pressure, o.temp = pressure, TEMPERATURE_C
    sun = ephem.Sun()
    el, az = np.empty(len(minutes)), np.empty(len(minutes))
    epoch = datetime.datetime(1970, 1, 1)
    for k, m in enumerate(minutes):
        o.date = ephem.Date(epoch + datetime.timedelta(minutes=float(m)))
        sun.compute(o)
        el[k], az[k] = math.degrees(sun.alt), math.degrees(sun.az)
    return el, az


def angles(times_ms, lat, lon, refracted=False):
    """(elevation, azimuth) in degrees for times in ms since the epoch at one
    place; NaN for a NaN time or position. The sun moves at most a quarter
    of a degree a minute: computed at the whole minutes around the records
    and interpolated (error below 1e-4 degrees), so a day of one-second
    records costs 1441 ephemeris evaluations, not 86400."""
    t = np.asarray(times_ms, dtype="f8")
    el, az = np.full(t.shape, np.nan), np.full(t.shape, np.nan)
    ok = np.isfinite(t)
    if lat is None or lon is None or not (math.isfinite(lat) and math.isfinite(lon)) or not ok.any():
        return el, az
    m = t[ok] / _MINUTE_MS
    lo = np.floor(m)
    grid = np.unique(np.concatenate([lo, lo + 1]))
    gel, gaz = _at(lat, lon, grid, PRESSURE_HPA if refracted else 0.0)
    # The sun's direction as a unit vector (east, north, up) is smooth
    # everywhere, the zenith included, where elevation peaks sharply and
    # azimuth swings through half a turn in seconds: interpolated there and
    # turned back into angles, it is off by no more than a minute's arc
    # bends from its chord (about 1e-4 degrees).
    e, a = np.radians(gel), np.radians(gaz)
    vec = np.stack([np.cos(e) * np.sin(a), np.cos(e) * np.cos(a), np.sin(e)])
    east, north, up = (np.interp(m, grid, v) for v in vec)
    el[ok] = np.degrees(np.arctan2(up, np.hypot(east, north)))
    az[ok] = np.degrees(np.arctan2(east, north)) % 360.0
    return el, az


def place_of(run):
    """(latitude, longitude) of a run: its GPS fix, else the place its sun's
    schedule was judged for (GPS/Latitude and GPS/Longitude from its
    settings), else (None, None)."""
    p = run.position or {}
    if p.get("latitude") is not None and p.get("longitude") is not None:
        return p["latitude"], p["longitude"]
    schedule = run.meta.get("sun_schedule") if isinstance(run.meta.get("sun_schedule"), dict) else {}
    settings = run.meta.get("settings") if isinstance(run.meta.get("settings"), dict) else {}
    gps = settings.get("GPS") if isinstance(settings.get("GPS"), dict) else {}
    for lat, lon in ((schedule.get("latitude_deg"), schedule.get("longitude_deg")),
                     (gps.get("Latitude"), gps.get("Longitude"))):
        try:
            lat, lon = float(lat), float(lon)
        except (TypeError, ValueError):
            continue
        if math.isfinite(lat) and math.isfinite(lon):
            return lat, lon
    return None, None


def limit_of(run):
    """The run's FS/SunMinElevation (degrees), or None when it captured
    whatever the sun did."""
    settings = run.meta.get("settings") if isinstance(run.meta.get("settings"), dict) else {}
    fs = settings.get("FS") if isinstance(settings.get("FS"), dict) else {}
    try:
        v = float(fs.get("SunMinElevation"))
    except (TypeError, ValueError):
        return None
    return v if math.isfinite(v) else None


def for_selection(sel):
    """Per selected record, in file order: (zenith, azimuth, below_limit),
    from each run's own position; NaN (and never below) without one."""
    zen, azi, below = [], [], []
    for r, index in sel.picked:
        t = r.times()[index]
        lat, lon = place_of(r)
        el, az = angles(t, lat, lon)
        zen.append(90.0 - el)
        azi.append(az)
        limit = limit_of(r)
        if limit is None:
            below.append(np.zeros(len(index), bool))
        else:
            apparent, _ = angles(t, lat, lon, refracted=True)
            below.append(apparent < limit)
    if not zen:
        return np.zeros(0), np.zeros(0), np.zeros(0, bool)
    return np.concatenate(zen), np.concatenate(azi), np.concatenate(below)


def _run_angles(t, lat, lon, limit):
    el, az = angles(t, lat, lon)
    below = np.zeros(len(t), bool) if limit is None else angles(t, lat, lon, refracted=True)[0] < limit
    return np.stack([90.0 - el, az, below.astype("f8")])


def lazy_for_selection(sel, chunks):
    """As for_selection, as Dask arrays in `chunks` (the records'): nothing
    is computed until asked for, a run at a time."""
    import dask
    import dask.array as da

    parts = []
    for r, index in sel.picked:
        lat, lon = place_of(r)
        part = dask.delayed(_run_angles, pure=True)(r.times()[index], lat, lon, limit_of(r))
        parts.append(da.from_delayed(part, shape=(3, len(index)), dtype="f8"))
    if not parts:
        empty = da.zeros((0,), chunks=(chunks,))
        return empty, empty, empty.astype(bool)
    both = da.concatenate(parts, axis=1).rechunk((3, chunks))
    return both[0], both[1], both[2] > 0.5


def attrs(which):
    if which == "zenith":
        return {"standard_name": "solar_zenith_angle", "units": "degree",
                "long_name": "solar zenith angle at the run's position (geometric, no refraction)"}
    return {"standard_name": "solar_azimuth_angle", "units": "degree",
            "long_name": "solar azimuth angle at the run's position, clockwise from north"}
