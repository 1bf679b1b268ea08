"""The campaign's archive as arrays: every board's records as an xarray
Dataset backed by Dask, read from the record files only when computed.

An archive holds one folder per board, each a copy of that board's Data/
folder as fsdaq-ship sends it: day folders (YYYY_MM_DD) with hh_mm_ss.dat
files and their sidecars, WavelengthInfo.txt, status.json and ship.json.
Only whole records are read: a trailing partial record (a transfer under
way, a board that stopped mid-write) is never part of a dataset.
"""

import datetime as _dt
import json
import os
import re

import numpy as np

import fsdaq

RECORD_BYTES = fsdaq.RECORD_BYTES
DAY_RE = re.compile(r"^\d{4}_\d{2}_\d{2}$")
CHUNK_RECORDS = 4096  # 4096 records of 2048 pixels: 32 MiB a chunk, a day at MinSI 30 s or more


def _ms(value):
    """Milliseconds since the epoch of a date, datetime, numpy datetime64 or
    ISO text (UTC when no zone is given); None stays None."""
    if value is None:
        return None
    if isinstance(value, str):
        value = np.datetime64(value.rstrip("Z"), "ms")
    if isinstance(value, _dt.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        value = np.datetime64(value, "ms")
    elif isinstance(value, _dt.date):
        value = np.datetime64(value, "ms")
    return float(np.datetime64(value, "ms").astype("int64"))


def _day_of(name):
    return _dt.date(int(name[0:4]), int(name[5:7]), int(name[8:10]))


def data_files(board_dir, start=None, end=None):
    """The board's .dat files in time order, leaving out days that cannot
    hold a record between start and end (a day's margin each side: day
    folders are named by the board's date, which may not be UTC's)."""
    start_ms, end_ms = _ms(start), _ms(end)
    files = []
    for day in sorted(os.listdir(board_dir)):
        folder = os.path.join(board_dir, day)
        if not DAY_RE.match(day) or not os.path.isdir(folder):
            continue
        day_ms = _ms(_day_of(day))
        if start_ms is not None and day_ms + 2 * 86400e3 <= start_ms:
            continue
        if end_ms is not None and day_ms - 86400e3 >= end_ms:
            continue
        files += [os.path.join(folder, n) for n in sorted(os.listdir(folder))
                  if n.endswith(".dat") and not n.startswith(".")]
    return files


def whole_records(path):
    return os.path.getsize(path) // RECORD_BYTES


def _field(path, name, first, stop, pixels=None):
    """One field of records [first, stop) of a file, read from a memory map
    (the only place a record's bytes are read)."""
    mm = np.memmap(path, dtype=fsdaq.RECORD_DTYPE, mode="r", shape=(whole_records(path),))
    part = mm[name][first:stop]
    if pixels is not None:
        part = part[:, :pixels]
    return np.array(part)


class _Run:
    """One data file's records between start and end: where they are, and
    their times (the only field read when a dataset is opened)."""

    def __init__(self, path, start_ms, end_ms):
        self.path = path
        self.meta = fsdaq.read_meta(path)
        n = whole_records(path)
        times = _field(path, "dTimes", 0, n) if n else np.zeros(0)
        self.first = int(np.searchsorted(times, start_ms, "left")) if start_ms is not None else 0
        self.stop = int(np.searchsorted(times, end_ms, "left")) if end_ms is not None else n
        self.stop = max(self.stop, self.first)
        self.times = times[self.first : self.stop]

    def __len__(self):
        return self.stop - self.first

    def lazy(self, name, pixels=None, chunk=CHUNK_RECORDS):
        """The field as a Dask array: one task per chunk, each reading its
        own records where it runs (a worker of a cluster opens the file
        itself; nothing but the path crosses the network)."""
        import dask
        import dask.array as da

        dtype = fsdaq.RECORD_DTYPE.fields[name][0].base
        shape_tail = (pixels,) if pixels is not None else ()
        blocks = []
        for a in range(self.first, self.stop, chunk):
            b = min(a + chunk, self.stop)
            task = dask.delayed(_field, pure=True)(self.path, name, a, b, pixels)
            blocks.append(da.from_delayed(task, shape=(b - a,) + shape_tail, dtype=dtype))
        return blocks


def _level(block, pixels):
    k = max(1, min(20, pixels // 200))
    return np.partition(block, pixels - k, axis=1)[:, pixels - k :].mean(axis=1)


def _board_attrs(board_dir, runs):
    meta = runs[-1].meta if runs else {}
    device = meta.get("device", {})
    software = meta.get("software", {})
    table = meta.get("dark_table") if isinstance(meta.get("dark_table"), dict) else {}
    attrs = {
        "board": os.path.basename(os.path.normpath(board_dir)),
        "model": device.get("model", ""),
        "serial_number": device.get("serial_number", ""),
        "part_number": device.get("part_number", ""),
        "software": f"{software.get('name', 'fsdaq')} {software.get('version', '')}".strip(),
        "settings": json.dumps(meta.get("settings", {}), sort_keys=True),
        "dark_table_sha256": table.get("sha256", ""),
        "dark_applied_runs": sum(1 for r in runs if fsdaq.dark_applied(r.meta)),
        "runs": len(runs),
    }
    serials = sorted({r.meta.get("device", {}).get("serial_number", "") for r in runs} - {""})
    if len(serials) > 1:
        attrs["serial_numbers"] = ", ".join(serials)
    return attrs


def _wavelengths(board_dir, runs, pixels):
    for r in reversed(runs):
        w = r.meta.get("device", {}).get("wavelengths_nm") or []
        if len(w) >= pixels:
            return np.asarray(w[:pixels], dtype="f8")
    w = fsdaq.read_wavelength_file(os.path.join(board_dir, "WavelengthInfo.txt"))
    if len(w) >= pixels:
        return np.asarray(w[:pixels], dtype="f8")
    return np.full(pixels, np.nan)


def open_board(board_dir, start=None, end=None, chunk_records=CHUNK_RECORDS):
    """One board's records from start (inclusive) to end (exclusive) as an
    xarray.Dataset: spectrum(time, pixel) in counts, wavelength(pixel) in nm,
    integration_time(time) in ms, temperature(time) in degC (missing where
    the device gave none), level(time) in counts, with the sidecars' facts
    as attributes. Only the records' times are read here."""
    import dask.array as da
    import xarray as xr

    board_dir = os.fspath(board_dir)
    if not os.path.isdir(board_dir):
        raise NotADirectoryError(f"{board_dir}: no such board folder")
    start_ms, end_ms = _ms(start), _ms(end)
    runs = [r for r in (_Run(p, start_ms, end_ms) for p in data_files(board_dir, start, end)) if len(r)]
    pixels = max([fsdaq.pixels(r.meta) for r in runs] or [0])
    if runs and any("pixels" not in r.meta.get("device", {}) for r in runs):
        pixels = max(pixels, len(_wavelengths(board_dir, runs, 0)))

    def joined(name, px=None):
        blocks = [b for r in runs for b in r.lazy(name, px, chunk_records)]
        if blocks:
            return da.concatenate(blocks, axis=0)
        shape = (0, px) if px is not None else (0,)
        return da.zeros(shape, dtype=fsdaq.RECORD_DTYPE.fields[name][0].base)

    times = np.concatenate([r.times for r in runs]) if runs else np.zeros(0)
    spectrum = joined("lData", pixels)
    temperature = joined("fTemperature")
    level = spectrum.map_blocks(_level, pixels, drop_axis=1, dtype="f8") if pixels else da.zeros(0)
    ds = xr.Dataset(
        {
            "spectrum": (("time", "pixel"), spectrum,
                         {"units": "counts", "long_name": "spectrum, dark-subtracted where a dark table was applied"}),
            "integration_time": ("time", joined("usExposureTimeInMS"),
                                 {"units": "ms", "long_name": "integration time"}),
            "temperature": ("time", da.where(temperature >= 1000.0, np.float32(np.nan), temperature),
                            {"units": "degC", "long_name": "detector temperature"}),
            "level": ("time", level,
                      {"units": "counts", "long_name": "signal level: mean of the brightest pixels/200 values"}),
        },
        coords={
            "time": ("time", times.astype("int64").astype("datetime64[ms]").astype("datetime64[ns]")),
            "pixel": ("pixel", np.arange(pixels, dtype="i4")),
            "wavelength": ("pixel", _wavelengths(board_dir, runs, pixels),
                           {"units": "nm", "standard_name": "radiation_wavelength", "long_name": "wavelength"}),
        },
        attrs=_board_attrs(board_dir, runs),
    )
    return ds


def boards(archive):
    """Names of the board folders of an archive."""
    return sorted(n for n in os.listdir(archive)
                  if not n.startswith(".") and os.path.isdir(os.path.join(archive, n)))


def open_archive(archive, start=None, end=None):
    """Every board of an archive: {board name: open_board(...)}."""
    return {b: open_board(os.path.join(archive, b), start, end) for b in boards(archive)}
