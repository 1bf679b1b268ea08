"""What a calibrated open of a board costs per record: the work done before
any spectrum is read (flags from the runs' descriptions, the registry's
lookup, each record's calibration entry), on 1 M records.

  calibrated_read.py WORK_DIR [--tools DIR] [--days 700] [--repeat 3]

Makes one board of `days` sparse day files of 1440 records a minute
(bench/archive_scan.py's generator: the files hold no bytes, their indexes
say what they would hold) and a calibration file valid over all of them,
then opens the board with calibrated=True using the reader in `--tools`
(default: this tree's tools/python; give another tree's to measure before
and after a change). Prints "name value unit" lines: the best of `repeat`
warm opens in CPU seconds, and per record in microseconds. Spectra are
never computed: the open is where per-record Python loops would show.
"""

import argparse
import importlib.util
import json
import os
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("work")
    p.add_argument("--tools", default=os.path.join(HERE, "..", "tools", "python"))
    p.add_argument("--days", type=int, default=700)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    module = importlib.util.spec_from_file_location("archive_scan", os.path.join(HERE, "archive_scan.py"))
    scan = importlib.util.module_from_spec(module)
    module.loader.exec_module(scan)  # the generator, with this tree's reader
    # The reader measured: the one in --tools, imported afresh.
    for name in [n for n in sys.modules if n == "fsdaq" or n.startswith("fsdaq_")]:
        del sys.modules[name]
    sys.path.insert(0, os.path.abspath(a.tools))
    import fsdaq_archive

    print(f"reader {os.path.dirname(os.path.abspath(fsdaq_archive.__file__))}", file=sys.stderr)

    top = os.path.join(a.work, f"calibrated-{a.days}")
    board = os.path.join(top, "mast-000")
    if not os.path.isdir(board):
        scan.make_sparse_archive(top, 1, a.days, pixels=2048)
    side = scan.sidecar(2048, "ATP00000", scan.START_MS)
    os.makedirs(os.path.join(top, "calibration"), exist_ok=True)
    with open(os.path.join(top, "calibration", "ATP00000_radiance.json"), "w") as f:
        json.dump({"format": "fsdaq-calibration-1", "serial_number": "ATP00000", "quantity": "radiance",
                   "units": "W m-2 sr-1 nm-1", "valid_from_utc": "2026-01-01T00:00:00Z",
                   "valid_to_utc": "2030-01-01T00:00:00Z", "calibrated_utc": "2026-06-01T00:00:00Z",
                   "pixels": 2048, "wavelengths_nm": side["device"]["wavelengths_nm"],
                   "coefficients": [1e-3] * 2048, "uncertainty": [2e-5] * 2048,
                   "provenance": {"lab": "bench", "date": "2026-06-01", "reference": "bench"}}, f)
    import dask.array  # noqa: F401  (the libraries' own start is not the open's)
    import xarray  # noqa: F401

    best, records = float("inf"), 0
    for _ in range(a.repeat + 1):  # the first makes the catalogue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            cpu = time.process_time()
            ds = fsdaq_archive.open_board(board, calibrated=True)
            cpu = time.process_time() - cpu
        records = ds.sizes["time"]
        best = min(best, cpu) if records else best
    print(f"calibrated_open_cpu {best:.3f} s")
    print(f"calibrated_open_records {records} records")
    print(f"calibrated_open_per_record {best / max(records, 1) * 1e6:.3f} us")


if __name__ == "__main__":
    main()
