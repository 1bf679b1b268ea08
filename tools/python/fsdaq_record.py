"""The record format of fsdaq data files, owned here and nowhere else: a
record as a numpy structured array, the run's metadata from the sidecar
written beside each data file, and the signal level the daemon tracks."""

import json
import os
import re

import numpy as np

import fsdaq_files

RECORD_BYTES = 16400
PIXEL_SLOTS = 4096

# One record, byte for byte (little-endian, no padding).
RECORD_DTYPE = np.dtype(
    [
        ("usExposureTimeInMS", "<u4"),
        ("lData", "<i4", (PIXEL_SLOTS,)),
        ("fTemperature", "<f4"),
        ("dTimes", "<f8"),
    ]
)
assert RECORD_DTYPE.itemsize == RECORD_BYTES


# A run's files are named by the local time it began, "hh_mm_ss", or
# "hh_mm_ss_N" (N = 2, 3, ...) for a later run of a name already used in its
# day folder (a repeated hour at a fall-back, a clock stepped back, two runs
# in one second). The daemon makes the same forms (tests/cases/run_names.json
# holds both to them).
RUN_NAME_RE = re.compile(r"^([0-9]{2})_([0-9]{2})_([0-9]{2})(?:_([1-9][0-9]{0,8}))?$")


def run_name(stem):
    """(hour, minute, second, sequence) of a run's name without its extension
    ("02_09_57_2" -> (2, 9, 57, 2); the first run of a second is sequence 1),
    or None for a name the daemon does not make."""
    m = RUN_NAME_RE.match(stem)
    if not m:
        return None
    h, mi, s = int(m.group(1)), int(m.group(2)), int(m.group(3))
    n = int(m.group(4)) if m.group(4) else 1
    if h > 23 or mi > 59 or s > 59 or (m.group(4) and n < 2):
        return None
    return h, mi, s, n


def run_order(name):
    """The key that lists a day folder's data files in the order their runs
    began: by time, then sequence ("02_09_57_10" after "02_09_57_2"); files
    of other names after them, by name."""
    stem = name[:-4] if name.endswith(".dat") else name
    parts = run_name(stem)
    return (0, parts, "") if parts else (1, (), name)


def sidecar_path(path):
    """The sidecar of a data file: 'hh_mm_ss.json' beside 'hh_mm_ss.dat'
    ('hh_mm_ss_2.json' beside 'hh_mm_ss_2.dat')."""
    base, ext = os.path.splitext(path)
    return (base if ext == ".dat" else path) + ".json"


def read_wavelength_file(path):
    """Wavelengths from a 'wavelength = { 400.00, 400.50}' file; [] if unreadable."""
    try:
        with fsdaq_files.open_regular(path, "r", encoding="ascii") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError):
        return []
    start, end = text.find("{"), text.rfind("}")
    if not text.startswith("wavelength = ") or start < 0 or end < start:
        return []
    body = text[start + 1 : end].strip()
    return [float(v) for v in body.split(",")] if body else []


def read_sidecar(path):
    """The run's sidecar as the daemon wrote it, or None when there is none
    (or it does not parse as a JSON object)."""
    try:
        with fsdaq_files.open_regular(sidecar_path(path), "r", encoding="utf-8") as f:
            meta = json.load(f)
    except (OSError, ValueError):
        return None
    return meta if isinstance(meta, dict) else None


def read_meta(path, sidecar=None):
    """The run's sidecar as a dict ({} when there is none), with 'wavelengths_nm'
    and 'pixels' filled from the wavelength file for runs without one
    (`sidecar`: the sidecar when already read)."""
    meta = dict(sidecar) if sidecar is not None else read_sidecar(path) or {}
    if not isinstance(meta.get("device"), dict):
        meta["device"] = {}
    device = meta["device"]
    if not device.get("wavelengths_nm"):
        day_dir = os.path.dirname(os.path.abspath(path))
        wavelengths = read_wavelength_file(os.path.join(day_dir, "..", "WavelengthInfo.txt"))
        if wavelengths:
            device["wavelengths_nm"] = wavelengths
            device.setdefault("pixels", len(wavelengths))
    return meta


def read_run(path):
    """Returns (records, meta): the file's whole records as an array of
    RECORD_DTYPE (a torn last record is left out) and the run's metadata.
    meta['torn_bytes'] says how many bytes were left out."""
    path = os.fspath(path)
    if os.path.isdir(path):
        raise IsADirectoryError(
            f"{path} is a folder, not a run's .dat file: read_day({path!r}) reads every run in it")
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no such data file")
    size = os.path.getsize(path)
    whole = size // RECORD_BYTES
    records = np.fromfile(path, dtype=RECORD_DTYPE, count=whole)
    meta = read_meta(path)
    meta["torn_bytes"] = size - whole * RECORD_BYTES
    return records, meta


def read_day(folder):
    """Every run of a day folder ('Data/2026_12_15'), in the order they started:
    a list of (records, meta) as read_run gives them; meta['path'] names the file."""
    folder = os.fspath(folder)
    if not os.path.isdir(folder):
        raise NotADirectoryError(f"{folder} is not a day folder (read_run reads one .dat file)")
    runs = []
    for name in sorted(os.listdir(folder), key=run_order):
        if name.endswith(".dat") and os.path.islink(os.path.join(folder, name)):
            fsdaq_files.left_out(os.path.join(folder, name), "a link: never followed")
        elif name.endswith(".dat") and fsdaq_files.is_regular(os.path.join(folder, name)):
            records, meta = read_run(os.path.join(folder, name))
            meta["path"] = os.path.join(folder, name)
            runs.append((records, meta))
    return runs


def dark_applied(meta):
    """True when the run's sidecar says every record was dark-subtracted. Runs
    without a sidecar, or whose table was missing or partial, say no; sidecars
    from before the "dark" key count a whole 28-row table as applied."""
    if "dark" in meta:
        return (meta.get("dark") or {}).get("state") == "applied"
    table = meta.get("dark_table")
    return isinstance(table, dict) and int(table.get("rows") or 0) >= 28


def pixels(meta):
    """Measured pixels per record (the rest of the 4096 slots are not measured)."""
    return int(meta.get("device", {}).get("pixels") or PIXEL_SLOTS)


def signal_level(records, meta):
    """Signal level of each record: the mean of its brightest pixels/200 values
    (at least one), the figure the daemon tracks its integration time by."""
    n = pixels(meta)
    return level_of(records["lData"][:, :n], n)


def level_of(spectra, n):
    """The signal level of each row of `spectra` (records by pixels) over its
    first `n` pixels: the mean of the brightest n/200 values (1 to 20)."""
    k = max(1, min(20, n // 200))
    return np.partition(spectra[:, :n], n - k, axis=1)[:, n - k :].mean(axis=1)
