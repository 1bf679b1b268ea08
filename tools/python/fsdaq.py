"""Reads fsdaq data files: records as a numpy structured array, plus the
run's metadata from the sidecar written beside each data file; and a board's
or a whole archive's records as xarray datasets. The record format lives in
fsdaq_record, the archive's reading in fsdaq_archive: this is the door."""

import fsdaq_archive
from fsdaq_record import (  # noqa: F401 (the reader's names, as they always were)
    PIXEL_SLOTS,
    RECORD_BYTES,
    RECORD_DTYPE,
    dark_applied,
    level_of,
    pixels,
    read_day,
    read_meta,
    read_run,
    read_sidecar,
    read_wavelength_file,
    sidecar_path,
    signal_level,
)


def open_board(board_dir, start=None, end=None, calibrated=False):
    """One board's folder of an archive as an xarray.Dataset backed by Dask:
    every record stamped from start (inclusive) to end (exclusive), each with
    its own device's wavelengths and quality flags, and with calibrated=True
    its radiance or irradiance (see fsdaq_archive.open_board); needs
    python3-xarray and python3-dask."""
    return fsdaq_archive.open_board(board_dir, start, end, calibrated=calibrated)


def by_device(ds):
    """An open_board dataset split by device: {label: Dataset}, each with its
    own wavelength(pixel) (see fsdaq_archive.by_device)."""
    return fsdaq_archive.by_device(ds)


def open_archive(archive, start=None, end=None, calibrated=False):
    """Every board of an archive: {board name: Dataset}."""
    return fsdaq_archive.open_archive(archive, start, end, calibrated=calibrated)
