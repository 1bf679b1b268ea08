"""Shipping containers of records, and their restoration at the archive.

fsdaq-ship (by default) sends a data file's records as containers beside it,
"hh_mm_ss.FIRST-END.fsz" (written by fsdaq-pack): a header line

    FSDAQZ2 first=F records=N record_bytes=16400 sha256=HEX

then zstd of the N records told by what the records before them predict
(version 2, written since the archive could read it; tools/pack/RecordPack.h
is the writer's account):

- N scales, int64 little-endian, one a record;
- then the zigzagged remainder of each of the record's 4100 words, byte b of
  word w of record r at ((b x 4100) + w) x N + r. A pixel word (1 to 4096)
  remains from the sum S of that pixel in the up to four records before it
  (as signed 32-bit values) times the record's scale: predicted
  (S x scale + 2^23) >> 24, in 64-bit arithmetic; the other words
  (integration time, temperature, the time's two words) remain from the
  same word of the record before (0 before the first), modulo 2^32.

Version 1 ("FSDAQZ1", still read: containers shipped before, and boards
not yet updated) is the records' own bytes laid out in the same planes.
Spectra of a detector's noise shrink to about 0.15 of their size in
version 2, 0.18 to 0.21 in version 1 (rsync's own zstd at level 3 leaves
0.27); docs/archive.md has the figures.

The archive restores "hh_mm_ss.dat" from its containers, byte for byte:
each container's records are checked against its SHA-256, then written at
their place in the file; a container that starts past the file's whole
records waits for the ones before it. Records already in the file are
compared with the container's and rewritten from it where they differ (a
copy appended raw by an older fsdaq-ship, cut short or torn).
"""

import hashlib
import os
import re
import subprocess

import numpy as np

import fsdaq_record

RECORD_BYTES = fsdaq_record.RECORD_BYTES
WORDS = RECORD_BYTES // 4
NAME_RE = re.compile(r"^(?P<run>[^.].*)\.(?P<first>\d{9})-(?P<end>\d{9})\.fsz$")
HEADER_RE = re.compile(rb"^FSDAQZ([12]) first=(\d+) records=(\d+) record_bytes=16400 sha256=([0-9a-f]{64})\n")
PIXELS = slice(1, 4097)  # the words of the pixel counts
HISTORY = 4  # records before one that predict its pixels
SCALE_SHIFT = 24
SCALE_LIMIT = 1 << 29


class ContainerError(ValueError):
    pass


def _unzstd(blob):
    try:
        from numcodecs import Zstd

        return bytes(Zstd().decode(blob))
    except (ImportError, RuntimeError):  # no numcodecs, or a frame without its size
        r = subprocess.run(["zstd", "-d", "-q", "-c"], input=blob, capture_output=True, check=False)
        if r.returncode != 0:
            raise ContainerError(r.stderr.decode(errors="replace").strip() or "zstd failed")
        return r.stdout


def untranspose(payload, records):
    planes = np.frombuffer(payload, dtype="u1").reshape(4, WORDS, records)
    return np.ascontiguousarray(planes.transpose(2, 1, 0)).tobytes()


def unzigzag(words):
    """uint32 zigzag -> the int32 values, as uint32 bits."""
    return (words >> np.uint32(1)) ^ (np.uint32(0) - (words & np.uint32(1)))


def unpredict(payload, records):
    """A version 2 payload -> the records' bytes (see the module's notes)."""
    scales = np.frombuffer(payload, "<i8", records)
    if records and (np.abs(scales) >= SCALE_LIMIT).any():
        raise ContainerError("a scale out of range")
    rest = unzigzag(np.frombuffer(payload, "u1", offset=8 * records).reshape(4, WORDS, records)
                    .transpose(2, 1, 0).copy().view("<u4").reshape(records, WORDS))
    out = np.empty((records, WORDS), "<u4")
    other = [0, WORDS - 3, WORDS - 2, WORDS - 1]
    out[:, other] = np.cumsum(rest[:, other], axis=0, dtype="<u4")  # wraps modulo 2^32, as written
    pixels = out[:, PIXELS].view("<i4")
    remains = rest[:, PIXELS].view("<i4").astype(np.int64)
    history = np.zeros(PIXELS.stop - PIXELS.start, np.int64)
    half = np.int64(1 << (SCALE_SHIFT - 1))
    for r in range(records):
        predicted = (history * scales[r] + half) >> SCALE_SHIFT
        pixels[r] = (predicted + remains[r]).astype(np.int32)  # modulo 2^32
        history += pixels[r]
        if r >= HISTORY:
            history -= pixels[r - HISTORY]
    return out.tobytes()


def transpose(raw):
    records = len(raw) // RECORD_BYTES
    return np.ascontiguousarray(np.frombuffer(raw, "u1").reshape(records, WORDS, 4).transpose(2, 1, 0)).tobytes()


def read_container(path):
    """(first record, records' bytes) of a container, checked against its
    header's count and SHA-256; ContainerError when it is not whole."""
    with open(path, "rb") as f:
        blob = f.read()
    m = HEADER_RE.match(blob)
    if not m:
        raise ContainerError(f"{path}: not a container (no FSDAQZ1 or FSDAQZ2 header)")
    version, first, records, digest = int(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4).decode()
    try:
        payload = _unzstd(blob[m.end():])
    except Exception as e:  # a cut or damaged frame
        raise ContainerError(f"{path}: {e}") from None
    want = records * RECORD_BYTES + (8 * records if version == 2 else 0)
    if len(payload) != want:
        raise ContainerError(f"{path}: {len(payload)} bytes unpacked, {records} records announced")
    try:
        raw = unpredict(payload, records) if version == 2 else untranspose(payload, records)
    except ContainerError as e:
        raise ContainerError(f"{path}: {e}") from None
    if hashlib.sha256(raw).hexdigest() != digest:
        raise ContainerError(f"{path}: its records do not match their SHA-256")
    return first, raw


def containers(folder):
    """{data file path: [(first, end, container path)] sorted} of a day folder."""
    out = {}
    for name in os.listdir(folder):
        m = NAME_RE.match(name)
        if m:
            out.setdefault(os.path.join(folder, m.group("run") + ".dat"), []).append(
                (int(m.group("first")), int(m.group("end")), os.path.join(folder, name)))
    for v in out.values():
        v.sort()
    return out


def _state_path(dat_path):
    folder, name = os.path.split(dat_path)
    return os.path.join(folder, "." + name[:-4] + ".restored")


def _restored_up_to(dat_path, st):
    """The end of the containers this file was last brought up to, while it
    is the very file (inode) and still holds them; else 0."""
    try:
        with open(_state_path(dat_path), encoding="ascii") as f:
            ino, end = (int(v) for v in f.read().split())
    except (OSError, ValueError):
        return 0
    return end if ino == st.st_ino and st.st_size >= end * RECORD_BYTES else 0


def aside_path(container):
    """Where a damaged container is moved: a hidden name the board's ship
    neither sends to nor deletes, so the next ship sends the container
    again (rsync would otherwise take the damaged copy, of the same size
    and time, for the board's)."""
    folder, name = os.path.split(container)
    return os.path.join(folder, "." + name + ".damaged")


ASIDE_RE = re.compile(r"^\.(?P<container>.+\.fsz)\.damaged$")


def set_aside(board_dir):
    """The board's damaged containers still waiting for the board to send
    them again: [path of the container, relative to the board]."""
    out = []
    for day in sorted(os.listdir(board_dir)):
        folder = os.path.join(board_dir, day)
        if not os.path.isdir(folder) or day.startswith("."):
            continue
        for name in sorted(os.listdir(folder)):
            m = ASIDE_RE.match(name)
            if m and not os.path.exists(os.path.join(folder, m.group("container"))):
                out.append(os.path.join(day, m.group("container")))
    return out


def _set_aside(path, why):
    import warnings

    try:
        os.replace(path, aside_path(path))
    except OSError as e:
        why = f"{why}; not moved aside ({e.strerror})"
    warnings.warn(f"{why}: moved aside, the board's next ship sends it again", RuntimeWarning, stacklevel=3)


def restore(dat_path, pieces, verify=False):
    """Brings the data file up to its containers; returns the records
    written. A container that cannot be read stops the file there: it is
    moved aside (and said), and the next ship brings it again whole.
    verify: every container is read again and every record compared with
    it, not only those not restored yet (bit rot at the archive, in a
    data file or a container, after its restoring).

    The file's index is written with its records: the restore holds every
    record it writes, so their times and integration times are taken from
    those bytes, and the records it wrote before from the index it left
    then (believed while the file is in the state that index names), so
    that no reader reads a record whole to learn what the restore knew."""
    import fcntl

    written = 0
    mode = "r+b" if os.path.exists(dat_path) else "w+b"
    with open(dat_path, mode) as f:
        # One restore of a file at a time (two readers opening at once):
        # the index it leaves speaks for the file as this restore left it.
        fcntl.flock(f.fileno(), fcntl.LOCK_EX)
        st = os.fstat(f.fileno())
        checked = 0 if verify else _restored_up_to(dat_path, st)
        whole = st.st_size // RECORD_BYTES
        known = _Known(dat_path, st, whole)
        if st.st_size != whole * RECORD_BYTES:
            f.truncate(whole * RECORD_BYTES)  # a torn tail: the containers have that record whole
        for first, end, path in pieces:
            if end <= checked:
                continue  # restored from these very containers before
            if first > whole:
                break  # an earlier container is still to come
            try:
                at, raw = read_container(path)
            except ContainerError as e:
                _set_aside(path, str(e))
                break
            if at != first or len(raw) != (end - first) * RECORD_BYTES:
                _set_aside(path, f"{path}: holds records {at} to {at + len(raw) // RECORD_BYTES}, not its name's")
                break
            try:
                os.unlink(aside_path(path))  # the damaged copy, now sent again whole
            except OSError:
                pass
            f.seek(first * RECORD_BYTES)
            # Records a raw copy already brought are kept where they agree.
            if f.read(len(raw)) != raw:
                f.seek(first * RECORD_BYTES)
                f.write(raw)
                written += end - first
            known.put(first, raw)
            whole, checked = max(whole, end), end
        f.flush()
        os.fsync(f.fileno())
        st = os.fstat(f.fileno())
        known.store(st)
    tmp = _state_path(dat_path) + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(f"{st.st_ino} {checked}\n")
    os.replace(tmp, _state_path(dat_path))
    return written


class _Known:
    """The times and integration times of a file's records that a restore
    knows without reading them: those of the index an earlier restore left
    (while the file is as it left it), and those of the records it writes."""

    _REC = np.dtype([("it", "<u4"), ("pad", "V", fsdaq_record.RECORD_DTYPE.fields["dTimes"][1] - 4),
                     ("t", "<f8")])

    def __init__(self, dat_path, st, whole):
        import fsdaq_index

        self.dat_path = dat_path
        self.times = np.zeros(whole, "<f8")
        self.integration = np.zeros(whole, "<u4")
        self.known = np.zeros(whole, bool)
        if whole == 0:
            return
        # The index this file has, believed as any reader would believe it
        # (made from the file, read where it is not: once, for a file that
        # was copied raw or restored before restores wrote indexes).
        index = fsdaq_index.load(dat_path, st)
        if index.stat_key == fsdaq_index.stat_key(st) and index.n <= whole:
            self.times[: index.n], self.integration[: index.n] = index.times, index.integration
            self.known[: index.n] = True

    def put(self, first, raw):
        block = np.frombuffer(raw, self._REC)
        end = first + len(block)
        if end > len(self.times):
            grow = end - len(self.times)
            self.times = np.concatenate([self.times, np.zeros(grow, "<f8")])
            self.integration = np.concatenate([self.integration, np.zeros(grow, "<u4")])
            self.known = np.concatenate([self.known, np.zeros(grow, bool)])
        self.times[first:end], self.integration[first:end] = block["t"], block["it"]
        self.known[first:end] = True

    def store(self, st):
        """The index of the file in the state `st` (taken after the last
        write), when every whole record is known; else none (the reader
        makes it from the file), never one of an earlier state."""
        import fsdaq_index

        whole = st.st_size // RECORD_BYTES
        if whole == len(self.known) and self.known.all():
            fsdaq_index.write(self.dat_path, self.times, self.integration, st, by_writer=True)
            return
        for index in (fsdaq_index.companion_path(self.dat_path), fsdaq_index.cache_path(self.dat_path)):
            try:
                os.unlink(index)
            except OSError:
                pass


def pending(dat_path, pieces, st=None):
    """True when the containers hold records the data file has not been
    brought up to."""
    if st is None:
        try:
            st = os.stat(dat_path)
        except OSError:
            return True
    return max(end for _, end, _ in pieces) > _restored_up_to(dat_path, st)


def restore_board(board_dir, verify=False):
    """Restores every data file of a board whose containers hold records it
    lacks (with verify: every data file with containers, each record
    compared with its container); returns {data file: records written}."""
    done = {}
    for day in sorted(os.listdir(board_dir)):
        folder = os.path.join(board_dir, day)
        if not os.path.isdir(folder):
            continue
        for dat, pieces in containers(folder).items():
            if verify or pending(dat, pieces):
                done[dat] = restore(dat, pieces, verify)
    return done
