"""A board's folder as a catalogue: every data file with its count of whole
records, its first, lowest and highest time, and what its run's sidecar says
(device, dark subtraction, clock steps, settings, position), kept in one
small manifest per board so that an archive is opened without parsing a
sidecar or reading a record index that has not changed.

The manifest is ".fsdaq-catalog.json" in the board's folder (hidden, like
the indexes: the archive's own), or in the cache folder where that cannot
be written. Like an index, each entry is believed only while the file it
describes is in the state it was taken from (inode, size, modification and
change times) and was still for a second before; anything else is read
again from the file itself (through fsdaq_index for the records).
"""

import binascii
import hashlib
import json
import math
import os
import re
import stat

import numpy as np

import fsdaq_dark
import fsdaq_files
import fsdaq_index
import fsdaq_pack
import fsdaq_record

DAY_RE = re.compile(r"^\d{4}_\d{2}_\d{2}$")
MANIFEST = ".fsdaq-catalog.json"
PACK_MAGIC = b"FSDAQPK1"
# Parts of the pack closer than this are read in one go, the gap with them.
READ_THROUGH = 64 * 1024
VERSION = 4


def scan_board(board_dir):
    """Every .dat file of a board in the order its runs started (day folders
    by name, then files by their runs' names: hh_mm_ss, hh_mm_ss_2, ...), counting those that exist only as
    shipping containers so far; and {data file: its containers}."""
    files, packed = [], {}
    for day in sorted(fsdaq_files.listdir(board_dir)):
        if not DAY_RE.match(day):
            continue
        folder = os.path.join(board_dir, day)
        if not _day_folder(folder):
            continue
        try:
            names = fsdaq_files.listdir(folder)
        except OSError:
            continue
        runs = {n for n in names if n.endswith(".dat") and not n.startswith(".") and _data_file(folder, n)}
        for name in names:
            m = fsdaq_pack.NAME_RE.match(name) if name.endswith(".fsz") else None
            if m and _data_file(folder, name):
                run = m.group("run") + ".dat"
                runs.add(run)
                packed.setdefault(os.path.join(folder, run), []).append(
                    (int(m.group("first")), int(m.group("end")), os.path.join(folder, name)))
        files += [os.path.join(folder, n) for n in sorted(runs, key=fsdaq_record.run_order)]
    for pieces in packed.values():
        pieces.sort()
    return files, packed


def _day_folder(folder):
    """True for a folder that is not a link; a link of a day's name (to
    another board's day, anywhere) is left out, and said."""
    st = fsdaq_files.lstat(folder)
    if st is not None and stat.S_ISDIR(st.st_mode):
        return True
    if st is not None and stat.S_ISLNK(st.st_mode):
        fsdaq_files.left_out(folder, "a link: never followed", stacklevel=4)
    return False


def _data_file(folder, name):
    """True for a regular file that is not a link; anything else of the
    name (a link, even to a regular file, a folder, a pipe) is left out,
    and said."""
    path = os.path.join(folder, name)
    st = fsdaq_files.lstat(path)
    if st is not None and stat.S_ISREG(st.st_mode):
        return True
    fsdaq_files.left_out(path, "vanished" if st is None else fsdaq_files._kind(st.st_mode), stacklevel=4)
    return False


def forget(dat_path):
    """Drops what the archive believes of a data file (its index, and its
    board's catalogue, which holds a copy): after records were found not
    to be what these said, the next open reads the file again."""
    board_dir = os.path.dirname(os.path.dirname(os.path.abspath(dat_path)))
    manifest = os.path.join(board_dir, MANIFEST)
    for path in (fsdaq_index.companion_path(dat_path), fsdaq_index.cache_path(dat_path),
                 manifest, fsdaq_index.cache_path(manifest)):
        try:
            os.unlink(path)
        except OSError:
            pass


def data_files(board_dir):
    """Every .dat file of a board in the order its runs started."""
    return scan_board(board_dir)[0]


def _manifest_digest(state):
    """The SHA-256 of a manifest's text without its digest: json keeps the
    keys' order and a float's digits, so the text read back is the text
    written."""
    return hashlib.sha256(json.dumps(state, separators=(",", ":")).encode()).hexdigest()


def _key(st):
    return list(fsdaq_index.stat_key(st))


def _settled(entry, st, now_ns):
    """An entry believed for a file in the state `st`: taken from that very
    state once the file had been still for a second, or (a data file's
    index) made by the records' writer after its last write."""
    return (entry is not None and isinstance(entry.get("key"), list) and len(entry["key"]) == 5
            and fsdaq_index.believed(entry["key"], entry.get("taken_ns", 0), entry.get("w") is True, st))


def _stat(path):
    """lstat of a regular file that is not a link, else None."""
    st = fsdaq_files.lstat(path)
    return st if st is not None and stat.S_ISREG(st.st_mode) else None


def _number(value):
    try:
        v = float(value)
    except (TypeError, ValueError):
        return None
    return v if math.isfinite(v) else None


def _position(sidecar):
    """The sidecar's position as the reader shows it, or None."""
    p = sidecar.get("position") if sidecar else None
    if not isinstance(p, dict):
        return None
    lat, lon = _number(p.get("latitude_deg")), _number(p.get("longitude_deg"))
    if lat is None or lon is None:
        return None
    return {"latitude": lat, "longitude": lon, "altitude": _number(p.get("altitude_m")),
            "satellites": p.get("satellites"), "hdop": _number(p.get("hdop")), "read_utc": p.get("read_utc")}


def _digest(path, sidecar, wavelength_info):
    """What the reader needs of a run's description."""
    meta = dict(sidecar) if sidecar is not None else {}
    if not isinstance(meta.get("device"), dict):
        meta["device"] = {}
    device = dict(meta["device"])
    if not device.get("wavelengths_nm") and wavelength_info:
        device["wavelengths_nm"] = wavelength_info
        device.setdefault("pixels", len(wavelength_info))
    meta["device"] = device
    pixels = fsdaq_record.pixels(meta)
    wavelengths = [None if v is None else float(v) for v in (device.get("wavelengths_nm") or [])][:pixels]
    steps = None
    clock = sidecar.get("clock") if sidecar else None
    if isinstance(clock, dict):
        steps = sorted({int(s["before_record"]) for s in clock.get("steps") or []
                        if isinstance(s, dict) and isinstance(s.get("before_record"), (int, float))})
    settings = meta.get("settings") if isinstance(meta.get("settings"), dict) else {}
    fs = settings.get("FS") if isinstance(settings.get("FS"), dict) else {}
    software = meta.get("software") if isinstance(meta.get("software"), dict) else {}
    table = meta.get("dark_table") if isinstance(meta.get("dark_table"), dict) else {}
    return {
        "device": {"serial_number": str(device.get("serial_number") or ""), "model": str(device.get("model") or ""),
                   "pixels": pixels, "wavelengths_nm": wavelengths},
        "dark_applied": fsdaq_record.dark_applied(meta),
        "steps": steps,
        "settings": settings,
        "software": f"{software.get('name', 'fsdaq')} {software.get('version', '')}".strip(),
        "dark_table_sha256": str(table.get("sha256") or ""),
        "depth": _number(fs.get("Depth")),
        "min_si_ms": _number(fs.get("MinSI")),
        "position": _position(sidecar),
        # The sun's schedule the run was taken under (FS/SunMinElevation):
        # its limit and the place it judged the sun for.
        "sun_schedule": sidecar.get("sun_schedule") if sidecar and isinstance(sidecar.get("sun_schedule"), dict)
        else None,
        # What the board's clock was worth: the daemon refuses a GPS date
        # before its build, and says whether GPS set the clock.
        "build_date": str(software.get("build_date") or ""),
        "clock_outcome": str(clock.get("outcome") or "") if isinstance(clock, dict) else "",
    }


def _device_id(device):
    text = json.dumps(device, sort_keys=True)
    return hashlib.sha1(text.encode()).hexdigest()[:16]


class Device(tuple):
    """(serial number, model, pixels, wavelengths): what makes a device.
    A board has a few and thousands of runs: the hash of its 2048
    wavelengths is taken once."""

    def __hash__(self):
        try:
            return self._hash
        except AttributeError:
            self._hash = tuple.__hash__(self)
            return self._hash

    def __eq__(self, other):
        return self is other or tuple.__eq__(self, other)

    def __ne__(self, other):
        return not self == other


class Claims:
    """What an index says of some records (their times and integration
    times, views of the index), carried to the task that reads them. Its
    text is short: a graph's name is made from the text of its pieces."""

    __slots__ = ("times", "integration")

    def __init__(self, times, integration):
        self.times, self.integration = times, integration

    def __repr__(self):
        return f"Claims({len(self.times)})"

    def __getstate__(self):
        return (self.times, self.integration)

    def __setstate__(self, state):
        self.times, self.integration = state


class Run:
    """One data file as the catalogue knows it."""

    def __init__(self, catalog, path, st, entry, meta, position):
        self.catalog, self.path, self.st, self.entry = catalog, path, st, entry
        self.n = int(entry["n"])
        self.first_ms = entry["t0"] if entry["t0"] is not None else math.inf
        self.lowest_ms = entry["tmin"] if entry["tmin"] is not None else math.inf
        self.highest_ms = entry["tmax"] if entry["tmax"] is not None else -math.inf
        self.finite = bool(entry.get("finite"))  # every record's time is a number
        self.meta = meta
        self.device = catalog.device(meta["device"])
        self.pixels = self.device[2]
        self.dark_applied = bool(meta["dark_applied"])
        self.position = position
        self._index = None

    def index(self):
        if self._index is None:
            self._index = self.catalog.index_of(self)
        return self._index

    def times(self):
        return self.index().times if self.n else np.zeros(0)

    def expect(self, first, stop):
        """What records [first, stop) are, as this run saw them: the file's
        inode, the records' first and last times, and every record's time
        and integration time as the index gave them (views, not copies),
        all checked when the records are read: a record is never shown
        under a time or an integration time it does not hold."""
        t = self.times()
        return (self.st.st_ino, float(t[first]), float(t[stop - 1]),
                Claims(t[first:stop], self.integration()[first:stop]))

    def integration(self):
        return self.index().integration if self.n else np.zeros(0, "<u4")

    def wavelengths(self, width):
        w = np.full(width, np.nan)
        given = np.array([np.nan if v is None else v for v in self.device[3]], dtype="f8")
        k = min(len(given), self.pixels, width)
        w[:k] = given[:k]
        return w

    def saturation_level(self):
        """What a stored pixel of this run is saturated at (fsdaq_dark):
        full scale (FS/Depth) where nothing was subtracted; where dark was
        subtracted, Depth less the dark row of each record's own
        integration time when the board's table is the one the sidecar
        names, else Depth less a share of full scale; None without a Depth."""
        depth = self.meta.get("depth")
        if depth is None or depth <= 0:
            return None
        if not self.dark_applied:
            return depth
        rows = self.catalog.dark_rows(self.meta.get("dark_table_sha256"))
        if rows is not None:
            return fsdaq_dark.Threshold(int(depth), rows)
        return depth * (1 - fsdaq_dark.DARK_SHARE)

    def may_hold(self, start_ms, end_ms):
        """False when no record of the file is stamped in [start, end)."""
        if self.n == 0:
            return False
        if start_ms is None and end_ms is None:
            return True
        lo = -math.inf if start_ms is None else start_ms
        hi = math.inf if end_ms is None else end_ms
        return self.lowest_ms < hi and self.highest_ms >= lo

    def select(self, start_ms, end_ms):
        """Indices, in file order, of the records stamped in [start, end)."""
        if not self.may_hold(start_ms, end_ms) and (start_ms is not None or end_ms is not None):
            return np.zeros(0, dtype=np.int64)
        t = self.times()
        if start_ms is None and end_ms is None:
            return np.arange(len(t))
        if ((start_ms is None or self.lowest_ms >= start_ms) and (end_ms is None or self.highest_ms < end_ms)
                and len(t) == self.n and self.finite):
            return np.arange(len(t))  # every record: the catalogue's span says so
        keep = np.ones(len(t), dtype=bool)
        if start_ms is not None:
            keep &= t >= start_ms
        if end_ms is not None:
            keep &= t < end_ms
        return np.flatnonzero(keep)


class Catalog:
    """A board's catalogue: the manifest, and beside it the pack of every
    settled file's index (times, then integration times, file after file),
    so that an open of an unchanged board reads two files whatever its
    number of data files."""

    def __init__(self, board_dir):
        self.board_dir = os.fspath(board_dir)
        if os.path.islink(self.board_dir):
            # The board's folder is the archive's own (no key can replace
            # it): a link its owner made is taken, once, for the folder.
            self.board_dir = os.path.realpath(self.board_dir)
        self.path = os.path.join(self.board_dir, MANIFEST)
        self.state = self._load()
        self.devices = self.state["devices"]
        self.dirty = False
        self.pack_stale = False  # an entry changed: the pack is made anew at the save
        self._runs = None
        self._dark_table = None
        self._device_objects = {}
        self._pack = None

    def device(self, device_id):
        """The one Device object of a device id."""
        if device_id not in self._device_objects:
            d = self.devices[device_id]
            self._device_objects[device_id] = Device((d["serial_number"], d["model"], int(d["pixels"]),
                                                      tuple(d["wavelengths_nm"])))
        return self._device_objects[device_id]

    # --- the manifest and the pack ---------------------------------------------

    def _empty(self):
        return {"version": VERSION, "files": {}, "metas": {}, "devices": {}, "wavelength_info": None,
                "dark_table": None, "pack": None}

    def _places(self, path):
        # Beside the board's files only as their owner (root reading the
        # archive leaves nothing of its own there).
        if fsdaq_files.may_write(self.board_dir):
            return (path, fsdaq_index.cache_path(path))
        return (fsdaq_index.cache_path(path),)

    def _load(self):
        for path in (self.path, fsdaq_index.cache_path(self.path)):
            try:
                state = fsdaq_files.read_json(path, limit=1 << 30)
            except (OSError, ValueError):
                continue
            # A manifest damaged into other valid JSON (a device id, a count)
            # would be believed: it carries the SHA-256 of its own text.
            digest = state.pop("sha256", None) if isinstance(state, dict) else None
            if isinstance(state, dict) and state.get("version") == VERSION and digest == _manifest_digest(state) \
                    and all(isinstance(state.get(k), dict) for k in ("files", "metas", "devices")):
                for k in ("wavelength_info", "dark_table", "pack"):
                    state.setdefault(k, None)
                self.where = path
                return state
        self.where = None
        return self._empty()

    def save(self):
        if self.pack_stale:
            self._write_pack()
        if not self.dirty:
            return
        # Descriptions and devices no file names any more go (a day pruned from the archive).
        metas = {e["meta"] for e in self.state["files"].values()}
        self.state["metas"] = {k: v for k, v in self.state["metas"].items() if k in metas}
        used = {m["device"] for m in self.state["metas"].values()}
        self.state["devices"] = {k: v for k, v in self.devices.items() if k in used}
        self.devices = self.state["devices"]
        blob = json.dumps(dict(self.state, sha256=_manifest_digest(self.state)), separators=(",", ":")).encode()
        for path in self._places(self.path):
            try:
                fsdaq_index._write_file(path, blob)
                self.dirty = False
                self.where = path
                return
            except OSError:
                continue

    def _pack_path(self):
        return os.path.splitext(self.where or self.path)[0] + ".pack"

    def _write_pack(self):
        """Every file's index, file after file, under a new token; the
        manifest names the token, so a pack and a manifest that do not
        belong together are never read together. Where only some files
        changed (a ship's new records), their indexes are appended to the
        pack instead, and the pack is made anew only once what no file
        names any more outweighs the rest: an open after a ship reads and
        writes what the ship brought, not the board's whole pack."""
        runs = self._runs or []
        if self._append_pack(runs):
            return
        token = os.urandom(8).hex()
        parts, at = [PACK_MAGIC + token.encode()], len(PACK_MAGIC) + 16
        for run in runs:
            part = self._part(run)
            run.entry.update({"o": at, "c": binascii.crc32(part)})
            parts.append(part)
            at += len(part)
        self.state["pack"] = {"token": token, "bytes": at}
        self.dirty, self.pack_stale = True, False
        for path in self._places(self.path):
            try:
                fsdaq_index._write_file(os.path.splitext(path)[0] + ".pack", b"".join(parts))
                self.close()
                return
            except OSError:
                continue
        self.state["pack"] = None

    def _append_pack(self, runs):
        """Appends the indexes of the runs the pack lacks (none: files gone,
        their parts left unnamed); False when the pack is to be made anew."""
        import fcntl

        pack = self.state.get("pack")
        fresh = [r for r in runs if r.entry.get("o") is None]
        if not pack or len(fresh) == len(runs) or self.where is None:
            return False  # none to keep
        live = sum(12 * r.n for r in runs)
        try:
            f = fsdaq_files.open_regular(self._pack_path(), "r+b")  # never through a planted link
        except OSError:
            return False
        with f:
            fcntl.flock(f.fileno(), fcntl.LOCK_EX)  # another reader appending at once
            head = f.read(len(PACK_MAGIC) + 16)
            at = os.fstat(f.fileno()).st_size
            if head != PACK_MAGIC + pack["token"].encode() or at < pack["bytes"]:
                return False
            parts = [self._part(r) for r in fresh]
            if at + sum(len(p) for p in parts) > 2 * (live + len(head)):
                return False  # mostly parts no file names any more
            try:
                f.seek(at)
                f.write(b"".join(parts))
                f.flush()
            except OSError:
                f.truncate(at)
                return False
        for r, part in zip(fresh, parts):
            r.entry.update({"o": at, "c": binascii.crc32(part)})
            at += len(part)
        self.state["pack"] = {"token": pack["token"], "bytes": at}
        self.dirty, self.pack_stale = True, False
        self.close()
        return True

    @staticmethod
    def _part(run):
        index = run.index()
        return np.ascontiguousarray(index.times, "<f8").tobytes() + \
            np.ascontiguousarray(index.integration, "<u4").tobytes()

    def _pack_valid(self):
        pack = self.state.get("pack")
        if not pack or self.pack_stale:
            return False
        if self._pack is None:
            self._pack = {"file": None}
            try:
                f = fsdaq_files.open_regular(self._pack_path(), "rb")
                head = f.read(len(PACK_MAGIC) + 16)
                # Longer than the manifest says: parts another reader appended
                # since (each part read is checked by its CRC-32).
                if head == PACK_MAGIC + pack["token"].encode() and os.fstat(f.fileno()).st_size >= pack["bytes"]:
                    self._pack["file"] = f
                else:
                    f.close()
            except OSError:
                pass
        return self._pack["file"] is not None

    def read_packed(self, runs):
        """Loads the indexes of `runs` from the pack, parts that lie
        together in one read (a pack that grew holds parts no file names
        any more: those are not read)."""
        runs = sorted((r for r in runs if r._index is None and r.entry.get("o") is not None),
                      key=lambda r: r.entry["o"])
        if not runs or not self._pack_valid():
            return
        fd = self._pack["file"].fileno()
        k = 0
        while k < len(runs):
            lo, hi, j = runs[k].entry["o"], runs[k].entry["o"] + 12 * runs[k].n, k + 1
            while j < len(runs) and runs[j].entry["o"] <= hi + READ_THROUGH:
                hi = max(hi, runs[j].entry["o"] + 12 * runs[j].n)
                j += 1
            blob = os.pread(fd, hi - lo, lo)
            for r in runs[k:j]:
                self._take_part(r, memoryview(blob)[r.entry["o"] - lo : r.entry["o"] - lo + 12 * r.n])
            k = j

    def _take_part(self, r, part):
        n = r.n
        if len(part) != 12 * n or binascii.crc32(part) != r.entry.get("c"):
            # Damaged where it lies: this run's own index file decides,
            # and the pack is made anew.
            self.pack_stale = self.dirty = True
            return
        times = np.frombuffer(part, "<f8", n, 0)
        integration = np.frombuffer(part, "<u4", n, 8 * n)
        r._index = fsdaq_index.Index(times, integration, tuple(r.entry["key"]), r.entry["taken_ns"], "pack",
                                     r.entry.get("w") is True)

    def close(self):
        if self._pack and self._pack["file"] is not None:
            self._pack["file"].close()
        self._pack = None

    # --- what the board's files say ------------------------------------------

    def _wavelength_info(self):
        path = os.path.join(self.board_dir, "WavelengthInfo.txt")
        st = _stat(path)
        if st is None:
            return []
        cached = self.state["wavelength_info"]
        if _settled(cached, st, fsdaq_index._now_ns()):
            return cached["wavelengths"]
        wavelengths = fsdaq_record.read_wavelength_file(path)
        self.state["wavelength_info"] = {"key": _key(st), "taken_ns": fsdaq_index._now_ns(),
                                         "wavelengths": wavelengths}
        self.dirty = True
        return wavelengths

    def dark_table(self):
        """The board's DCTable.txt: its SHA-256 and its largest value, or None."""
        if self._dark_table is not None:
            return self._dark_table or None
        path = os.path.join(self.board_dir, "DCTable.txt")
        st = _stat(path)
        cached = self.state["dark_table"]
        if st is None:
            self._dark_table = {}
        elif _settled(cached, st, fsdaq_index._now_ns()):
            self._dark_table = cached
        else:
            try:
                blob = fsdaq_files.read_bytes(path)
            except OSError:
                blob = b""
            values = [int(v) for line in blob.decode("ascii", "replace").splitlines()
                      for v in line.split(",")[1:] if v.strip().lstrip("-").isdigit()]
            self._dark_table = {"key": _key(st), "taken_ns": fsdaq_index._now_ns(),
                                "sha256": hashlib.sha256(blob).hexdigest(), "max": max(values, default=0)}
            self.state["dark_table"] = self._dark_table
            self.dirty = True
        return self._dark_table or None

    def dark_rows(self, sha256):
        """The board's DCTable.txt rows (fsdaq_dark.parse_table) when its
        SHA-256 is `sha256` (the table a run's sidecar names), else None:
        read once a process, never cached in the manifest (a table is
        28 x 4096 values)."""
        table = self.dark_table()
        if not sha256 or not table or table["sha256"] != sha256:
            return None
        if getattr(self, "_dark_rows", None) is None or self._dark_rows[0] != sha256:
            try:
                blob = fsdaq_files.read_bytes(os.path.join(self.board_dir, "DCTable.txt"))
            except OSError:
                blob = b""
            rows = fsdaq_dark.parse_table(blob) if hashlib.sha256(blob).hexdigest() == sha256 else None
            self._dark_rows = (sha256, rows)
        return self._dark_rows[1]

    def _meta(self, path, entry, now):
        """The run's description, from the manifest while its sidecar is
        unchanged (or, without one, while WavelengthInfo.txt is)."""
        st = _stat(path[:-4] + ".json" if path.endswith(".dat") else fsdaq_record.sidecar_path(path))
        metas = self.state["metas"]
        if entry.get("meta") in metas:
            if st is not None and _settled(entry.get("sidecar"), st, now):
                return metas[entry["meta"]], entry.get("position")
            if st is None and entry.get("sidecar") is None and \
                    entry.get("wavelength_key") == (self.state["wavelength_info"] or {}).get("key"):
                return metas[entry["meta"]], entry.get("position")
        sidecar = fsdaq_record.read_sidecar(path) if st is not None else None
        digest = _digest(path, sidecar, [] if sidecar and (sidecar.get("device") or {}).get("wavelengths_nm")
                         else self._wavelength_info())
        device_id = _device_id(digest["device"])
        self.devices.setdefault(device_id, digest["device"])
        digest["device"] = device_id
        # Runs of a board mostly share one description; the position is each run's own.
        position = digest.pop("position")
        meta_id = _device_id(digest)
        metas.setdefault(meta_id, digest)
        entry.update({"meta": meta_id, "position": position,
                      "sidecar": {"key": _key(st), "taken_ns": now} if st is not None else None,
                      "wavelength_key": (self.state["wavelength_info"] or {}).get("key") if st is None else None})
        self.dirty = True
        return metas[meta_id], position

    def runs(self):
        """Every data file of the board as a Run, the catalogue brought up to
        date with the files (and saved)."""
        if self._runs is not None:
            return self._runs
        try:
            return self._catalogue_runs()
        except (KeyError, TypeError, ValueError, AttributeError, IndexError):
            if self.where is None:
                raise  # made from the files themselves: not the manifest's fault
            # A manifest whose entries do not fit together, whole as its text
            # may be: the files themselves are read again.
            self.close()
            self.state, self.where = self._empty(), None
            self.devices, self._device_objects, self._runs = self.state["devices"], {}, None
            self.dirty = self.pack_stale = True
            return self._catalogue_runs()

    def _catalogue_runs(self):
        files = self.state["files"]
        seen, runs = set(), []
        self._wavelength_info()  # refreshed once (a stat), before any run leans on it
        now = fsdaq_index._now_ns()
        prefix = len(self.board_dir.rstrip(os.sep)) + 1
        files_now, packed = scan_board(self.board_dir)
        for path in files_now:
            rel = path[prefix:]
            st = _stat(path)
            if path in packed and fsdaq_pack.pending(path, packed[path], st):
                if not self._restore(path, packed[path]):
                    fsdaq_files.left_out(path, "changed since the archive restored it, by no restore: read again "
                                         "once the archive's owner restores it (fsdaq-fleet restore)")
                    continue
                st = _stat(path)
            if st is None or not stat.S_ISREG(st.st_mode):
                continue  # containers of a name that is no file here
            seen.add(rel)
            entry = files.get(rel)
            index = None
            if entry is None or not _settled(entry, st, now) or entry.get("o") is None:
                index = fsdaq_index.load(path, st)
                entry = self._entry_from(index, entry or {})
                files[rel] = entry
                self.dirty = self.pack_stale = True
            meta, position = self._meta(path, entry, now)
            run = Run(self, path, st, entry, meta, position)
            run._index = index
            runs.append(run)
        for rel in set(files) - seen:
            del files[rel]
            self.dirty = self.pack_stale = True
        self._runs = runs
        self.save()
        return runs

    def _restore(self, path, pieces):
        """The data file brought up to the containers shipped for it; said
        once, and the containers left for fsdaq-fleet restore, where the
        archive cannot be written. False when the file may not be read as it
        is: written since its restoring by no restore (a key's copy sent
        again in place), its records perhaps not the board's."""
        try:
            fsdaq_pack.restore(path, pieces)
        except OSError as e:
            import warnings

            warnings.warn(f"{path}: shipped containers not restored ({e.strerror}): run fsdaq-fleet restore "
                          f"as the archive's owner", RuntimeWarning, stacklevel=3)
            return not fsdaq_pack.changed_since_restored(path, _stat(path))
        return True

    def _entry_from(self, index, entry):
        finite = index.times[np.isfinite(index.times)]
        out = dict(entry)
        out.update({
            "key": list(index.stat_key), "taken_ns": index.indexed_ns, "n": index.n,
            "t0": float(index.times[0]) if index.n and np.isfinite(index.times[0]) else None,
            "tmin": float(finite.min()) if finite.size else None,
            "tmax": float(finite.max()) if finite.size else None,
            "finite": bool(finite.size == index.n),
            "w": bool(index.by_writer),
            "o": None,
        })
        return out

    def index_of(self, run):
        self.read_packed([run])
        if run._index is not None:
            return run._index
        index = fsdaq_index.load(run.path, run.st)
        if index.n > run.n:
            # Records appended since the catalogue was read: the run keeps
            # the records it was catalogued with.
            index = fsdaq_index.Index(index.times[: run.n], index.integration[: run.n], index.stat_key,
                                      index.indexed_ns, index.source, index.by_writer)
        run.n = index.n  # and never more than the file holds now
        return index
