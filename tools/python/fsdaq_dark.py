"""The dark level a record's counts were reduced by, as the reader can know
it, and the saturated flag that follows from it.

A pixel saturates when its raw count reaches full scale (FS/Depth). A
dark-subtracted record stores raw less the dark row of its own integration
time, so its pixel was saturated when the stored value reached Depth less
that row's value of the pixel. The daemon picks the row by position in the
28-row table (ExposureTracking.cpp, RemoveBackground): E < 10 ms the row at
E (the (E+1) ms row), 10 to 99 ms the row at E/10 + 8, 100 to 999 ms linear
per pixel between the rows at E/100 + 17 and + 18 (truncated toward zero),
1000 ms and more the last row. tests/cases/dark_rows.json holds both to that rule.

The reader knows the row only when the board's DCTable.txt is the table
the run's sidecar names (its SHA-256): a replaced table is not the one the
run subtracted. Without it the conservative rule stays: Depth less a share
of full scale (DARK_SHARE), which misses a saturated pixel whose dark level
is above that share (long integration times, a warm detector).
"""

import numpy as np

ROWS = 28
DARK_SHARE = 0.02


def parse_table(blob):
    """DCTable.txt's rows (integration time first, then one value a pixel)
    as an int64 array (rows, pixels), or None when they are not one table."""
    rows = []
    for line in blob.decode("ascii", "replace").splitlines():
        cells = [c.strip() for c in line.split(",")]
        if not cells or not cells[0]:
            continue
        try:
            rows.append([int(c) for c in cells[1:] if c])
        except ValueError:
            return None
    if not rows or len({len(r) for r in rows}) != 1 or not rows[0]:
        return None
    return np.array(rows, dtype=np.int64)


def row_for(table, integration_ms):
    """The dark row (pixels,) the daemon subtracted from a record taken at
    `integration_ms`, or None where the table lacks the rows it needs (the
    daemon then stored the record as measured)."""
    e = int(integration_ms)
    n = len(table)
    if e < 10:
        k = e
    elif e < 100:
        k = e // 10 + 8
    elif e >= 1000:
        k = n - 1 if n >= ROWS else ROWS - 1
    else:
        lower, upper = e // 100 + 17, e // 100 + 18
        if upper >= n:
            return None
        lo, hi = table[lower], table[upper]
        # Signed 32-bit difference, as the daemon does it, then toward zero.
        diff = ((hi - lo + 2 ** 31) % 2 ** 32) - 2 ** 31
        return np.trunc(diff.astype("f8") * (e % 100) / 100.0 + lo).astype(np.int64)
    return table[k] if 0 <= k < n else None


class Threshold:
    """Counts at or above which a stored pixel of a run was saturated:
    per record's integration time from the run's own dark table, or one
    level for every record."""

    def __init__(self, depth, table=None, flat=None):
        self.depth, self.table, self.flat = depth, table, flat
        self._rows = {}

    def rows(self, integration, pixels):
        """(records, pixels) thresholds for these integration times."""
        it = np.asarray(integration, dtype=np.int64)
        out = np.empty((len(it), pixels), dtype=np.int64)
        for e in np.unique(it):
            if e not in self._rows:
                row = row_for(self.table, e)
                level = np.full(pixels, self.depth, np.int64)
                if row is not None:
                    # A table narrower than the device says nothing of the
                    # other pixels' dark: they are held to its largest.
                    m = min(pixels, len(row))
                    level[:m] = self.depth - row[:m]
                    level[m:] = self.depth - int(row.max())
                self._rows[e] = level
            out[it == e] = self._rows[e][:pixels]
        return out


def saturated(level, spectra, integration):
    """Per record (rows of `spectra`, its pixels only): a pixel at or above
    its threshold. `level` is a run's (fsdaq_catalog.Run.saturation_level):
    None (no Depth known), a number, or a Threshold."""
    n = len(spectra)
    if level is None or not spectra.shape[1:] or not spectra.shape[1]:
        return np.zeros(n, bool)
    if isinstance(level, Threshold):
        return np.any(spectra >= level.rows(integration, spectra.shape[1]), axis=1)
    return np.any(spectra >= level, axis=1)
