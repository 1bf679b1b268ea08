"""The quality flags every record carries: one bit per condition, owned
here, read by the archive reader, the export and `daily --exclude`.

The table is the flag variable's CF `flag_masks` and `flag_meanings`, in
that order; a bit once given keeps its meaning (files written with it are
read by later versions), so a new condition takes a new bit.
"""

import numpy as np

# (mask, meaning, what it says). `sun_below_limit` is reserved for the
# daemon's sun gating: no record sets it yet.
FLAGS = [
    (1, "saturated", "a measured pixel reached full scale (FS/Depth, less the dark level where dark-subtracted)"),
    (2, "dark_not_subtracted", "the record's run applied no whole dark table: its counts hold the dark current"),
    (4, "temperature_not_read", "the device gave no detector temperature for the record"),
    (8, "clock_unchecked", "GPS did not set the board's clock for the run (not set, or refused)"),
    (16, "clock_stepped_before_record", "the wall clock stepped just before this record (the sidecar's clock.steps)"),
    (32, "sun_below_limit", "the sun was below the sun-gating limit (reserved: no record sets it yet)"),
    (64, "not_calibrated", "no calibration file of the record's serial number fits it at its time"),
    (128, "device_changed_in_run", "the run's device is not the one of the board's run before it (a swap or a "
                                   "recalibration of its wavelengths began the run)"),
]
DTYPE = np.dtype("i2")  # short: a type every netCDF reader takes; the masks fit its positive range
MASK = {name: mask for mask, name, _ in FLAGS}


def attrs():
    """The flag variable's CF attributes."""
    return {
        "long_name": "quality flags of the record",
        "flag_masks": np.array([m for m, _, _ in FLAGS], dtype=DTYPE),
        "flag_meanings": " ".join(name for _, name, _ in FLAGS),
        "comment": "; ".join(f"{name}: {text}" for _, name, text in FLAGS),
        "valid_range": np.array([0, sum(m for m, _, _ in FLAGS)], dtype=DTYPE),
    }


def parse(text):
    """The mask of a list of flag names ("saturated,clock_unchecked", or
    "all"); a ValueError that names the flags for any other word."""
    mask = 0
    for word in (w.strip() for w in str(text).split(",")):
        if not word:
            continue
        if word == "all":
            mask |= sum(MASK.values())
        elif word in MASK:
            mask |= MASK[word]
        else:
            raise ValueError(f"no flag '{word}' (flags: {', '.join(MASK)}, or all)")
    return mask


def names(value):
    """The names of the flags set in one value."""
    return [name for mask, name, _ in FLAGS if int(value) & mask]


def run_flags(run, index, previous_device):
    """The flags a run's records get from its description, before any is
    read: dark, clock, a step before a record, a device changed. `index`:
    the selected records (file order), `previous_device`: the device of the
    board's run before this one (None for its first)."""
    out = np.zeros(len(index), dtype=DTYPE)
    if not run.dark_applied:
        out |= MASK["dark_not_subtracted"]
    if run.meta.get("clock_outcome") != "set":
        out |= MASK["clock_unchecked"]
    steps = run.meta.get("steps") or []
    if steps:
        out[np.isin(index, np.asarray(steps, dtype=np.int64))] |= MASK["clock_stepped_before_record"]
    if previous_device is not None and previous_device != run.device:
        out |= MASK["device_changed_in_run"]
    return out


def _placed(run):
    """The time a run can be put in recording order by (its first record's),
    or None: a run whose first record is before its software was built was
    stamped by a clock never set (a board without a clock battery starts
    in its image's year), and its place among the others is unknown."""
    if run.n == 0 or not np.isfinite(run.first_ms):
        return None
    built = run.meta.get("build_date") or ""
    if built:
        import fsdaq_archive

        try:
            if run.first_ms < fsdaq_archive.to_ms(built):
                return None
        except ValueError:
            pass
    return run.first_ms


def previous_devices(runs):
    """{run path: device of the board's run before it, or None}, over the
    board's whole history so that a flag does not depend on the selection.
    Runs are put in order by their first records where that time can be
    trusted to order them (_placed); a run that cannot be placed, and a run
    whose device is unknown (no sidecar: no serial number), is neither
    flagged nor the run the next one is compared with: it says nothing of
    a change, and must not blame the run after it."""
    out, last = {}, None
    placed = [(t, r) for t, r in ((_placed(r), r) for r in runs) if t is not None]
    for _, r in sorted(placed, key=lambda pair: pair[0]):
        if not r.device[0]:
            continue
        out[r.path] = last
        last = r.device
    return out


def read_flags(saturated, temperature):
    """The flags a record gets from its own values (saturation, an unread
    temperature); arrays of one chunk."""
    out = np.where(np.asarray(saturated, bool), MASK["saturated"], 0).astype(DTYPE)
    out |= np.where(np.isnan(np.asarray(temperature, "f4")), MASK["temperature_not_read"], 0).astype(DTYPE)
    return out
