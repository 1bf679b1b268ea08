"""What a board's dataset says of each record beyond its counts: its
quality flags (fsdaq_flags) and, when asked, its calibrated spectrum from
the archive's calibration registry (fsdaq_calibration), both lazy like the
spectra they come from."""

import os

import numpy as np

import fsdaq_archive
import fsdaq_calibration as cal
import fsdaq_flags


def _flags_block(block, static):
    return static | fsdaq_flags.read_flags(block["saturated"], block["temperature"])


def _calibrated_block(block, pre, post, weight, coef, unc, which):
    return cal.apply(fsdaq_archive._counts_per_ms(block), pre, post, weight, coef, unc)[which]


def entries(pre, post):
    """The calibration entries records use, [(pre, post)] sorted, and each
    record's entry (-1: none): whole arrays, as a calibrated read of
    millions of records must loop over none of them in Python (see
    bench/calibrated_read.py)."""
    pre, post = np.asarray(pre), np.asarray(post)
    has = pre >= 0
    ident = np.full(len(pre), -1, dtype="i4")
    if not has.any():
        return [], ident
    found, inverse = np.unique(np.stack([pre[has], post[has]], axis=1), axis=0, return_inverse=True)
    ident[has] = np.asarray(inverse).reshape(-1)
    return [(int(a), int(b)) for a, b in found], ident


def registry_of(board_dir, registry=None):
    """The registry a board is calibrated from: `registry` (a Registry or a
    folder) or its archive's."""
    if isinstance(registry, cal.Registry):
        return registry
    if registry is not None:
        return cal.Registry(os.fspath(registry))
    return cal.Registry.of_archive(os.path.dirname(os.path.normpath(board_dir)))


def static_flags(sel, registry, quantities):
    """Per selected record, in file order: the flags its run's description
    and the registry give, and (pre, post, weight) of its calibration in the
    first of `quantities` that has one (fsdaq_calibration.Registry.lookup)."""
    prev = fsdaq_flags.previous_devices(sel.runs)
    flags, pres, posts, weights = [], [], [], []
    for r, index in sel.picked:
        f = fsdaq_flags.run_flags(r, index, prev.get(r.path))
        t = r.times()[index]
        pre, post, w = np.full(len(index), -1, "i4"), np.full(len(index), -1, "i4"), np.zeros(len(index))
        for q in quantities:
            p, s, x = registry.lookup(r.device, t, q)
            take = (pre < 0) & (p >= 0)
            pre[take], post[take], w[take] = p[take], s[take], x[take]
        f[pre < 0] |= fsdaq_flags.MASK["not_calibrated"]
        flags.append(f)
        pres.append(pre), posts.append(post), weights.append(w)

    def cat(parts, dtype):
        return np.concatenate(parts).astype(dtype) if parts else np.zeros(0, dtype)

    return cat(flags, fsdaq_flags.DTYPE), cat(pres, "i4"), cat(posts, "i4"), cat(weights, "f8")


def _say_misfits(registry, sel, quantity):
    """One warning a file of the registry that can never calibrate these
    records: of one of their serial numbers and valid over some of that
    serial's selected records, it fits none of their devices."""
    for c in registry.files:
        if c.quantity != quantity:
            continue
        mine = {r.device for r, _ in sel.picked if r.device[0] == c.serial and r.lowest_ms < c.valid_to
                and r.highest_ms >= c.valid_from}
        reasons = [c.fits(d) for d in mine]
        if mine and all(reasons):
            import warnings

            warnings.warn(f"{registry.folder}/{c.name}: fits no device {c.serial} of these records in its window, "
                          f"never applied: {reasons[0]}", RuntimeWarning, stacklevel=fsdaq_archive._callers_level())


def choose_quantity(registry, serials, calibrated):
    """The quantity a calibrated dataset gives: the one asked for, or the
    one the registry has files of for these serial numbers."""
    if calibrated in cal.QUANTITIES:
        return calibrated
    have = registry.quantities(serials)
    if len(have) > 1:
        raise ValueError(f"the registry holds {' and '.join(have)} files for {', '.join(sorted(serials))}: "
                         f"give calibrated='radiance' or calibrated='irradiance'")
    return have[0] if have else "radiance"


def annotate(ds, sel, records, calibrated=False, registry=None):
    """`ds` (open_board's) with quality_flag(time), and with calibrated=True
    (or a quantity) the calibrated spectrum, its uncertainty and the files
    that gave it."""
    import dask.array as da

    registry = registry_of(sel.board_dir, registry)
    serials = {d[0] for d in sel.devices}
    quantity = choose_quantity(registry, serials, calibrated) if calibrated else None
    static, pre, post, weight = static_flags(sel, registry, [quantity] if quantity else list(cal.QUANTITIES))
    chunks = records.chunks[0]
    flags = records.map_blocks(_flags_block, da.from_array(static, chunks=(chunks,)), dtype=fsdaq_flags.DTYPE)
    ds["quality_flag"] = ("time", flags, fsdaq_flags.attrs())
    # Left out, never half used: every read says so once, calibrated or not
    # (the files decide not_calibrated either way).
    registry.warn(stacklevel=fsdaq_archive._callers_level() + 1)
    if not calibrated:
        return ds
    if registry.refused:
        ds.attrs["calibration_files_left_out"] = "; ".join(registry.refused)
    _say_misfits(registry, sel, quantity)
    width = ds.sizes["pixel"]
    used = sorted(set(pre[pre >= 0].tolist()) | set(post[post >= 0].tolist()))
    # One dataset holds one unit: the first file's, the others converted to it
    # (UDUNITS-2 gives the factor; the registry holds no file of a unit that
    # is not a spectral radiance or irradiance).
    units = [registry.files[used[0]].units] if used else []
    coef, unc = registry.table(width, units[0] if units else None)
    args = [da.from_array(a, chunks=(chunks,)) for a in (pre, post, weight)]
    wide = dict(dtype="f4", new_axis=1, chunks=(chunks, (width,)))
    value = records.map_blocks(_calibrated_block, *args, coef=coef, unc=unc, which=0, **wide)
    sigma = records.map_blocks(_calibrated_block, *args, coef=coef, unc=unc, which=1, **wide)
    # One entry per file, or pre- and post-deployment pair, the records use.
    pairs, ident = entries(pre, post)
    files = [" ".join(registry.files[k].name for k in p if k >= 0) for p in pairs]
    shas = [" ".join(registry.files[k].sha256 for k in p if k >= 0) for p in pairs]
    unit_attr = {"units": units[0]} if units else {}
    what = f"{quantity}: dark-subtracted counts per ms times the coefficients of the record's own serial number's " \
           f"calibration valid at its time (linear in time between a pre- and a post-deployment file); NaN without one"
    ds[quantity] = (("time", "pixel"), value, {**unit_attr, "long_name": what,
                                                "ancillary_variables": f"{quantity}_uncertainty quality_flag"})
    ds[f"{quantity}_uncertainty"] = (("time", "pixel"), sigma, {
        **unit_attr, "long_name": f"standard uncertainty (k=1) of {quantity} from its calibration's coefficients "
                                  f"(the record's own noise not included)"})
    ds["calibration_id"] = ("time", ident, {
        "long_name": "the calibration entry that gave the record's values (-1: none; see calibration_file)",
        "units": "1"})
    ds["calibration_weight"] = ("time", weight.astype("f8"), {
        "long_name": "weight of an entry's second (post-deployment) file, linear in time between the two "
                     "files' calibration times (0: the first file alone)", "units": "1"})
    ds = ds.assign_coords(calibration=("calibration", np.arange(len(pairs), dtype="i4"),
                                       {"long_name": "calibration entry: one file, or a pre- and a post-deployment "
                                                     "pair", "units": "1"}))
    ds["calibration_file"] = ("calibration", np.array(files or [""], dtype=str)[: len(pairs)],
                              {"long_name": "calibration file(s) of the entry in the archive's calibration folder"})
    ds["calibration_sha256"] = ("calibration", np.array(shas or [""], dtype=str)[: len(pairs)],
                                {"long_name": "SHA-256 of each file of the entry"})
    ds.attrs["calibration_quantity"] = quantity
    return ds
