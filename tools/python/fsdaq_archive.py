"""The campaign's archive as arrays: every board's records as an xarray
Dataset backed by Dask, read from the record files only when computed.

An archive holds one folder per board, each a copy of that board's Data/
folder as fsdaq-ship sends it: day folders (YYYY_MM_DD) with hh_mm_ss.dat
files (hh_mm_ss_2.dat for a later run of a name in use) and their sidecars,
WavelengthInfo.txt, status.json and ship.json.
Only whole records are read: a trailing partial record (a transfer under
way, a board that stopped mid-write) is never part of a dataset.

Records are selected by the times they carry, not by the folder they sit
in: a run is one file in the folder of the day it started (in the board's
local time) and may last for weeks, and a clock stepped during a run leaves
times that go back. A run's records keep the file's order and their times
as stored.

A record's device is its run's: the sidecar names the serial number and the
wavelength calibration, and those two make the device. A board whose
spectrometer was swapped or recalibrated has several devices, each with its
own wavelength axis, and no record is ever shown against another's axis.

Opening reads no record: each board keeps a catalogue of its files and
sidecars (fsdaq_catalog) and each data file an index of its records' times
and integration times (fsdaq_index), both made on first use beside the
files, checked against the files at every open and mended from them when
they no longer fit.
"""

import datetime as _dt
import hashlib
import json
import os
import warnings

import numpy as np

import fsdaq_catalog
import fsdaq_dark
import fsdaq_files
import fsdaq_record

RECORD_BYTES = fsdaq_record.RECORD_BYTES
# Spectra per task: 64 MiB, 8192 records of 2048 pixels (a board-day and
# more at MinSI 10 s or more), half of Dask's own default chunk.
CHUNK_BYTES = 64 << 20
NO_SERIAL = "unknown"  # the label of a device no sidecar names


class DeviceChangeWarning(UserWarning):
    """A selection holds the records of more than one device (a spectrometer
    swapped or recalibrated): each keeps its own wavelengths."""


def _callers_level():
    """The stack level of the first caller outside this reader, so that a
    warning names the user's line, not ours."""
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    ours = {os.path.join(here, name) for name in ("fsdaq.py", "fsdaq_archive.py", "fsdaq_record.py",
                                                  "fsdaq_quality.py")}
    frame, level = sys._getframe(1), 1
    while frame is not None and os.path.abspath(frame.f_code.co_filename) in ours:
        frame, level = frame.f_back, level + 1
    return level


def to_ms(value):
    """Milliseconds since the epoch of a number (taken as such), a date,
    datetime, numpy datetime64 or ISO 8601 text ("2026-12-01", "2026-12-01T06:00", "2026-12-01T06:00Z",
    "2026-12-01T16:00+10:00"; UTC when no zone is given); None stays None.
    Anything else is a ValueError that says what is accepted."""
    if value is None:
        return None
    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool):
        if not np.isfinite(value):
            raise ValueError(f"{value!r} is not a date or time")
        return float(value)  # already milliseconds since the epoch
    given = value
    if isinstance(value, str):
        text = value.strip()
        try:
            value = _dt.datetime.fromisoformat(text[:-1] + "+00:00" if text[-1:] in "Zz" and text else text)
        except ValueError:
            raise ValueError(f"{given!r} is not a date or time: give one like 2026-12-01 or "
                             f"2026-12-01T06:00 (UTC unless a zone is given)") from None
    if hasattr(value, "to_datetime64"):  # pandas' Timestamp
        value = value.to_datetime64()
    if isinstance(value, _dt.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        value = np.datetime64(value, "us")
    elif isinstance(value, _dt.date):
        value = np.datetime64(value, "ms")
    if not isinstance(value, np.datetime64) or np.isnat(value):
        raise ValueError(f"{given!r} is not a date or time")
    # To the microsecond: records are stamped finer than a millisecond.
    return float(value.astype("datetime64[us]").astype("int64")) / 1000.0


def data_files(board_dir):
    """Every .dat file of a board in the order its runs started: day folders
    by name, then files by their runs' names (hh_mm_ss, hh_mm_ss_2, ...)."""
    return fsdaq_catalog.data_files(board_dir)


def whole_records(path):
    return os.lstat(path).st_size // RECORD_BYTES


class FileChangedError(OSError):
    """A data file is no longer the one a selection was made from."""


def _read_records(path, first, stop, expect=None):
    """Records [first, stop) of a file, every field at once. `expect`, (inode,
    first record's time, last record's time[, every time, every integration
    time]) as the selection saw them, is checked: a file replaced or
    rewritten since, or one whose index was wrong, is refused, never read
    under the times of the one it replaced."""
    with fsdaq_files.open_regular(path, "rb") as f:  # never through a link a board planted
        out = np.fromfile(f, dtype=fsdaq_record.RECORD_DTYPE, count=stop - first, offset=first * RECORD_BYTES)
        ino = os.fstat(f.fileno()).st_ino
    if len(out) != stop - first:
        raise FileChangedError(f"{path}: records {first} to {stop} asked for, the file holds {whole_records(path)}: "
                               f"it changed since it was opened; open it again")
    if expect is not None and len(out):
        seen = (ino, out["dTimes"][0], out["dTimes"][-1])
        if seen[0] != expect[0] or np.array([seen[1:]], "<f8").tobytes() != np.array([expect[1:3]], "<f8").tobytes() \
                or (len(expect) > 3 and (out["dTimes"].tobytes() != np.asarray(expect[3].times, "<f8").tobytes()
                                         or out["usExposureTimeInMS"].tobytes()
                                         != np.asarray(expect[3].integration, "<u4").tobytes())):
            # Whether the file changed or its index was wrong, what the
            # archive believed of it is dropped: the next open reads it again.
            fsdaq_catalog.forget(path)
            raise FileChangedError(f"{path}: replaced or rewritten since it was opened (records {first} to {stop} "
                                   f"are not those it was opened with); open it again")
    return out


def _chunk_dtype(width):
    return np.dtype([("spectrum", "<i4", (width,)), ("integration", "<u4"), ("temperature", "<f4"),
                     ("level", "<f8"), ("saturated", "?")])


def _read_chunk(pieces, width):
    """One chunk of a board's records: every piece (path, first, stop,
    pixels, saturation level) read whole, each spectrum cut to its device's
    pixels and padded with zeros to `width`, with the per-record figures
    that need the whole spectrum worked out while it is at hand."""
    n = sum(p[2] - p[1] for p in pieces)
    out = np.zeros(n, dtype=_chunk_dtype(width))
    at = 0
    for path, a, b, pixels, saturation, expect in pieces:
        rec = _read_records(path, a, b, expect)
        part = out[at : at + b - a]
        spectra = rec["lData"][:, :pixels]
        part["spectrum"][:, :pixels] = spectra
        part["integration"] = rec["usExposureTimeInMS"]
        part["temperature"] = np.where(rec["fTemperature"] >= 1000.0, np.float32(np.nan), rec["fTemperature"])
        part["level"] = fsdaq_record.level_of(spectra, pixels) if pixels else np.nan
        part["saturated"] = fsdaq_dark.saturated(saturation, spectra, rec["usExposureTimeInMS"])
        at += b - a
    return out


def day_medians(pieces, pixels, width, exclude=0):
    """The median spectrum and the median counts per ms over the records of
    `pieces` ((path, first, stop, expected[, flags, saturation level]) of one
    device), read whole, and the count of records they were taken over, as
    a (3, width) array: NaN past the device's pixels, the count at [2, 0].
    With `exclude` (a mask of fsdaq_flags), records with any of those flags
    are left out: each piece's flags as its run's description gives them,
    with those its records' own values give."""
    parts = [_read_records(*piece[:4]) for piece in pieces]
    if exclude:
        import fsdaq_flags

        kept = []
        for piece, part in zip(pieces, parts):
            flags, saturation = piece[4], piece[5]
            saturated = fsdaq_dark.saturated(saturation, part["lData"][:, :pixels], part["usExposureTimeInMS"])
            temperature = np.where(part["fTemperature"] >= 1000.0, np.float32(np.nan), part["fTemperature"])
            flags = flags | fsdaq_flags.read_flags(saturated, temperature)
            kept.append(part[(flags & exclude) == 0])
        parts = kept
    out = np.full((3, width), np.nan)
    out[2, 0] = sum(len(p) for p in parts)
    if not out[2, 0]:
        return out
    block = parts[0]["lData"][:, :pixels] if len(parts) == 1 else \
        np.concatenate([p["lData"][:, :pixels] for p in parts])
    it = np.concatenate([p["usExposureTimeInMS"] for p in parts]).astype("f8")
    out[0, :pixels] = np.median(block, axis=0)
    timed = it > 0
    if timed.all():  # the common case: no copy of the day's spectra to pick them
        out[1, :pixels] = np.median(block / it[:, None], axis=0)
    elif timed.any():
        out[1, :pixels] = np.median(block[timed] / it[timed, None], axis=0)
    return out


def _take(block, name):
    return block[name]


def _counts_per_ms(block):
    it = block["integration"].astype("f4")
    with np.errstate(divide="ignore", invalid="ignore"):
        out = block["spectrum"] / it[:, None]
    out[it == 0] = np.nan
    return out.astype("f4")


def _ranges(index, chunk):
    """Consecutive records of a sorted index as [first, stop) ranges of at most `chunk`."""
    if len(index) == 0:
        return []
    if index[-1] - index[0] + 1 == len(index):  # one stretch: no search for gaps
        first, stop = int(index[0]), int(index[-1]) + 1
        return [(a, min(a + chunk, stop)) for a in range(first, stop, chunk)]
    out = []
    for piece in np.split(index, np.flatnonzero(np.diff(index) != 1) + 1):
        first, stop = int(piece[0]), int(piece[-1]) + 1
        out += [(a, min(a + chunk, stop)) for a in range(first, stop, chunk)]
    return out


def _labels(runs):
    """A label per device of a board: its serial number ("unknown" without
    a sidecar), with "#2", "#3" for the same serial under a later
    calibration. Labels follow the board's whole history in the order of the
    runs' first records (file names are the board's local time, which a time
    zone change or a DST fall-back can put out of order), so a device keeps
    its label whatever the selection."""
    labels, used = {}, {}
    for r in sorted(runs, key=lambda run: run.first_ms):
        if r.device in labels:
            continue
        base = r.device[0] or NO_SERIAL
        used[base] = used.get(base, 0) + 1
        labels[r.device] = base if used[base] == 1 else f"{base} #{used[base]}"
    return labels


class Selection:
    """The records of one board stamped in [start, end): the runs that hold
    some, and which of their records, read from the catalogue and the
    record indexes only."""

    def __init__(self, board_dir, start=None, end=None):
        board_dir = os.fspath(board_dir)
        if not os.path.isdir(board_dir):
            raise NotADirectoryError(f"{board_dir}: no such board folder")
        self.board_dir = board_dir
        self.start_ms, self.end_ms = to_ms(start), to_ms(end)
        self.catalog = fsdaq_catalog.Catalog(board_dir)
        self.runs = self.catalog.runs()
        self.labels = _labels(self.runs)
        self.catalog.read_packed([r for r in self.runs if r.may_hold(self.start_ms, self.end_ms)])
        self.picked = [(r, i) for r, i in ((r, r.select(self.start_ms, self.end_ms)) for r in self.runs) if len(i)]
        self.catalog.save()  # a pack found damaged is made anew
        self.catalog.close()
        self.devices = list(dict.fromkeys(r.device for r, _ in self.picked))
        self.width = max([d[2] for d in self.devices] or [0])

    def times(self):
        return np.concatenate([r.times()[i] for r, i in self.picked]) if self.picked else np.zeros(0)

    def integration(self):
        return (np.concatenate([r.integration()[i] for r, i in self.picked]) if self.picked
                else np.zeros(0, "<u4"))

    def pieces(self, chunk_records):
        """The selected records as chunks of at most `chunk_records`, each a
        list of (path, first, stop, pixels, saturation level, expected) pieces of
        consecutive records, in file order."""
        chunks, current, size = [], [], 0
        for r, index in self.picked:
            saturation = r.saturation_level()
            for a, b in _ranges(index, chunk_records):
                while a < b:
                    take = min(b - a, chunk_records - size)
                    current.append((r.path, a, a + take, r.pixels, saturation, r.expect(a, a + take)))
                    size += take
                    a += take
                    if size == chunk_records:
                        chunks.append(current)
                        current, size = [], 0
        if current:
            chunks.append(current)
        return chunks


# The times datetime64[ns] holds (1678 to 2262), in microseconds.
_NS_SPAN_US = float(np.iinfo(np.int64).max // 1000)


def as_datetime64(times_ms):
    """Record times (ms since the epoch, as stored) as datetime64[ns], to
    the microsecond a stored time holds (a double of today's times keeps
    about a quarter of one); a time that is no date (NaN, infinite, or past
    what datetime64[ns] holds) is NaT, never a wrong date."""
    us = np.round(np.asarray(times_ms, dtype="f8") * 1000.0)
    with np.errstate(invalid="ignore"):
        good = np.isfinite(us) & (np.abs(us) < _NS_SPAN_US)
    out = np.full(us.shape, np.datetime64("NaT"), dtype="datetime64[ns]")
    out[good] = (us[good].astype("int64") * 1000).view("datetime64[ns]")
    return out


def _utc_text(ms):
    t = as_datetime64([ms])[0]
    return "no time" if np.isnat(t) else t.astype("datetime64[m]").astype(str).replace("T", " ") + "Z"


def _spectrum_long_name(dark_runs, runs):
    if runs and dark_runs == runs:
        return "spectrum, dark-subtracted"
    if dark_runs == 0:
        return "spectrum, not dark-subtracted (no whole dark table)"
    return "spectrum, dark-subtracted where dark_subtracted is true"


def _records_array(selection, chunk_records):
    """A Dask array of the selection's records, one task per chunk that
    reads its records whole (see _read_chunk)."""
    import dask.array as da
    from dask.highlevelgraph import HighLevelGraph

    chunks = selection.pieces(chunk_records)
    width = selection.width
    if not chunks:
        return da.zeros((0,), dtype=_chunk_dtype(width))
    # The same records of the same files are the same keys (Dask's own
    # tokenize walks every piece: slow for a year of files).
    state = [(r.path, r.st.st_size, r.st.st_mtime_ns) for r, _ in selection.picked]
    name = "fsdaq-records-" + hashlib.sha1(repr((selection.board_dir, chunks, width, state)).encode()).hexdigest()
    graph = {(name, k): (_read_chunk, pieces, width) for k, pieces in enumerate(chunks)}
    sizes = tuple(sum(p[2] - p[1] for p in pieces) for pieces in chunks)
    return da.Array(HighLevelGraph.from_collections(name, graph, dependencies=()), name,
                    chunks=(sizes,), dtype=_chunk_dtype(width))


def _field_of(records, name, dtype, width=None):
    if width is None:
        return records.map_blocks(_take, name, dtype=dtype)
    return records.map_blocks(_take, name, dtype=dtype, new_axis=1, chunks=(records.chunks[0], (width,)))


# Fixes of one station further apart than this (m, horizontally) are a board
# that moved, not a receiver's scatter (a few metres to tens of metres).
MOVED_M = 100.0


def _moved_m(positions, latest):
    """The largest horizontal distance (m) of `positions` from `latest`."""
    lat = np.radians([p["latitude"] for p in positions])
    lon = np.radians([p["longitude"] for p in positions])
    lat0, lon0 = np.radians(latest["latitude"]), np.radians(latest["longitude"])
    dlon = (lon - lon0 + np.pi) % (2 * np.pi) - np.pi
    x, y = dlon * np.cos((lat + lat0) / 2), lat - lat0
    return float(np.max(np.hypot(x, y))) * 6371e3 if len(positions) else 0.0


def _position_coords(selection):
    """Latitude, longitude and altitude of the board: the position the
    latest selected run's sidecar gives (NaN when none gives one); the
    extent of every selected run's fix; and, when the fixes are more than
    MOVED_M apart (the board moved), each record's own run's fix."""
    p = next((r.position for r, _ in reversed(selection.picked) if r.position), None) or {}
    value = {k: np.nan if p.get(k) is None else float(p[k]) for k in ("latitude", "longitude", "altitude")}
    fixes = [r.position for r, _ in selection.picked if r.position]
    extent = {}
    for k in ("latitude", "longitude", "altitude"):
        v = [float(f[k]) for f in fixes if f.get(k) is not None]
        if v:
            extent[f"position_{k}_min"], extent[f"position_{k}_max"] = min(v), max(v)
    per_record = {}
    moved = _moved_m(fixes, p) if fixes else 0.0
    if moved > MOVED_M:
        extent["position_moved_m"] = round(moved, 1)
        units = {"latitude": "degrees_north", "longitude": "degrees_east", "altitude": "m"}
        for k in ("latitude", "longitude", "altitude"):
            values = np.concatenate([np.full(len(i), np.nan if not r.position or r.position.get(k) is None
                                             else float(r.position[k])) for r, i in selection.picked])
            per_record[f"record_{k}"] = ("time", values, {
                "units": units[k], "long_name": f"{k} of the GPS fix of the record's own run (the board moved "
                                                f"{moved:.0f} m over this selection; {k} is its latest fix)"})
    return {
        "latitude": ((), value["latitude"], {"units": "degrees_north", "standard_name": "latitude",
                                             "long_name": "latitude of the board's GPS fix"}),
        "longitude": ((), value["longitude"], {"units": "degrees_east", "standard_name": "longitude",
                                               "long_name": "longitude of the board's GPS fix"}),
        "altitude": ((), value["altitude"], {"units": "m", "standard_name": "altitude", "positive": "up",
                                             "long_name": "altitude of the board's GPS fix above mean sea level"}),
    }, p, extent, per_record


def open_board(board_dir, start=None, end=None, chunk_records=None, calibrated=False, registry=None):
    """One board's records stamped from start (inclusive) to end (exclusive)
    as an xarray.Dataset, in file order with their times as stored:

      spectrum(time, pixel)           counts
      counts_per_ms(time, pixel)      count/ms: spectrum / integration_time
      integration_time(time)          ms
      temperature(time)               degree_Celsius (NaN where the device gave none)
      level(time)                     counts: mean of the brightest pixels/200
      saturated(time)                 a measured pixel at full scale (FS/Depth)
      dark_subtracted(time)           whether the record's run applied a whole dark table
      record_device(time)             the label of the device that made the record
      wavelength(device, pixel)       nm: each device's own calibration
      serial_number, model, pixels (device)
      latitude, longitude, altitude   the board's GPS position (its latest run's; the
                                      extent of every run's fix in position_*_min/max)
      record_latitude, ... (time)     each record's own run's fix, where the fixes are
                                      more than MOVED_M apart (the board moved)
      quality_flag(time)              CF flags of each record (fsdaq_flags)

    With calibrated=True (or "radiance", "irradiance") also radiance (or
    irradiance) and its uncertainty (time, pixel) from the archive's
    calibration folder (or `registry`), with calibration_id(time) naming
    the file(s) and SHA-256 that gave each record's (fsdaq_quality).

    A device is a serial number with a wavelength calibration; the record's
    wavelengths are ds.wavelength.sel(device=ds.record_device). `pixel` runs
    to the largest device's pixels: a smaller device's spectra are 0 past its
    own, where its wavelength is NaN. by_device(ds) gives one dataset per
    device with a plain wavelength(pixel). A selection over a spectrometer
    swap says so in one warning line (DeviceChangeWarning).

    Opening reads the board's catalogue and the record indexes (times and
    integration times, 12 bytes a record) of the files that may hold records
    of the selection, never the records; spectra are read when computed, a
    chunk (`chunk_records`, by default 64 MiB of spectra) per task, each
    task reading its records whole."""
    import xarray as xr

    sel = Selection(board_dir, start, end)
    board_dir, picked, labels, devices, width = sel.board_dir, sel.picked, sel.labels, sel.devices, sel.width
    if chunk_records is None:
        chunk_records = max(1, CHUNK_BYTES // max(4 * width, 1))
    records = _records_array(sel, chunk_records)
    times = sel.times()
    stamps = as_datetime64(times)
    if np.isnat(stamps).any():
        warnings.warn(f"{os.path.basename(os.path.normpath(board_dir))}: {int(np.isnat(stamps).sum())} records "
                      f"stamped with no date (NaN, infinite, or beyond the years 1678 to 2262): their time is NaT",
                      RuntimeWarning, stacklevel=_callers_level())
    names = np.array([labels[r.device] for r, _ in picked] or [""], dtype=str)
    record_device = np.empty(len(times), dtype=names.dtype)
    dark = np.empty(len(times), dtype=bool)
    at = 0
    for (r, index), name in zip(picked, names):
        record_device[at : at + len(index)] = name
        dark[at : at + len(index)] = r.dark_applied
        at += len(index)
    dark_runs = sum(1 for r, _ in picked if r.dark_applied)
    first_of = {}
    for r, _ in picked:
        first_of.setdefault(r.device, r)
    position, where, extent, per_record = _position_coords(sel)
    ds = xr.Dataset(
        {
            "spectrum": (("time", "pixel"), _field_of(records, "spectrum", "<i4", width),
                         {"units": "count", "long_name": _spectrum_long_name(dark_runs, len(picked))}),
            "counts_per_ms": (("time", "pixel"), records.map_blocks(
                _counts_per_ms, dtype="f4", new_axis=1, chunks=(records.chunks[0], (width,))),
                {"units": "count/ms", "long_name": "spectrum divided by the record's integration time"}),
            "integration_time": ("time", sel.integration(), {"units": "ms", "long_name": "integration time"}),
            "temperature": ("time", _field_of(records, "temperature", "<f4"),
                            {"units": "degree_Celsius", "long_name": "detector temperature"}),
            "level": ("time", _field_of(records, "level", "f8"),
                      {"units": "count", "long_name": "signal level: mean of the brightest pixels/200 values"}),
            "saturated": ("time", _field_of(records, "saturated", "?"),
                          {"long_name": "a measured pixel of the record reached full scale (FS/Depth, "
                                        "less the dark level where dark-subtracted)"}),
            "dark_subtracted": ("time", dark.astype(bool),
                                {"long_name": "the record's run applied a whole dark table"}),
            **per_record,
        },
        coords={
            "time": ("time", stamps,
                     {"long_name": "record time as stored (UTC, set from GPS)"}),
            "pixel": ("pixel", np.arange(width, dtype="i4"), {"long_name": "detector pixel"}),
            "record_device": ("time", record_device, {"long_name": "label of the device that made the record"}),
            "device": ("device", np.array([labels[d] for d in devices], dtype=str),
                       {"long_name": "device: a serial number with its wavelength calibration"}),
            "serial_number": ("device", np.array([d[0] for d in devices], dtype=str),
                              {"long_name": "spectrometer serial number"}),
            "model": ("device", np.array([d[1] for d in devices], dtype=str), {"long_name": "spectrometer model"}),
            "pixels": ("device", np.array([d[2] for d in devices], dtype="i4"),
                       {"long_name": "measured pixels of the device"}),
            "wavelength": (("device", "pixel"),
                           np.stack([first_of[d].wavelengths(width) for d in devices]) if devices
                           else np.zeros((0, width)),
                           {"units": "nm", "standard_name": "radiation_wavelength",
                            "long_name": "wavelength of each pixel by the device's own calibration"}),
            **position,
        },
        attrs={**_board_attrs(board_dir, [r for r, _ in picked], dark_runs, where), **extent},
    )
    if per_record:
        warnings.warn(f"{ds.attrs['board']}: its runs' GPS fixes are up to {extent['position_moved_m']:.0f} m apart "
                      f"(the board moved): latitude, longitude, altitude are its latest fix, each record's own "
                      f"run's is record_latitude, record_longitude, record_altitude", RuntimeWarning,
                      stacklevel=_callers_level())
    if len(devices) > 1:
        spans = []
        for d in devices:
            t = times[(record_device == labels[d]) & ~np.isnat(stamps)]
            if not len(t):
                spans.append(f"{labels[d]}: {int((record_device == labels[d]).sum())} records with no date")
                continue
            spans.append(f"{labels[d]}: {len(t)} records {_utc_text(t.min())} to {_utc_text(t.max())}")
        warnings.warn(f"{ds.attrs['board']}: {len(devices)} devices in this selection, each with its own "
                      f"wavelengths ({'; '.join(spans)}): a record's axis is wavelength.sel(device=record_device), "
                      f"and fsdaq.by_device(ds) gives one dataset per device", DeviceChangeWarning, stacklevel=_callers_level())
    import fsdaq_quality

    return fsdaq_quality.annotate(ds, sel, records, calibrated, registry)


def _board_attrs(board_dir, runs, dark_runs, position):
    meta = runs[-1].meta if runs else {}
    table = meta.get("dark_table_sha256", "")
    attrs = {
        "board": os.path.basename(os.path.normpath(board_dir)),
        "software": meta.get("software", ""),
        "settings": json.dumps(meta.get("settings", {}), sort_keys=True),
        "dark_table_sha256": table,
        "dark_applied_runs": dark_runs,
        "runs": len(runs),
    }
    if position:
        attrs["position_read_utc"] = str(position.get("read_utc") or "")
        for key in ("satellites", "hdop"):
            if position.get(key) is not None:
                attrs[f"position_{key}"] = position[key]
    return attrs


def by_device(ds):
    """An open_board dataset split by device: {label: Dataset} in the order
    the devices first recorded, each holding only that device's records with
    its own wavelength(pixel) over its own pixels, and its serial number and
    model as attributes. Nothing is read: the parts stay lazy."""
    out = {}
    for k, label in enumerate(ds["device"].values):
        row = ds.isel(device=k)
        pixels = int(row["pixels"])
        one = ds.isel(time=np.flatnonzero(ds["record_device"].values == label), pixel=slice(0, pixels))
        one = one.drop_dims("device").assign_coords(
            wavelength=("pixel", row["wavelength"].values[:pixels], ds["wavelength"].attrs))
        one.attrs.update(device=str(label), serial_number=str(row["serial_number"].values),
                         model=str(row["model"].values))
        out[str(label)] = one
    return out


def record_times(board_dir, start=None, end=None):
    """Every whole record's time (ms since the epoch) of a board stamped in
    [start, end), in file order, from the record indexes."""
    return Selection(board_dir, start, end).times()


# The archive's own folders beside the boards': no board takes these names.
NOT_BOARDS = ("calibration",)


def boards(archive):
    """Names of the board folders of an archive."""
    return sorted(n for n in os.listdir(archive)
                  if not n.startswith(".") and n not in NOT_BOARDS and os.path.isdir(os.path.join(archive, n)))


def open_archive(archive, start=None, end=None, calibrated=False):
    """Every board of an archive: {board name: open_board(...)}, flagged
    and (when asked) calibrated from the archive's one registry, read once."""
    import fsdaq_calibration

    registry = fsdaq_calibration.Registry.of_archive(archive)
    return {b: open_board(os.path.join(archive, b), start, end, calibrated=calibrated, registry=registry)
            for b in boards(archive)}
