"""The export as CF-1.8 and ACDD-1.3 readers take it, and a checker of the
rules it relies on (no CF checker is packaged in Debian: each rule here is
a test run on every export, see tests/test_calibration.py).

Types: CF-1.8 allows netCDF-4's unsigned integers, int64 and strings
beside the classic types. Unsigned integers and strings are where readers
part (tools that see an unsigned int as negative, or read no variable-length
string), so the export keeps to byte, short, int, float, double and char
arrays, with int64 for `time` alone: whole microseconds since 1970, which
every netCDF-4 library reads and decodes exactly (a double of microseconds
is exact too, but readers decode it through a float multiplication: 256 ns
off). Counts int, flags short, text char arrays.

Wavelengths: CF's auxiliary coordinate has a subset of its variable's
dimensions, so each record's own axis is `record_wavelength(time, pixel)`
(its device's, a row repeated record after record: compressed to almost
nothing), named in the `coordinates` of every (time, pixel) variable; the
per-device table `wavelength(device, pixel)` stays as a data variable.

Discovery attributes come from the campaign's file at the archive,
"campaign.json" (title, summary, institution, creator_name, project,
license; any other ACDD text attribute is carried as given), with the time
and geospatial coverage taken from the records and the board's position.
"""

import ctypes
import ctypes.util
import datetime as dt
import json
import os
import re
import warnings

import numpy as np

import fsdaq_files
import fsdaq_units

CAMPAIGN_FILE = "campaign.json"
ACDD_FROM_CAMPAIGN = ("title", "summary", "institution", "creator_name", "project", "license")
ACDD_COVERAGE = ("time_coverage_start", "time_coverage_end", "geospatial_lat_min", "geospatial_lat_max",
                 "geospatial_lon_min", "geospatial_lon_max")
CLASSIC = {"i1", "i2", "i4", "f4", "f8", "S1"}
STANDARD_NAMES = {"time", "latitude", "longitude", "altitude", "radiation_wavelength"}
# Attributes the export makes itself: a campaign's key of that name would
# make the file say something of itself that is not so (a featureType, a
# global coordinates, coverage of other records). `history` is appended to.
OWN = {"Conventions", "featureType", "coordinates", "date_created", "time_coverage_start", "time_coverage_end",
       "geospatial_lat_min", "geospatial_lat_max", "geospatial_lon_min", "geospatial_lon_max",
       "geospatial_lat_units", "geospatial_lon_units", "geospatial_vertical_min", "geospatial_vertical_max",
       "geospatial_vertical_units", "geospatial_vertical_positive"}


class CampaignError(ValueError):
    """The campaign's file is missing, or lacks what an export needs."""


def campaign(archive):
    """The campaign's discovery attributes ({name: text}); a CampaignError
    naming what is missing."""
    path = os.path.join(archive, CAMPAIGN_FILE)
    try:
        with fsdaq_files.open_regular(path, "r", encoding="utf-8") as f:
            doc = json.load(f)
    except fsdaq_files.LeftOut as e:
        raise CampaignError(f"{path}: {e.strerror}") from None
    except OSError:
        raise CampaignError(f"{path}: no campaign file (JSON with {', '.join(ACDD_FROM_CAMPAIGN)}: "
                            f"see docs/calibration.md)") from None
    except ValueError as e:
        raise CampaignError(f"{path}: not JSON ({e})") from None
    if not isinstance(doc, dict):
        raise CampaignError(f"{path}: not a JSON object")
    missing = [k for k in ACDD_FROM_CAMPAIGN if not (isinstance(doc.get(k), str) and doc[k].strip())]
    if missing:
        raise CampaignError(f"{path}: no {', '.join(missing)}: an export needs them")
    return doc


def _iso(t):
    return str(np.datetime64(t, "us")) + "Z"


def _station(doc, board):
    s = (doc.get("stations") or {}).get(board) if isinstance(doc.get("stations"), dict) else None
    return s if isinstance(s, dict) else {}


def discovery(ds, doc):
    """The ACDD-1.3 attributes of one board's export: the campaign's, and
    coverage from the records; a CampaignError for coverage it cannot
    give (a board with no position, in its sidecars or the campaign file)."""
    board = str(ds.attrs.get("board", ""))
    ignored = sorted(k for k, v in doc.items() if isinstance(v, str) and k in OWN)
    if ignored:
        warnings.warn(f"{CAMPAIGN_FILE}: {', '.join(ignored)} left out: the export says that of itself",
                      RuntimeWarning, stacklevel=3)
    attrs = {k: v for k, v in doc.items() if isinstance(v, str) and k not in OWN and k != "history"}
    attrs["title"] = f"{doc['title']}: board {board}"
    # CF: history is a line per process, oldest first; the campaign's lines
    # come before this export's.
    mine = str(ds.attrs.get("history", ""))
    given = doc.get("history") if isinstance(doc.get("history"), str) else ""
    attrs["history"] = "\n".join(x for x in (given.rstrip("\n"), mine) if x)
    attrs["Conventions"] = "CF-1.8, ACDD-1.3"
    times = ds["time"].values
    attrs["time_coverage_start"], attrs["time_coverage_end"] = _iso(times.min()), _iso(times.max())
    where = {k: float(ds[k]) for k in ("latitude", "longitude", "altitude")}
    station = _station(doc, board)
    for k in where:
        if not np.isfinite(where[k]) and isinstance(station.get(k), (int, float)):
            where[k] = float(station[k])
    if not (np.isfinite(where["latitude"]) and np.isfinite(where["longitude"])):
        raise CampaignError(f"{board}: no position in its sidecars and none under stations.{board} in "
                            f"{CAMPAIGN_FILE}: an export needs its geospatial coverage")
    # Coverage: every selected run's fix (the reader's position_*_min/max),
    # or the one position there is.
    def span(key):
        lo, hi = ds.attrs.get(f"position_{key}_min"), ds.attrs.get(f"position_{key}_max")
        if lo is None or hi is None or not np.isfinite(where[key]):
            return where[key], where[key]
        return float(min(lo, where[key])), float(max(hi, where[key]))

    (lat0, lat1), (lon0, lon1), (alt0, alt1) = span("latitude"), span("longitude"), span("altitude")
    attrs.update(geospatial_lat_min=lat0, geospatial_lat_max=lat1, geospatial_lon_min=lon0, geospatial_lon_max=lon1,
                 geospatial_lat_units="degrees_north", geospatial_lon_units="degrees_east")
    if np.isfinite(where["altitude"]):
        attrs.update(geospatial_vertical_min=alt0, geospatial_vertical_max=alt1,
                     geospatial_vertical_units="m", geospatial_vertical_positive="up")
    attrs["date_created"] = dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return attrs, where


def _record_axis(idx, table):
    return table[idx]


def finish(ds, doc):
    """An export dataset (fsdaq-fleet's cf_dataset) made what CF and ACDD
    readers take: types, wavelengths by `coordinates`, flags with meanings,
    no global `coordinates`, the campaign's discovery attributes. Returns
    (dataset, encoding for to_netcdf)."""
    import dask.array as da

    attrs, where = discovery(ds, doc)
    for k in ("latitude", "longitude", "altitude"):
        if not np.isfinite(float(ds[k])) and np.isfinite(where[k]):
            ds[k] = ds[k].copy(data=np.float64(where[k]))
    labels = [str(v) for v in ds["device"].values]
    idx = np.array([labels.index(str(v)) for v in ds["record_device"].values], dtype="i4") if labels else \
        np.zeros(ds.sizes["time"], "i4")
    table = ds["wavelength"].values.astype("f4")
    chunks = ds["spectrum"].chunks[0] if ds["spectrum"].chunks else (ds.sizes["time"],)
    width = ds.sizes["pixel"]
    axis = da.from_array(idx, chunks=(chunks,)).map_blocks(_record_axis, table, dtype="f4", new_axis=1,
                                                           chunks=(chunks, (width,)))
    ds = ds.assign_coords(record_wavelength=(("time", "pixel"), axis, {
        "units": "nm", "standard_name": "radiation_wavelength",
        "long_name": "wavelength of each pixel of the record by its own device's calibration "
                     "(wavelength at device = record_device); NaN past its device's pixels"}))
    # Variables along `device` are a table, not coordinates of the records:
    # as coordinates they would land in a global attribute.
    ds = ds.reset_coords([n for n in ("wavelength", "serial_number", "model", "pixels") if n in ds.coords])
    for name in ("saturated", "dark_subtracted"):
        if name in ds:
            ds[name].attrs.update(flag_values=np.array([0, 1], dtype="i1"),
                                  flag_meanings="false true")
    aux = ["record_wavelength", "record_device", "record_number", "latitude", "longitude", "altitude", "station_id"]
    encoding = {}
    ds["time"].encoding = {}
    for name, var in ds.variables.items():
        enc = {}
        kind = var.dtype.kind
        if kind in "US" or var.dtype == object:
            enc["dtype"] = "S1"
        elif var.dtype == np.dtype("u4") or var.dtype == np.dtype("i8") or var.dtype == np.dtype("u8"):
            enc["dtype"] = "i4"
        elif kind == "f" and name not in ds.dims:
            enc["_FillValue"] = np.array(np.nan, var.dtype).item()
        if name in ds.data_vars:
            mine = [a for a in aux if a in ds.variables and set(ds[a].dims) <= set(var.dims)]
            var.encoding["coordinates"] = " ".join(mine)  # xarray takes it from the variable only
            if set(var.dims) == {"time", "pixel"}:
                enc.update(zlib=True, complevel=4, shuffle=True,
                           chunksizes=(min(256, max(1, ds.sizes["time"])), max(1, width)))
                if name != "spectrum" or "quality_flag" in ds:
                    var.attrs.setdefault("ancillary_variables", "quality_flag")
        if name == "record_wavelength":
            enc.update(zlib=True, complevel=4, shuffle=True,
                       chunksizes=(min(256, max(1, ds.sizes["time"])), max(1, width)))
        encoding[name] = enc
    ds["spectrum"].attrs["ancillary_variables"] = "quality_flag"
    # Time in whole microseconds: int64, the one type beyond the classic ones.
    encoding["time"] = {"units": "microseconds since 1970-01-01 00:00:00", "calendar": "proleptic_gregorian",
                        "dtype": "i8", "_FillValue": None}
    out_attrs = {}
    for k, v in {**ds.attrs, **attrs}.items():
        if isinstance(v, (bool, np.bool_)):
            v = np.int32(v)
        elif isinstance(v, (int, np.integer)):
            v = np.int32(v) if abs(int(v)) < 2 ** 31 else np.float64(v)
        out_attrs[k] = v
    ds.attrs = out_attrs
    return ds, encoding


def char_attributes(path):
    """Every text attribute of a written export made char (NC_CHAR, UTF-8):
    netCDF4 writes a str that is not ASCII (a campaign's "Réseau", "µ") as
    a variable-length string (NC_STRING), which classic readers do not
    read, and xarray passes no bytes through; netCDF4 writes bytes as char."""
    import netCDF4

    with netCDF4.Dataset(path, "a") as nc:
        for target in [nc, *nc.variables.values()]:
            for name in target.ncattrs():
                value = target.getncattr(name)
                if isinstance(value, str) and not value.isascii():
                    target.delncattr(name)
                    target.setncattr(name, value.encode("utf-8"))


# --- The checker: one function a rule, each a list of what breaks it ------------

def units_parse(text):
    """True for units UDUNITS-2 parses (fsdaq_units): the same library CF
    readers use, so the export and `calibration add` agree."""
    return fsdaq_units.parses(text)


def _var_type(v):
    return v.dtype.str[1:] if hasattr(v.dtype, "str") else "string"


def _attr_type_ok(value):
    if isinstance(value, str):
        return True
    arr = np.asarray(value)
    return arr.dtype.str[1:] in CLASSIC - {"S1"}


def rule_conventions(nc):
    c = getattr(nc, "Conventions", "")
    return [] if "CF-1.8" in c and "ACDD-1.3" in c else [f"Conventions {c!r} names not CF-1.8 and ACDD-1.3"]


def rule_no_global_coordinates(nc):
    return ["a global coordinates attribute"] if "coordinates" in nc.ncattrs() else []


_NC_TYPES = {1: "byte", 2: "char", 3: "short", 4: "int", 5: "float", 6: "double", 7: "ubyte", 8: "ushort",
             9: "uint", 10: "int64", 11: "uint64", 12: "string"}
_NC_CLASSIC = {1, 2, 3, 4, 5, 6}


def attribute_types(path):
    """{(variable or "", attribute): netCDF type name} of a file, from
    libnetcdf itself: netCDF4-python reads a char and a string attribute
    alike as str. None where the library cannot be loaded."""
    name = ctypes.util.find_library("netcdf") or "libnetcdf.so.19"
    try:
        lib = ctypes.CDLL(name)
    except OSError:
        return None
    ncid, n, t = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    buf = ctypes.create_string_buffer(257)
    if lib.nc_open(os.fsencode(path), 0, ctypes.byref(ncid)):
        return None
    out = {}
    try:
        lib.nc_inq_nvars(ncid, ctypes.byref(n))
        targets = [(-1, "")]
        for v in range(n.value):
            lib.nc_inq_varname(ncid, v, buf)
            targets.append((v, buf.value.decode("utf-8", "replace")))
        for varid, vname in targets:
            if varid < 0:
                lib.nc_inq_natts(ncid, ctypes.byref(n))
            else:
                lib.nc_inq_varnatts(ncid, varid, ctypes.byref(n))
            for k in range(n.value):
                lib.nc_inq_attname(ncid, varid, k, buf)
                aname = buf.value
                lib.nc_inq_atttype(ncid, varid, aname, ctypes.byref(t))
                out[(vname, aname.decode("utf-8", "replace"))] = t.value
    finally:
        lib.nc_close(ncid)
    return out


def rule_classic_types(nc):
    out = [f"{n}: type {_var_type(v)}" for n, v in nc.variables.items()
           if v.dtype is str or (_var_type(v) not in CLASSIC and not (n == "time" and _var_type(v) == "i8"))]
    types = attribute_types(nc.filepath())
    if types is not None:  # the library's word: a string attribute is caught
        return out + [f"{v}:{a}: type {_NC_TYPES.get(t, t)}" for (v, a), t in sorted(types.items())
                      if t not in _NC_CLASSIC]
    out += [f"{n}:{a}: type {np.asarray(v.getncattr(a)).dtype}" for n, v in nc.variables.items()
            for a in v.ncattrs() if not _attr_type_ok(v.getncattr(a))]
    out += [f":{a}: type {np.asarray(nc.getncattr(a)).dtype}" for a in nc.ncattrs()
            if not _attr_type_ok(nc.getncattr(a))]
    return out


def _dims(v):
    """A variable's dimensions, a char array's string length left out."""
    d = list(v.dimensions)
    return d[:-1] if _var_type(v) == "S1" and d else d


def rule_coordinates_fit(nc):
    out = []
    for n, v in nc.variables.items():
        for c in getattr(v, "coordinates", "").split():
            if c not in nc.variables:
                out.append(f"{n}: coordinate {c} is no variable")
            elif not set(_dims(nc.variables[c])) <= set(_dims(v)):
                out.append(f"{n}: coordinate {c}{tuple(_dims(nc.variables[c]))} has a dimension {n}"
                           f"{tuple(_dims(v))} has not")
    return out


def rule_ancillary_exist(nc):
    return [f"{n}: ancillary {a} is no variable" for n, v in nc.variables.items()
            for a in getattr(v, "ancillary_variables", "").split() if a not in nc.variables]


def rule_flags(nc):
    out = []
    for n, v in nc.variables.items():
        keys = [k for k in ("flag_values", "flag_masks") if k in v.ncattrs()]
        if not keys:
            if "flag_meanings" in v.ncattrs():
                out.append(f"{n}: flag_meanings without flag_values or flag_masks")
            continue
        meanings = getattr(v, "flag_meanings", "").split()
        if not meanings or not all(re.match(r"^[A-Za-z0-9_.+\-@]+$", m) for m in meanings):
            out.append(f"{n}: flag_meanings {getattr(v, 'flag_meanings', None)!r}")
        for k in keys:
            values = np.atleast_1d(v.getncattr(k))
            if len(values) != len(meanings):
                out.append(f"{n}: {len(values)} {k}, {len(meanings)} meanings")
            if values.dtype.str[1:] != _var_type(v):
                out.append(f"{n}: {k} of type {values.dtype}, the variable {_var_type(v)}")
            if len(set(values.tolist())) != len(values):
                out.append(f"{n}: {k} not distinct")
            if k == "flag_masks" and np.any(values == 0):
                out.append(f"{n}: a zero flag mask")
    return out


def rule_units(nc):
    return [f"{n}: units {v.units!r}" for n, v in nc.variables.items()
            if "units" in v.ncattrs() and not units_parse(v.units)]


def rule_time(nc):
    if "time" not in nc.variables:
        return ["no time variable"]
    t = nc.variables["time"]
    out = []
    if getattr(t, "standard_name", "") != "time":
        out.append("time: standard_name is not time")
    if " since " not in getattr(t, "units", ""):
        out.append(f"time: units {getattr(t, 'units', None)!r}")
    for a in ("_FillValue", "missing_value"):
        if a in t.ncattrs():
            out.append(f"time: a coordinate variable with {a}")
    values = np.asarray(t[:], dtype="f8")
    if len(values) > 1 and not np.all(np.diff(values) > 0):
        out.append("time: not strictly increasing")
    return out


def rule_feature_type(nc):
    if getattr(nc, "featureType", None) != "timeSeries":
        return [f"featureType {getattr(nc, 'featureType', None)!r}"]
    roles = [n for n, v in nc.variables.items() if getattr(v, "cf_role", None) == "timeseries_id"]
    return [] if len(roles) == 1 else [f"{len(roles)} variables with cf_role timeseries_id"]


def rule_standard_names(nc):
    return [f"{n}: standard_name {v.standard_name!r}" for n, v in nc.variables.items()
            if "standard_name" in v.ncattrs() and v.standard_name not in STANDARD_NAMES]


def rule_described(nc):
    return [f"{n}: no long_name or standard_name" for n, v in nc.variables.items()
            if not ({"long_name", "standard_name"} & set(v.ncattrs()))]


def rule_wavelengths_found(nc):
    out = []
    for n, v in nc.variables.items():
        if set(_dims(v)) == {"time", "pixel"} and n != "record_wavelength":
            found = [c for c in getattr(v, "coordinates", "").split()
                     if c in nc.variables and getattr(nc.variables[c], "standard_name", "") == "radiation_wavelength"]
            if not found:
                out.append(f"{n}: no wavelength among its coordinates")
    return out


def rule_acdd(nc):
    out = [f"no {k}" for k in ACDD_FROM_CAMPAIGN + ACDD_COVERAGE if not str(getattr(nc, k, "")).strip()]
    if out:
        return out
    try:
        start = np.datetime64(nc.time_coverage_start.rstrip("Z"))
        end = np.datetime64(nc.time_coverage_end.rstrip("Z"))
    except ValueError:
        return ["time coverage is not ISO 8601"]
    if start > end:
        out.append("time_coverage_start after its end")
    for k, lo, hi in (("geospatial_lat_min", -90, 90), ("geospatial_lat_max", -90, 90),
                      ("geospatial_lon_min", -180, 180), ("geospatial_lon_max", -180, 180)):
        if not lo <= float(getattr(nc, k)) <= hi:
            out.append(f"{k} {getattr(nc, k)} out of range")
    return out


RULES = [
    ("CF 2.6.1, ACDD: Conventions names CF-1.8 and ACDD-1.3", rule_conventions),
    ("CF 5: coordinates is an attribute of variables, not of the file", rule_no_global_coordinates),
    ("CF 2.2: types every netCDF reader takes (classic, and int64 for time alone)", rule_classic_types),
    ("CF 5: every coordinate named exists, its dimensions a subset of its variable's", rule_coordinates_fit),
    ("CF 3.4: ancillary variables exist", rule_ancillary_exist),
    ("CF 3.5: flags with as many meanings as values or masks, of the variable's type", rule_flags),
    ("CF 3.1: units UDUNITS parses", rule_units),
    ("CF 4.4, 5: time has since-units, no fill value, strictly increasing", rule_time),
    ("CF 9, H.2: a timeSeries names its station by cf_role timeseries_id", rule_feature_type),
    ("CF 3.3: standard names from the table", rule_standard_names),
    ("CF 3.2: every variable says what it is", rule_described),
    ("every spectrum finds its wavelengths through coordinates", rule_wavelengths_found),
    ("ACDD-1.3: discovery attributes and coverage", rule_acdd),
]


def check(path):
    """Every rule against an export: [(rule, problem)], empty when it passes."""
    import netCDF4

    with netCDF4.Dataset(path) as nc:
        nc.set_auto_mask(False)
        return [(name, p) for name, rule in RULES for p in rule(nc)]
