"""Radiometric calibration files and the archive's registry of them: what
turns a device's dark-subtracted counts per ms into radiance or irradiance.

A calibration file is JSON, one serial number each (docs/calibration.md):

  format             "fsdaq-calibration-1"
  serial_number      the spectrometer's, as its runs' sidecars name it
  quantity           "radiance" or "irradiance"
  units              of the quantity (UDUNITS-2), e.g. "W m-2 sr-1 nm-1"
  valid_from_utc, valid_to_utc   the window of record times it may calibrate [from, to)
  calibrated_utc     when the lab measured it (the time interpolation runs over)
                     (times: ISO 8601 text, a date or a date-time with its zone)
  pixels             the device's measured pixels
  wavelengths_nm     the device's wavelength of each pixel, as the lab saw them
  coefficients       per pixel: units per (count/ms)
  uncertainty        per pixel, standard uncertainty (k=1) of the coefficient, same units
  provenance         lab, date, reference (free text each)

The registry is the archive's folder "calibration/" (not a board: the
reader leaves that name out). A record is calibrated only by files of its
own serial number whose window holds its time and whose pixels and
wavelengths are its device's; between the latest such file measured before
the record and the earliest measured after it, coefficients and their
uncertainty are linear in time between the two files' `calibrated_utc`.
Anything else is no calibration: NaN, flagged, never another serial's file.
"""

import csv
import hashlib
import json
import math
import os
import re
import warnings

import numpy as np

import fsdaq_files
import fsdaq_units

FORMAT = "fsdaq-calibration-1"
FOLDER = "calibration"  # ARCHIVE/calibration/
QUANTITIES = ("radiance", "irradiance")
# Wavelengths of a file and of a device agree to this (nm): sidecars hold
# single-precision values, labs print a few decimals.
WAVELENGTH_TOLERANCE_NM = 0.01
# A file of 4096 pixels is under 1 MB of JSON: a larger one is no calibration
# file, and is refused whole (at add and at every read) rather than hashed
# in part.
MAX_BYTES = 16 << 20
# What each quantity's units must convert to (UDUNITS-2): a spectral radiance
# or irradiance in energy units.
REFERENCE_UNITS = {"radiance": "W m-2 sr-1 nm-1", "irradiance": "W m-2 nm-1"}
# A time: a UTC day, or a date-time with its zone. A number is refused (which
# epoch, which unit?), and so is a date-time without a zone (whose clock?).
_TIME_RE = re.compile(r"^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d{1,9})?)?(Z|[+-]\d{2}:\d{2}))?$")
REQUIRED = ("format", "serial_number", "quantity", "units", "valid_from_utc", "valid_to_utc", "calibrated_utc",
            "pixels", "wavelengths_nm", "coefficients", "uncertainty", "provenance")


class CalibrationError(ValueError):
    """A calibration file that is not one, or does not fit a device."""


def _ms(text, key, name):
    import fsdaq_archive

    if not isinstance(text, str) or not _TIME_RE.match(text.strip()):
        raise CalibrationError(f"{name}: {key} {text!r} is not a time: give ISO 8601 text, a UTC day "
                               f"(2026-01-01) or a date-time with its zone (2026-01-01T06:00:00Z, ...+10:00)")
    try:
        return fsdaq_archive.to_ms(text.strip())
    except (TypeError, ValueError):
        raise CalibrationError(f"{name}: {key} {text!r} is not a time") from None


def _numbers(values, key, name, pixels):
    if not isinstance(values, list) or len(values) != pixels:
        raise CalibrationError(f"{name}: {key} holds {len(values) if isinstance(values, list) else 'no list of'} "
                               f"values for {pixels} pixels")
    bad = next((k for k, v in enumerate(values) if isinstance(v, bool) or not isinstance(v, (int, float))), None)
    if bad is not None:
        raise CalibrationError(f"{name}: {key} holds a value that is no number (pixel {bad}: {values[bad]!r})")
    out = np.array(values, dtype="f8")
    if not np.all(np.isfinite(out)):
        raise CalibrationError(f"{name}: {key} holds a value that is not finite")
    return out


def _positive(values, key, name, what):
    bad = np.flatnonzero(~(values > 0))
    if len(bad):
        raise CalibrationError(f"{name}: {key} at pixel {int(bad[0])} is {values[bad[0]]:g}: {what}")


class Calibration:
    """One calibration file, checked: every key, every pixel's values."""

    def __init__(self, blob, name):
        self.name = name
        self.sha256 = hashlib.sha256(blob).hexdigest()
        try:
            doc = json.loads(blob.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise CalibrationError(f"{name}: not a JSON calibration file ({e})") from None
        if not isinstance(doc, dict):
            raise CalibrationError(f"{name}: not a JSON object")
        missing = [k for k in REQUIRED if k not in doc]
        if missing:
            raise CalibrationError(f"{name}: no {', '.join(missing)}")
        if doc["format"] != FORMAT:
            raise CalibrationError(f"{name}: format {doc['format']!r}, not {FORMAT!r}")
        if doc["quantity"] not in QUANTITIES:
            raise CalibrationError(f"{name}: quantity {doc['quantity']!r} is neither radiance nor irradiance")
        if not isinstance(doc["serial_number"], str) or not doc["serial_number"]:
            raise CalibrationError(f"{name}: no serial number")
        if not isinstance(doc["units"], str) or not doc["units"].strip():
            raise CalibrationError(f"{name}: no units")
        if not fsdaq_units.parses(doc["units"]):
            raise CalibrationError(f"{name}: units {doc['units']!r} are no units UDUNITS-2 reads")
        if fsdaq_units.factor(doc["units"], REFERENCE_UNITS[doc["quantity"]]) is None:
            raise CalibrationError(f"{name}: units {doc['units']!r} are not a spectral {doc['quantity']} "
                                   f"(they do not convert to {REFERENCE_UNITS[doc['quantity']]})")
        pixels = doc["pixels"]
        if not isinstance(pixels, int) or isinstance(pixels, bool) or not 0 < pixels <= 4096:
            raise CalibrationError(f"{name}: pixels {pixels!r} is not a pixel count (1 to 4096)")
        prov = doc["provenance"]
        if not isinstance(prov, dict) or not all(isinstance(prov.get(k), str) and prov[k] for k in
                                                 ("lab", "date", "reference")):
            raise CalibrationError(f"{name}: provenance needs lab, date and reference")
        self.doc = doc
        self.serial, self.quantity, self.units = doc["serial_number"], doc["quantity"], doc["units"]
        self.pixels = pixels
        self.valid_from = _ms(doc["valid_from_utc"], "valid_from_utc", name)
        self.valid_to = _ms(doc["valid_to_utc"], "valid_to_utc", name)
        self.calibrated = _ms(doc["calibrated_utc"], "calibrated_utc", name)
        if not self.valid_from < self.valid_to:
            raise CalibrationError(f"{name}: valid_from_utc is not before valid_to_utc")
        self.wavelengths = _numbers(doc["wavelengths_nm"], "wavelengths_nm", name, pixels)
        self.coefficients = _numbers(doc["coefficients"], "coefficients", name, pixels)
        self.uncertainty = _numbers(doc["uncertainty"], "uncertainty", name, pixels)
        _positive(self.wavelengths, "wavelengths_nm", name, "a wavelength is positive")
        why = monotonic_problem(self.wavelengths)
        if why:
            raise CalibrationError(f"{name}: wavelengths_nm {why}")
        # A coefficient turns counts into light: zero or less would publish
        # a spectrum of nothing, or a negative one, as calibrated.
        _positive(self.coefficients, "coefficients", name, "a coefficient is positive")
        # No lab measures a coefficient exactly: a zero uncertainty is a
        # value left out, which the export would publish as exact.
        _positive(self.uncertainty, "uncertainty", name, "an uncertainty is positive (zero claims an exact "
                                                          "coefficient: give the lab's)")
        self.provenance = prov

    @property
    def ident(self):
        return f"{self.name} sha256:{self.sha256}"

    def fits(self, device):
        """Why this file does not fit a device (serial, model, pixels,
        wavelengths), or None when it does."""
        serial, _, pixels, wavelengths = device
        if serial != self.serial:
            return f"it is for {self.serial}, the device is {serial or 'unknown'}"
        if pixels != self.pixels:
            return f"it has {self.pixels} pixels, {serial} has {pixels}"
        given = np.array([np.nan if v is None else v for v in wavelengths[:pixels]], dtype="f8")
        if len(given) != pixels or not np.all(np.isfinite(given)):
            return f"{serial}'s sidecar gives no wavelength for every pixel"
        worst = float(np.max(np.abs(given - self.wavelengths)))
        if worst > WAVELENGTH_TOLERANCE_NM:
            k = int(np.argmax(np.abs(given - self.wavelengths)))
            return (f"its wavelengths are not {serial}'s (pixel {k}: {self.wavelengths[k]:.3f} nm, the device's "
                    f"{given[k]:.3f} nm)")
        return None


def monotonic_problem(wavelengths):
    """Why a pixel-ordered axis is not one (a repeat, a turn), or None:
    a device's axis runs one way, up or (some gratings) down."""
    d = np.diff(np.asarray(wavelengths, "f8"))
    if not len(d) or np.all(d > 0) or np.all(d < 0):
        return None
    k = int(np.flatnonzero(d == 0)[0]) if np.any(d == 0) else int(np.flatnonzero(np.sign(d) != np.sign(d[0]))[0])
    w = np.asarray(wavelengths, "f8")
    what = "repeats" if d[k] == 0 else "turns back"
    return f"{what} at pixel {k + 1} ({w[k]:g} nm, then {w[k + 1]:g} nm): not in pixel order"


def read_bounded(fd, name):
    """A whole calibration file from an open descriptor, refused over MAX_BYTES."""
    with os.fdopen(fd, "rb") as f:
        if os.fstat(f.fileno()).st_size > MAX_BYTES:
            raise CalibrationError(f"{name}: over {MAX_BYTES >> 20} MiB: no calibration file")
        blob = f.read(MAX_BYTES + 1)
    if len(blob) > MAX_BYTES:
        raise CalibrationError(f"{name}: over {MAX_BYTES >> 20} MiB: no calibration file")
    return blob


def load(path):
    """A calibration file given by a user (fsdaq-fleet calibration add): a
    regular file reached through no link, read once (the bytes checked are
    the bytes copied), whole."""
    try:
        fd = fsdaq_files.open_fd(path)
    except fsdaq_files.LeftOut as e:
        raise CalibrationError(f"{path}: {e.strerror}") from None
    blob = read_bounded(fd, os.path.basename(path))
    cal = Calibration(blob, os.path.basename(path))
    cal.blob = blob
    return cal


class Registry:
    """The calibration files of an archive (its "calibration/" folder).
    A file that is not a calibration file is left out, and said."""

    def __init__(self, folder):
        self.folder = folder
        self.files, self.refused, self._fits, self._said = [], [], {}, False
        try:
            # Names starting with "." are writers' temporaries (fsdaq_files.write_whole).
            names = sorted(n for n in fsdaq_files.listdir(folder) if not n.startswith("."))
        except OSError:
            names = []
        for n in names:
            path = os.path.join(folder, n)
            if not n.endswith(".json"):
                st = fsdaq_files.lstat(path)
                kind = "a file" if st is not None and fsdaq_files.is_regular(path) else "an entry"
                self.refused.append(f"{n}: {kind} not named *.json (the folder holds calibration files only)")
                continue
            try:
                # A regular file through no link, opened without waiting (a
                # pipe never blocks the read) and refused for anything else.
                blob = read_bounded(fsdaq_files.open_fd(path), n)
                self.files.append(Calibration(blob, n))
            except fsdaq_files.LeftOut as e:
                why = str(e.strerror)
                self.refused.append(f"{n}: {why[len(path) + 2:] if why.startswith(path + ': ') else why}")
            except OSError as e:
                self.refused.append(f"{n}: {e.strerror}")
            except CalibrationError as e:
                self.refused.append(str(e))

    def warn(self, stacklevel=3):
        """One warning line naming what was left out (once for this registry)."""
        if self.refused and not self._said:
            self._said = True
            warnings.warn(f"{self.folder}: {len(self.refused)} files left out: {'; '.join(self.refused)}",
                          RuntimeWarning, stacklevel=stacklevel)

    def _fitting(self, device, quantity):
        """[(index, file)] of the files that may calibrate a device: a board
        has a few devices and thousands of runs, so each is checked once."""
        key = (device, quantity)
        if key not in self._fits:
            self._fits[key] = [(k, c) for k, c in enumerate(self.files)
                               if c.quantity == quantity and c.fits(device) is None]
        return self._fits[key]

    @classmethod
    def of_archive(cls, archive):
        return cls(os.path.join(archive, FOLDER))

    def quantities(self, serials):
        return sorted({c.quantity for c in self.files if c.serial in serials})

    def lookup(self, device, times_ms, quantity):
        """For records of one device at `times_ms`: (pre, post, weight) per
        record, indices into `self.files` (-1: none) and the later file's
        weight; a record with pre == -1 has no calibration."""
        t = np.asarray(times_ms, dtype="f8")
        n = len(t)
        pre, post, weight = np.full(n, -1, "i4"), np.full(n, -1, "i4"), np.zeros(n, "f8")
        mine = self._fitting(device, quantity)
        if not mine or not n:
            return pre, post, weight
        with np.errstate(invalid="ignore"):
            valid = np.stack([(t >= c.valid_from) & (t < c.valid_to) for _, c in mine])  # files x records
        dates = np.array([c.calibrated for _, c in mine])
        before = valid & (dates[:, None] <= t[None, :])
        after = valid & (dates[:, None] > t[None, :])
        # The latest file measured at or before the record, the earliest after
        # it; of files measured at the same time, the last by name (a file
        # sent again under a new name replaces the old).
        last = len(mine) - 1
        b = last - np.argmax(np.where(before, dates[:, None], -np.inf)[::-1], axis=0)
        a = last - np.argmin(np.where(after, dates[:, None], np.inf)[::-1], axis=0)
        has_b, has_a = before.any(axis=0), after.any(axis=0)
        index = np.array([k for k, _ in mine], dtype="i4")
        both = has_b & has_a
        only_b, only_a = has_b & ~has_a, has_a & ~has_b
        pre[only_b] = index[b[only_b]]
        pre[only_a] = index[a[only_a]]
        pre[both], post[both] = index[b[both]], index[a[both]]
        tb, ta = dates[b[both]], dates[a[both]]
        weight[both] = (t[both] - tb) / (ta - tb)
        return pre, post, weight

    def table(self, width, units=None):
        """Coefficients and uncertainties of every file, (files + 1, width),
        NaN past each file's pixels, in `units` where given (a file in other
        units of the same quantity converted, one in units that do not
        convert all NaN); the last row is all NaN, the row index -1 picks
        for a record with no calibration."""
        coef = np.full((len(self.files) + 1, width), np.nan)
        unc = np.full((len(self.files) + 1, width), np.nan)
        for k, c in enumerate(self.files):
            m = min(width, c.pixels)
            scale = 1.0 if units is None else fsdaq_units.factor(c.units, units)
            if scale is None:
                continue
            coef[k, :m], unc[k, :m] = c.coefficients[:m] * scale, c.uncertainty[:m] * scale
        return coef, unc


def apply(counts_per_ms, pre, post, weight, coef, unc):
    """Calibrated values and their uncertainty for a block of records
    (records by pixels): the coefficients of `pre`, or of `pre` and `post`
    weighted linearly in time; NaN where a record has none."""
    w = np.asarray(weight, "f8").reshape(-1, 1)
    pre, post = np.asarray(pre).reshape(-1), np.asarray(post).reshape(-1)
    c = coef[pre] * (1 - w) + np.where(post[:, None] >= 0, coef[post], 0.0) * w
    u = unc[pre] * (1 - w) + np.where(post[:, None] >= 0, unc[post], 0.0) * w
    x = np.asarray(counts_per_ms, "f8")
    return np.stack([(x * c).astype("f4"), (np.abs(x) * u).astype("f4")])


# --- A plain CSV to a calibration file ------------------------------------------


CSV_COLUMNS = ("wavelength_nm", "coefficient", "uncertainty")


def _csv_rows(path):
    """(line number, cells) of a CSV's lines that hold something: a UTF-8
    byte order mark (a spreadsheet's "CSV UTF-8") dropped, lines starting
    with '#' and empty cells at a line's end (a spreadsheet's) left out."""
    try:
        f = fsdaq_files.open_regular(path, "r", encoding="utf-8-sig")
    except fsdaq_files.LeftOut as e:
        raise CalibrationError(f"{path}: {e.strerror}") from None
    with f:
        try:
            for k, row in enumerate(csv.reader(f), 1):
                cells = [c.strip() for c in row]
                while cells and not cells[-1]:
                    cells.pop()
                if not cells or cells[0].startswith("#"):
                    continue
                yield k, cells
        except UnicodeDecodeError:
            raise CalibrationError(f"{path}: not UTF-8 text") from None


def from_csv(path, serial, quantity, units, valid_from, valid_to, calibrated, lab, date, reference):
    """A calibration file's document from a CSV of exactly three columns,
    wavelength (nm), coefficient and uncertainty (k=1), one line a pixel in
    pixel order; lines starting with '#' are skipped, and so is one line of
    names before the first pixel. A line of another column count, a value
    that is no number, an axis that repeats or turns is refused with its
    line: a CSV is never read otherwise than it says."""
    rows, lines, header = [], [], False
    for k, cells in _csv_rows(path):
        if len(cells) != 3:
            raise CalibrationError(f"{path}: line {k} has {len(cells)} columns, not the three "
                                   f"{', '.join(CSV_COLUMNS)} (a pixel column, a decimal comma?): "
                                   f"{','.join(cells)}")
        try:
            values = [float(v) for v in cells]
        except ValueError:
            if not rows and not header:
                header = True
                continue  # a header: names before the first pixel
            raise CalibrationError(f"{path}: line {k} is not three numbers: {','.join(cells)}") from None
        if not all(math.isfinite(v) for v in values):
            raise CalibrationError(f"{path}: line {k} is not three finite numbers")
        rows.append(values)
        lines.append(k)
    if not rows:
        raise CalibrationError(f"{path}: no pixels")
    why = monotonic_problem([r[0] for r in rows])
    if why:
        d = np.diff([r[0] for r in rows])
        k = int(np.flatnonzero((d == 0) | (np.sign(d) != np.sign(d[0])))[0]) + 1
        raise CalibrationError(f"{path}: line {lines[k]}: the wavelengths {why}")
    doc = {
        "format": FORMAT, "serial_number": serial, "quantity": quantity, "units": units,
        "valid_from_utc": valid_from, "valid_to_utc": valid_to, "calibrated_utc": calibrated,
        "pixels": len(rows),
        "wavelengths_nm": [r[0] for r in rows], "coefficients": [r[1] for r in rows],
        "uncertainty": [r[2] for r in rows],
        "provenance": {"lab": lab, "date": date, "reference": reference},
    }
    blob = dump(doc)
    Calibration(blob, os.path.basename(path))  # checked as any file is
    return blob


def dump(doc):
    return (json.dumps(doc, indent=1, sort_keys=True) + "\n").encode("utf-8")


def safe_part(text):
    """A serial number as part of a file name: letters, digits, '.', '-' and
    '_' kept, anything else (a '/', a space, a control character) '_', and a
    leading '.' too, so that the name stays in the registry's folder."""
    out = re.sub(r"[^A-Za-z0-9._-]", "_", text)
    return "_" + out[1:] if out.startswith(".") else out


def file_name(cal):
    """Its name in the registry: serial (safe_part), quantity and the lab's time."""
    import fsdaq_archive

    when = fsdaq_archive.as_datetime64([cal.calibrated])[0].astype("datetime64[s]").astype(str).replace(":", "")
    return f"{safe_part(cal.serial)}_{cal.quantity}_{when}Z.json"
