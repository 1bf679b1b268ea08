"""The campaign's archive as arrays: every board's records as an xarray
Dataset backed by Dask, read from the record files only when computed.

An archive holds one folder per board, each a copy of that board's Data/
folder as fsdaq-ship sends it: day folders (YYYY_MM_DD) with hh_mm_ss.dat
files and their sidecars, WavelengthInfo.txt, status.json and ship.json.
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
"""

import datetime as _dt
import json
import os
import re
import warnings

import numpy as np

import fsdaq

RECORD_BYTES = fsdaq.RECORD_BYTES
DAY_RE = re.compile(r"^\d{4}_\d{2}_\d{2}$")
CHUNK_RECORDS = 4096  # 4096 records of 2048 pixels: 32 MiB a chunk, a day at MinSI 30 s or more
NO_SERIAL = "unknown"  # the label of a device no sidecar names


class DeviceChangeWarning(UserWarning):
    """A selection holds the records of more than one device (a spectrometer
    swapped or recalibrated): each keeps its own wavelengths."""


def _callers_level():
    """The stack level of the first caller outside this reader, so that a
    warning names the user's line, not ours."""
    import sys

    ours = {os.path.abspath(__file__), os.path.abspath(fsdaq.__file__)}
    frame, level = sys._getframe(1), 1
    while frame is not None and os.path.abspath(frame.f_code.co_filename) in ours:
        frame, level = frame.f_back, level + 1
    return level


def to_ms(value):
    """Milliseconds since the epoch of a date, datetime, numpy datetime64 or
    ISO 8601 text ("2026-12-01", "2026-12-01T06:00", "2026-12-01T06:00Z",
    "2026-12-01T16:00+10:00"; UTC when no zone is given); None stays None.
    Anything else is a ValueError that says what is accepted."""
    if value is None:
        return None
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
        value = np.datetime64(value, "ms")
    elif isinstance(value, _dt.date):
        value = np.datetime64(value, "ms")
    if not isinstance(value, np.datetime64) or np.isnat(value):
        raise ValueError(f"{given!r} is not a date or time")
    return float(value.astype("datetime64[ms]").astype("int64"))


def data_files(board_dir):
    """Every .dat file of a board in the order its runs started: day folders
    by name, then files by name (hh_mm_ss)."""
    files = []
    for day in sorted(os.listdir(board_dir)):
        folder = os.path.join(board_dir, day)
        if not DAY_RE.match(day) or not os.path.isdir(folder):
            continue
        files += [os.path.join(folder, n) for n in sorted(os.listdir(folder))
                  if n.endswith(".dat") and not n.startswith(".")]
    return files


def whole_records(path):
    return os.path.getsize(path) // RECORD_BYTES


def _field(path, name, first, stop, pixels=None, width=None):
    """One field of records [first, stop) of a file, read from a memory map
    (the only place a record's bytes are read); spectra are cut to the
    device's pixels, then padded with zeros to `width`."""
    mm = np.memmap(path, dtype=fsdaq.RECORD_DTYPE, mode="r", shape=(whole_records(path),))
    part = mm[name][first:stop]
    if pixels is None:
        return np.array(part)
    out = np.zeros((stop - first, width if width is not None else pixels), dtype=part.dtype)
    out[:, :pixels] = part[:, :pixels]
    return out


def _device_key(meta):
    """What makes a device: serial number, model, pixels and the calibration."""
    device = meta.get("device") or {}
    pixels = fsdaq.pixels(meta)
    wavelengths = device.get("wavelengths_nm") or []
    return (str(device.get("serial_number") or ""), str(device.get("model") or ""), pixels,
            tuple(wavelengths[:pixels]))


class _Run:
    """One data file: its device, its sidecar's clock steps, and (read on
    demand, 8 bytes a record) the times its records carry."""

    def __init__(self, path):
        self.path = path
        sidecar = fsdaq.read_sidecar(path)
        self.meta = fsdaq.read_meta(path, sidecar)
        self.n = whole_records(path)
        self.pixels = fsdaq.pixels(self.meta)
        self.device = _device_key(self.meta)
        self.dark_applied = fsdaq.dark_applied(self.meta)
        # Steps are trusted to split the file into stretches of rising times
        # only from a sidecar that records the clock (steps are written at once).
        clock = sidecar.get("clock") if sidecar else None
        self.steps = None
        if isinstance(clock, dict):
            steps = clock.get("steps") or []
            self.steps = sorted({int(s["before_record"]) for s in steps
                                 if isinstance(s, dict) and isinstance(s.get("before_record"), (int, float))})
        self._times = None

    def wavelengths(self, width):
        w = np.full(width, np.nan)
        given = np.array([np.nan if v is None else v for v in
                          (self.meta.get("device") or {}).get("wavelengths_nm") or []], dtype="f8")
        k = min(len(given), self.pixels, width)
        w[:k] = given[:k]
        return w

    def first_ms(self):
        """The time of the run's first record (inf for an empty file)."""
        if not self.n:
            return np.inf
        return float(self.times()[0]) if self._times is not None else float(_field(self.path, "dTimes", 0, 1)[0])

    def times(self):
        if self._times is None:
            self._times = _field(self.path, "dTimes", 0, self.n) if self.n else np.zeros(0)
        return self._times

    def _stretches(self):
        """(lowest, highest) time of each stretch between recorded clock steps,
        from its first two and last two records; None when that cannot be
        trusted (no sidecar, or a stretch whose times do not rise). The step
        is noted with the count of records written, so the record in flight
        may carry either clock: each stretch may begin or end with one
        record of the other, and only the records between are taken to rise."""
        if self.steps is None:
            return None
        edges = [0] + [k for k in self.steps if 0 < k < self.n] + [self.n]
        # first, second, second last, last of each stretch (the same record
        # more than once in a short one)
        ends = np.array([[a, min(a + 1, b - 1), max(b - 2, a), b - 1] for a, b in zip(edges[:-1], edges[1:])],
                        dtype=np.int64)
        mm = np.memmap(self.path, dtype=fsdaq.RECORD_DTYPE, mode="r", shape=(self.n,))
        t = np.asarray(mm["dTimes"][ends.ravel()], dtype="f8").reshape(ends.shape)
        if not np.all(np.isfinite(t)) or np.any(t[:, 1] > t[:, 2]):
            return None
        return list(zip(t.min(axis=1), t.max(axis=1)))

    def select(self, start_ms, end_ms):
        """Indices, in file order, of the records stamped in [start, end)."""
        if self.n == 0:
            return np.zeros(0, dtype=np.int64)
        if start_ms is not None or end_ms is not None:
            lo = -np.inf if start_ms is None else start_ms
            hi = np.inf if end_ms is None else end_ms
            stretches = self._times is None and self._stretches()
            if stretches and not any(a < hi and b >= lo for a, b in stretches):
                return np.zeros(0, dtype=np.int64)  # no stretch reaches the selection: times left unread
        t = self.times()
        keep = np.ones(self.n, dtype=bool)
        if start_ms is not None:
            keep &= t >= start_ms
        if end_ms is not None:
            keep &= t < end_ms
        return np.flatnonzero(keep)


def _ranges(index, chunk):
    """Consecutive records of a sorted index as [first, stop) ranges of at most `chunk`."""
    if len(index) == 0:
        return []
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
    for r in sorted(runs, key=lambda run: run.first_ms()):
        if r.device in labels:
            continue
        base = r.device[0] or NO_SERIAL
        used[base] = used.get(base, 0) + 1
        labels[r.device] = base if used[base] == 1 else f"{base} #{used[base]}"
    return labels


def _level(block, pixels):
    k = max(1, min(20, pixels // 200))
    return np.partition(block[:, :pixels], pixels - k, axis=1)[:, pixels - k :].mean(axis=1)


def _utc_text(ms):
    return np.datetime64(int(ms), "ms").astype("datetime64[m]").astype(str).replace("T", " ") + "Z"


def _spectrum_long_name(dark_runs, runs):
    if runs and dark_runs == runs:
        return "spectrum, dark-subtracted"
    if dark_runs == 0:
        return "spectrum, not dark-subtracted (no whole dark table)"
    return "spectrum, dark-subtracted where dark_subtracted is true"


def open_board(board_dir, start=None, end=None, chunk_records=CHUNK_RECORDS):
    """One board's records stamped from start (inclusive) to end (exclusive)
    as an xarray.Dataset, in file order with their times as stored:

      spectrum(time, pixel)           counts
      integration_time(time)          ms
      temperature(time)               degree_Celsius (NaN where the device gave none)
      level(time)                     counts: mean of the brightest pixels/200
      dark_subtracted(time)           whether the record's run applied a whole dark table
      record_device(time)             the label of the device that made the record
      wavelength(device, pixel)       nm: each device's own calibration
      serial_number, model, pixels (device)

    A device is a serial number with a wavelength calibration; the record's
    wavelengths are ds.wavelength.sel(device=ds.record_device). `pixel` runs
    to the largest device's pixels: a smaller device's spectra are 0 past its
    own, where its wavelength is NaN. by_device(ds) gives one dataset per
    device with a plain wavelength(pixel). A selection over a spectrometer
    swap says so in one warning line (DeviceChangeWarning).

    Only the records' times are read here (and only from files that may hold
    records of the selection); spectra are read when computed."""
    import dask
    import dask.array as da
    import xarray as xr

    board_dir = os.fspath(board_dir)
    if not os.path.isdir(board_dir):
        raise NotADirectoryError(f"{board_dir}: no such board folder")
    start_ms, end_ms = to_ms(start), to_ms(end)
    runs = [_Run(p) for p in data_files(board_dir)]
    labels = _labels(runs)
    picked = [(r, i) for r, i in ((r, r.select(start_ms, end_ms)) for r in runs) if len(i)]
    devices = list(dict.fromkeys(r.device for r, _ in picked))
    width = max([d[2] for d in devices] or [0])

    spectra, levels, fields = [], [], {"usExposureTimeInMS": [], "fTemperature": []}
    for r, index in picked:
        for a, b in _ranges(index, chunk_records):
            task = dask.delayed(_field, pure=True)(r.path, "lData", a, b, r.pixels, width)
            block = da.from_delayed(task, shape=(b - a, width), dtype="<i4")
            spectra.append(block)
            levels.append(block.map_blocks(_level, r.pixels, drop_axis=1, dtype="f8"))
            for name, out in fields.items():
                dtype = fsdaq.RECORD_DTYPE.fields[name][0]
                task = dask.delayed(_field, pure=True)(r.path, name, a, b)
                out.append(da.from_delayed(task, shape=(b - a,), dtype=dtype))

    def joined(blocks, shape_tail, dtype):
        return da.concatenate(blocks, axis=0) if blocks else da.zeros((0,) + shape_tail, dtype=dtype)

    times = np.concatenate([r.times()[i] for r, i in picked]) if picked else np.zeros(0)
    record_device = np.repeat(np.array([labels[r.device] for r, _ in picked] or [""], dtype=str),
                              [len(i) for _, i in picked] or [0])
    dark = np.concatenate([np.full(len(i), r.dark_applied) for r, i in picked]) if picked else np.zeros(0, bool)
    temperature = joined(fields["fTemperature"], (), "<f4")
    dark_runs = sum(1 for r, _ in picked if r.dark_applied)
    first_of = {}
    for r, _ in picked:
        first_of.setdefault(r.device, r)
    ds = xr.Dataset(
        {
            "spectrum": (("time", "pixel"), joined(spectra, (width,), "<i4"),
                         {"units": "count", "long_name": _spectrum_long_name(dark_runs, len(picked))}),
            "integration_time": ("time", joined(fields["usExposureTimeInMS"], (), "<u4"),
                                 {"units": "ms", "long_name": "integration time"}),
            "temperature": ("time", da.where(temperature >= 1000.0, np.float32(np.nan), temperature),
                            {"units": "degree_Celsius", "long_name": "detector temperature"}),
            "level": ("time", joined(levels, (), "f8"),
                      {"units": "count", "long_name": "signal level: mean of the brightest pixels/200 values"}),
            "dark_subtracted": ("time", dark.astype(bool),
                                {"long_name": "the record's run applied a whole dark table"}),
        },
        coords={
            "time": ("time", times.astype("int64").astype("datetime64[ms]").astype("datetime64[ns]"),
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
        },
        attrs=_board_attrs(board_dir, [r for r, _ in picked], dark_runs),
    )
    if len(devices) > 1:
        spans = []
        for d in devices:
            t = times[record_device == labels[d]]
            spans.append(f"{labels[d]}: {len(t)} records {_utc_text(t.min())} to {_utc_text(t.max())}")
        warnings.warn(f"{ds.attrs['board']}: {len(devices)} devices in this selection, each with its own "
                      f"wavelengths ({'; '.join(spans)}): a record's axis is wavelength.sel(device=record_device), "
                      f"and fsdaq.by_device(ds) gives one dataset per device", DeviceChangeWarning, stacklevel=_callers_level())
    return ds


def _board_attrs(board_dir, runs, dark_runs):
    meta = runs[-1].meta if runs else {}
    software = meta.get("software", {}) if isinstance(meta.get("software"), dict) else {}
    table = meta.get("dark_table") if isinstance(meta.get("dark_table"), dict) else {}
    return {
        "board": os.path.basename(os.path.normpath(board_dir)),
        "software": f"{software.get('name', 'fsdaq')} {software.get('version', '')}".strip(),
        "settings": json.dumps(meta.get("settings", {}), sort_keys=True),
        "dark_table_sha256": table.get("sha256", ""),
        "dark_applied_runs": dark_runs,
        "runs": len(runs),
    }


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
    [start, end), in file order: only the 8-byte time field is read."""
    start_ms, end_ms = to_ms(start), to_ms(end)
    out = []
    for path in data_files(os.fspath(board_dir)):
        r = _Run(path)
        index = r.select(start_ms, end_ms)
        if len(index):
            out.append(r.times()[index])
    return np.concatenate(out) if out else np.zeros(0)


def boards(archive):
    """Names of the board folders of an archive."""
    return sorted(n for n in os.listdir(archive)
                  if not n.startswith(".") and os.path.isdir(os.path.join(archive, n)))


def open_archive(archive, start=None, end=None):
    """Every board of an archive: {board name: open_board(...)}."""
    return {b: open_board(os.path.join(archive, b), start, end) for b in boards(archive)}
