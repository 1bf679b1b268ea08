"""Companion indexes of data files: each whole record's time and integration
time, 12 bytes a record, so that an archive is opened by reading 12 bytes a
record instead of the records themselves.

The index of "hh_mm_ss.dat" is ".hh_mm_ss.idx" beside it (hidden: fsdaq-ship
sends no hidden file, so each archive keeps its own), or, where that folder
cannot be written, a file of the same layout in the cache folder
($FSDAQ_INDEX_CACHE, else ~/.cache/fsdaq/index); where neither can be
written, the index lives in memory for this process.

Layout, little-endian: an 80-byte header (magic "FSDAQIX1", version, record
size, count n, then the data file's device, inode, size, modification and
change times in ns, when the index was made, in ns, the CRC-32 of the
file but for these 4 bytes, and 4 bytes of flags: bit 0, made by the
records' writer), then n record times (float64, ms since the epoch) and n
integration times (uint32, ms).

An index is a claim about a file, and it is checked before it is believed:

- It never holds more than the file's whole records; a torn tail is not
  indexed until it is whole.
- It is trusted as it stands only when the data file's inode, size,
  modification and change times are those it was made from, and the file
  had been still for a second before it was made (a write within the
  kernel's timestamp tick cannot hide behind an equal time), or the index
  was made by the one who wrote those records, from the very bytes it
  wrote, under the file's lock, after its last write (the archive's
  restoring from containers: see fsdaq_pack). The records' times a reader
  takes from it are checked again whenever records are read.
- Otherwise, a file of the same inode that grew (records appended: the
  daemon, rsync's --append) keeps the indexed records once every one of
  them is found unchanged in the file: its time and integration time,
  12 bytes a record read where they lie (a record's time and the next
  one's integration time are neighbours), so about a page a record, not
  the record; only the new records are read whole. A writer may rewrite
  earlier records in place while it appends (rsync's --append-verify
  resending a file that differs, the archive's restoring from
  containers): no record of the old part is taken on trust. Anything
  else is rebuilt from the file: another inode, a file that shrank or
  was rewritten at the same size, one indexed while it was still being
  written, a record that differs, an index that does not parse, is
  damaged (its CRC-32) or speaks of more records than the file holds.
"""

import binascii
import errno
import hashlib
import os
import stat
import struct

import numpy as np

import fsdaq_files
import fsdaq_record

RECORD_BYTES = fsdaq_record.RECORD_BYTES
MAGIC = b"FSDAQIX1"
VERSION = 1
HEADER = struct.Struct("<8sIIQQQQqqqII")
assert HEADER.size == 80
TIME_OFFSET = fsdaq_record.RECORD_DTYPE.fields["dTimes"][1]
# A file written to within this long before its index was made may change
# again without a change of its times.
SETTLE_NS = 1_000_000_000
READ_RECORDS = 1024  # records per read when an index is built (16 MB)


class Index:
    """Times (float64 ms) and integration times (uint32 ms) of a file's
    first n whole records, and the file's state they were taken from."""

    __slots__ = ("times", "integration", "stat_key", "indexed_ns", "source", "by_writer")

    def __init__(self, times, integration, stat_key, indexed_ns, source, by_writer=False):
        self.times, self.integration = times, integration
        self.stat_key, self.indexed_ns, self.source = stat_key, indexed_ns, source
        self.by_writer = by_writer

    @property
    def n(self):
        return len(self.times)


def stat_key(st):
    """What must not change for an index to stand as it is."""
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def companion_path(dat_path):
    folder, name = os.path.split(dat_path)
    return os.path.join(folder, "." + (name[:-4] if name.endswith(".dat") else name) + ".idx")


def cache_path(dat_path):
    top = os.environ.get("FSDAQ_INDEX_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "fsdaq", "index")
    digest = hashlib.sha256(os.path.abspath(dat_path).encode("utf-8", "surrogateescape")).hexdigest()
    return os.path.join(top, digest[:2], digest + ".idx")


def _read_fields(f, first, stop):
    """Times and integration times of records [first, stop) read whole, in blocks."""
    times = np.empty(stop - first, dtype="<f8")
    integration = np.empty(stop - first, dtype="<u4")
    rec = np.dtype([("it", "<u4"), ("pad", "V", TIME_OFFSET - 4), ("t", "<f8")])
    assert rec.itemsize == RECORD_BYTES
    for a in range(first, stop, READ_RECORDS):
        b = min(a + READ_RECORDS, stop)
        f.seek(a * RECORD_BYTES)
        block = np.frombuffer(f.read((b - a) * RECORD_BYTES), dtype=rec)
        if len(block) != b - a:
            raise _Shrunk(f"{f.name}: shorter than its size said while read")
        times[a - first : b - first] = block["t"]
        integration[a - first : b - first] = block["it"]
    return times, integration


def _fields_agree(f, index):
    """True when the file still holds every indexed time and integration
    time, bit for bit (a NaN time stays the NaN it was)."""
    n = index.n
    if n == 0:
        return True
    fd = f.fileno()
    # Record k's time (8 bytes at TIME_OFFSET) ends where record k+1's
    # integration time (its first 4 bytes) begins: one read of 12 bytes
    # gives both. The first integration time and the last time on their own.
    head = os.pread(fd, 4, 0)
    if head != index.integration[:1].astype("<u4").tobytes():
        return False
    times = index.times.astype("<f8", copy=False)
    integration = index.integration.astype("<u4", copy=False)
    want = np.empty(n - 1, dtype=[("t", "<f8"), ("it", "<u4")])
    want["t"], want["it"] = times[:-1], integration[1:]
    expected = want.tobytes()
    got = b"".join(os.pread(fd, 12, k * RECORD_BYTES + TIME_OFFSET) for k in range(n - 1))
    if got != expected:
        return False
    return os.pread(fd, 8, (n - 1) * RECORD_BYTES + TIME_OFFSET) == times[-1:].tobytes()


def _parse(blob):
    """An Index from an index file's bytes, or None when they are not one."""
    if len(blob) < HEADER.size:
        return None
    magic, version, record_bytes, n, dev, ino, size, mtime, ctime, indexed, crc, flags = HEADER.unpack_from(blob)
    if magic != MAGIC or version != VERSION or record_bytes != RECORD_BYTES:
        return None
    if len(blob) != HEADER.size + 12 * n or n * RECORD_BYTES > size:
        return None
    if _crc(blob) != crc:
        return None  # damaged where it lies
    times = np.frombuffer(blob, dtype="<f8", count=n, offset=HEADER.size)
    integration = np.frombuffer(blob, dtype="<u4", count=n, offset=HEADER.size + 8 * n)
    return Index(times, integration, (dev, ino, size, mtime, ctime), indexed, None, bool(flags & BY_WRITER))


def _serialise(index):
    dev, ino, size, mtime, ctime = index.stat_key
    payload = np.ascontiguousarray(index.times, "<f8").tobytes() + \
        np.ascontiguousarray(index.integration, "<u4").tobytes()
    blob = bytearray(HEADER.pack(MAGIC, VERSION, RECORD_BYTES, index.n, dev, ino, size, mtime, ctime,
                                 index.indexed_ns, 0, BY_WRITER if index.by_writer else 0) + payload)
    struct.pack_into("<I", blob, _CRC_AT, _crc(blob))
    return bytes(blob)


_CRC_AT = HEADER.size - 8
BY_WRITER = 1


def _crc(blob):
    """CRC-32 of an index file but for the CRC's own place."""
    view = memoryview(blob)
    return binascii.crc32(view[HEADER.size :], binascii.crc32(view[:_CRC_AT]))


def _read_file(path):
    try:
        return fsdaq_files.read_bytes(path)  # a link planted at its name is never read
    except OSError:
        return None


def _write_file(path, blob):
    """Whole or not at all: a temporary file renamed over the old one."""
    fsdaq_files.write_whole(path, blob)


_memory = {}  # indexes that could be written nowhere: by data file


def _stored(dat_path):
    """The index as stored (beside the file, else in the cache), or None."""
    for where in (companion_path, cache_path):
        path = where(dat_path)
        blob = _read_file(path)
        if blob is not None:
            index = _parse(blob)
            if index is not None:
                index.source = path
                return index
    return _memory.get(os.path.abspath(dat_path))


def _store(dat_path, index):
    blob = _serialise(index)
    # Beside the data file only as the folder's owner: root reading the
    # archive leaves nothing of its own in it.
    beside = fsdaq_files.may_write(os.path.dirname(os.path.abspath(dat_path)))
    for path in (companion_path(dat_path), cache_path(dat_path))[0 if beside else 1 :]:
        try:
            _write_file(path, blob)
            index.source = path
            _memory.pop(os.path.abspath(dat_path), None)
            return
        except OSError:
            continue
    index.source = None
    _memory[os.path.abspath(dat_path)] = index


def believed(key, indexed_ns, by_writer, st):
    """The file is in the very state a description of it was taken from,
    and had been still for a while before, or the description was made by
    the file's writer after its last write."""
    return tuple(key) == stat_key(st) and (by_writer or indexed_ns - key[4] >= SETTLE_NS)


def trusted_as_is(index, st):
    return index is not None and believed(index.stat_key, index.indexed_ns, index.by_writer, st)


def load(dat_path, st=None):
    """The index of a data file, checked against the file (see the module's
    notes), extended or rebuilt from the file as needed and stored again
    when it changed. `st`: the file's os.stat when already taken."""
    dat_path = os.fspath(dat_path)
    st = _regular_stat(dat_path) if st is None else st
    index = _stored(dat_path)
    if trusted_as_is(index, st):
        return index
    try:
        return _renew(dat_path, st, index)
    except _Shrunk:
        return _renew(dat_path, _regular_stat(dat_path), index)  # cut while it was read: once more


def _regular_stat(path):
    st = os.lstat(path)
    if not stat.S_ISREG(st.st_mode):
        raise fsdaq_files.LeftOut(errno.EINVAL, f"{path}: {fsdaq_files._kind(st.st_mode)}")
    return st


class _Shrunk(OSError):
    pass


def _renew(dat_path, st, index):
    """The index from the file in the state `st`, keeping what `index`
    holds of it when the file only grew."""
    # The state before the records are read: a write during the read shows
    # as a change at the next load.
    whole = st.st_size // RECORD_BYTES
    kept = None
    with fsdaq_files.open_regular(dat_path, "rb") as f:
        if hasattr(os, "posix_fadvise"):
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_RANDOM)
        grown = (index is not None and index.stat_key[:2] == (st.st_dev, st.st_ino)
                 and st.st_size > index.stat_key[2])
        if grown and index.n <= whole and _fields_agree(f, index):
            kept = index
        if hasattr(os, "posix_fadvise"):
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_SEQUENTIAL)
        first = kept.n if kept is not None else 0
        times, integration = _read_fields(f, first, whole)
    if kept is not None:
        times = np.concatenate([kept.times, times])
        integration = np.concatenate([kept.integration, integration])
    fresh = Index(times, integration, stat_key(st), _now_ns(), None)
    _store(dat_path, fresh)
    return fresh


def _now_ns():
    import time

    return time.time_ns()


def write(dat_path, times, integration, st=None, by_writer=False):
    """Stores an index made elsewhere (the one who wrote the records knows
    their times) for the file in its present state; load() checks it like
    any other. by_writer: made by the records' writer, from the bytes it
    wrote, under the file's lock, with `st` taken after its last write:
    believed at once (see the module's notes), where another index waits
    for the file to have been still for a second."""
    st = _regular_stat(dat_path) if st is None else st
    n = len(times)
    if n * RECORD_BYTES > st.st_size:
        raise ValueError(f"{dat_path}: {n} records indexed, the file holds {st.st_size // RECORD_BYTES}")
    index = Index(np.asarray(times, "<f8"), np.asarray(integration, "<u4"), stat_key(st), _now_ns(), None,
                  by_writer)
    _store(dat_path, index)
    return index
