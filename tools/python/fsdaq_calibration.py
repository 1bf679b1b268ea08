"""Radiometric calibration files and the archive's registry of them: what
turns a device's dark-subtracted counts per ms into radiance or irradiance.

A calibration file is JSON, one serial number each (docs/calibration.md):

  format             "fsdaq-calibration-1"
  serial_number      the spectrometer's, as its runs' sidecars name it
  quantity           "radiance" or "irradiance"
  units              of the quantity (UDUNITS), e.g. "W m-2 sr-1 nm-1"
  valid_from_utc, valid_to_utc   the window of record times it may calibrate [from, to)
  calibrated_utc     when the lab measured it (the time interpolation runs over)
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

import numpy as np

FORMAT = "fsdaq-calibration-1"
FOLDER = "calibration"  # ARCHIVE/calibration/
QUANTITIES = ("radiance", "irradiance")
# Wavelengths of a file and of a device agree to this (nm): sidecars hold
# single-precision values, labs print a few decimals.
WAVELENGTH_TOLERANCE_NM = 0.01
REQUIRED = ("format", "serial_number", "quantity", "units", "valid_from_utc", "valid_to_utc", "calibrated_utc",
            "pixels", "wavelengths_nm", "coefficients", "uncertainty", "provenance")


class CalibrationError(ValueError):
    """A calibration file that is not one, or does not fit a device."""


def _ms(text, key, name):
    import fsdaq_archive

    try:
        return fsdaq_archive.to_ms(text)
    except (TypeError, ValueError):
        raise CalibrationError(f"{name}: {key} {text!r} is not a time") from None


def _numbers(values, key, name, pixels):
    if not isinstance(values, list) or len(values) != pixels:
        raise CalibrationError(f"{name}: {key} holds {len(values) if isinstance(values, list) else 'no list of'} "
                               f"values for {pixels} pixels")
    try:
        out = np.array(values, dtype="f8")
    except (TypeError, ValueError):
        raise CalibrationError(f"{name}: {key} holds a value that is no number") from None
    if not np.all(np.isfinite(out)):
        raise CalibrationError(f"{name}: {key} holds a value that is not finite")
    return out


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
        if np.any(self.uncertainty < 0):
            raise CalibrationError(f"{name}: a negative uncertainty")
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


def load(path):
    with open(path, "rb") as f:
        return Calibration(f.read(), os.path.basename(path))


class Registry:
    """The calibration files of an archive (its "calibration/" folder).
    A file that is not a calibration file is left out, and said."""

    def __init__(self, folder):
        self.folder = folder
        self.files, self.refused, self._fits = [], [], {}
        try:
            names = sorted(n for n in os.listdir(folder) if n.endswith(".json") and not n.startswith("."))
        except OSError:
            names = []
        for n in names:
            path = os.path.join(folder, n)
            try:
                fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
            except OSError as e:
                self.refused.append(f"{n}: {e.strerror}")
                continue
            with os.fdopen(fd, "rb") as f:
                blob = f.read(64 << 20)
            try:
                self.files.append(Calibration(blob, n))
            except CalibrationError as e:
                self.refused.append(str(e))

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

    def table(self, width):
        """Coefficients and uncertainties of every file, (files + 1, width),
        NaN past each file's pixels; the last row is all NaN, the row index
        -1 picks for a record with no calibration."""
        coef = np.full((len(self.files) + 1, width), np.nan)
        unc = np.full((len(self.files) + 1, width), np.nan)
        for k, c in enumerate(self.files):
            m = min(width, c.pixels)
            coef[k, :m], unc[k, :m] = c.coefficients[:m], c.uncertainty[:m]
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


def from_csv(path, serial, quantity, units, valid_from, valid_to, calibrated, lab, date, reference):
    """A calibration file's document from a CSV of wavelength (nm),
    coefficient and uncertainty (k=1) per pixel in pixel order; a first
    line of names is skipped, as are lines starting with '#'."""
    rows = []
    with open(path, newline="", encoding="utf-8") as f:
        for k, row in enumerate(csv.reader(f)):
            if not row or row[0].lstrip().startswith("#"):
                continue
            try:
                values = [float(v) for v in row[:3]]
            except ValueError:
                if not rows and k == 0:
                    continue  # a header
                raise CalibrationError(f"{path}: line {k + 1} is not three numbers: {','.join(row)}") from None
            if len(values) != 3 or not all(math.isfinite(v) for v in values):
                raise CalibrationError(f"{path}: line {k + 1} is not three finite numbers")
            rows.append(values)
    if not rows:
        raise CalibrationError(f"{path}: no pixels")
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


def file_name(cal):
    """Its name in the registry: serial, quantity and the lab's time."""
    import fsdaq_archive

    when = fsdaq_archive.as_datetime64([cal.calibrated])[0].astype("datetime64[s]").astype(str).replace(":", "")
    return f"{cal.serial}_{cal.quantity}_{when}Z.json"
