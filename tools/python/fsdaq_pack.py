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

A board's key can write into its folder, so what the archive received is
kept where no key reaches: each container, once its records matched its
SHA-256, is copied to ARCHIVE/.fsdaq-kept/BOARD/DAY/ (beside the boards'
folders, in none of them) and never replaced, with the state of each data
file's restoring. A container changed or removed in the board's folder
after that is put back from the kept copy (and said), and a data file
changed in any way since it was restored (its inode, size, modification
or change time) is compared again with the kept containers and repaired.
Only the folder's owner restores: nothing is followed through a link.
"""

import errno
import hashlib
import os
import re
import stat
import subprocess
import warnings

import numpy as np

import fsdaq_files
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


def read_container(path, blob=None):
    """(first record, records' bytes) of a container, checked against its
    header's count and SHA-256; ContainerError when it is not whole.
    `blob`: the container's bytes when already read."""
    if blob is None:
        blob = fsdaq_files.read_bytes(path)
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
    for name in fsdaq_files.listdir(folder):
        m = NAME_RE.match(name)
        if m and fsdaq_files.is_regular(os.path.join(folder, name)):
            out.setdefault(os.path.join(folder, m.group("run") + ".dat"), []).append(
                (int(m.group("first")), int(m.group("end")), os.path.join(folder, name)))
    for v in out.values():
        v.sort()
    return out


KEPT = ".fsdaq-kept"


def kept_folder(dat_path):
    """Where the archive keeps what it received for a data file's day:
    ARCHIVE/.fsdaq-kept/BOARD/DAY, outside every board's folder."""
    day = os.path.dirname(os.path.abspath(dat_path))
    board = os.path.dirname(day)
    return os.path.join(os.path.dirname(board), KEPT, os.path.basename(board), os.path.basename(day))


def _state_path(dat_path):
    return os.path.join(kept_folder(dat_path), "." + os.path.basename(dat_path)[:-4] + ".restored")


def _file_key(st):
    return [st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns]


def _restored_up_to(dat_path, st):
    """The end of the containers this file was last brought up to, while it
    is the very file in the very state the restoring left (nothing wrote to
    it since: a board's key, a cut, a rewrite); else 0."""
    try:
        with fsdaq_files.open_regular(_state_path(dat_path), "r", encoding="ascii") as f:
            values = [int(v) for v in f.read().split()]
    except (OSError, ValueError):
        return 0
    if len(values) != 5 or st is None:
        return 0
    return values[4] if values[:4] == _file_key(st) else 0


def _kept_pieces(dat_path):
    """[(first, end, kept path)] of the containers kept for a data file."""
    folder, run = kept_folder(dat_path), os.path.basename(dat_path)[:-4]
    try:
        names = fsdaq_files.listdir(folder)
    except OSError:
        return []
    out = []
    for name in names:
        m = NAME_RE.match(name)
        if m and m.group("run") == run:
            out.append((int(m.group("first")), int(m.group("end")), os.path.join(folder, name)))
    return sorted(out)


def _read_or_none(path):
    try:
        return fsdaq_files.read_bytes(path)
    except FileNotFoundError:
        return None
    except fsdaq_files.LeftOut as e:
        fsdaq_files.left_out(path, str(e).split(": ", 1)[-1], stacklevel=5)
        return None


def _copy_with_time(blob, like, to):
    """`blob` written whole at `to`, with the times of `like` (the board's
    own: its next ship, comparing size and time, then finds it equal)."""
    fsdaq_files.write_whole(to, blob)
    st = fsdaq_files.lstat(like)
    if st is not None:
        os.utime(to, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False)


OTHERS = 4  # whole containers of other records kept for a name, at most


def _keep_other(kept_path, shipped, blob):
    """A whole container of other records under a name the archive holds
    already is kept too (beside the first, never restored): a key may send
    its records before the board, and the board's own must not be lost when
    it then prunes its day. At most OTHERS a name, so that a key cannot fill
    the archive's disk this way. What to add to the warning."""
    if blob is None:
        return ""
    try:
        read_container(shipped, blob)
    except ContainerError:
        return ""  # damaged: nothing of the board's in it
    folder, name = os.path.split(kept_path)
    digest = hashlib.sha256(blob).hexdigest()[:16]
    others = [n for n in fsdaq_files.listdir(folder) if n.startswith(f".{name}.") and n.endswith(".other")]
    path = os.path.join(folder, f".{name}.{digest}.other")
    if os.path.basename(path) in others:
        return f"; its other records are kept as {path}"
    if len(others) >= OTHERS:
        return f"; {OTHERS} other versions are kept already, this one is not"
    _copy_with_time(blob, shipped, path)
    return f"; its other records are kept as {path}"


def _container(dat_path, first, end, shipped):
    """The bytes of container [first, end) the archive stands by: the kept
    copy when there is one (a shipped copy that differs, or is gone, is put
    back from it and said), else the shipped one, kept once it checks out.
    None when neither is there; ContainerError for a shipped one that is
    not whole."""
    kept_path = os.path.join(kept_folder(dat_path), os.path.basename(shipped))
    kept = _read_or_none(kept_path)
    blob = _read_or_none(shipped)
    if kept is not None:
        if blob != kept:
            other = _keep_other(kept_path, shipped, blob)
            warnings.warn(f"{shipped}: {'removed' if blob is None else 'changed'} after the archive received it: "
                          f"put back as received (the archive keeps what it received){other}", RuntimeWarning,
                          stacklevel=4)
            _copy_with_time(kept, kept_path, shipped)
        return kept
    if blob is None:
        return None
    at, raw = read_container(shipped, blob)
    if at != first or len(raw) != (end - first) * RECORD_BYTES:
        raise ContainerError(f"{shipped}: holds records {at} to {at + len(raw) // RECORD_BYTES}, not its name's")
    _copy_with_time(blob, shipped, kept_path)
    return blob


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
    for day in sorted(fsdaq_files.listdir(board_dir)):
        folder = os.path.join(board_dir, day)
        if not fsdaq_files.is_folder(folder) or day.startswith("."):
            continue
        for name in sorted(fsdaq_files.listdir(folder)):
            m = ASIDE_RE.match(name)
            if m and fsdaq_files.lstat(os.path.join(folder, m.group("container"))) is None:
                out.append(os.path.join(day, m.group("container")))
    return out


def _set_aside(path, why):
    try:
        os.replace(path, aside_path(path))
    except OSError as e:
        why = f"{why}; not moved aside ({e.strerror})"
    warnings.warn(f"{why}: moved aside, the board's next ship sends it again", RuntimeWarning, stacklevel=3)


def _open_data_file(dat_path):
    """The data file for reading and writing, made when not there; never
    through a link (LeftOut: a link of its name is left as it is, and said)."""
    try:
        return fsdaq_files.open_regular(dat_path, "r+b")
    except FileNotFoundError:
        return open(dat_path, "r+b", opener=lambda p, _: fsdaq_files.open_fd(p, os.O_RDWR | os.O_CREAT | os.O_EXCL))


def all_pieces(dat_path, pieces):
    """The shipped containers and those the archive kept (a kept one whose
    shipped copy is gone stands in for it): [(first, end, shipped path)]."""
    out = {(a, b): p for a, b, p in pieces}
    folder = os.path.dirname(dat_path)
    for a, b, kept in _kept_pieces(dat_path):
        out.setdefault((a, b), os.path.join(folder, os.path.basename(kept)))
    return sorted((a, b, p) for (a, b), p in out.items())


def restore(dat_path, pieces, verify=False):
    """Brings the data file up to its containers; returns the records
    written. A container that cannot be read stops the file there: it is
    moved aside (and said), and the next ship brings it again whole.
    verify: every container is read again and every record compared with
    it, not only those not restored yet (bit rot at the archive, in a
    data file or a container, after its restoring). Only as the owner of
    the board's folder (PermissionError otherwise).

    The file's index is written with its records: the restore holds every
    record it writes, so their times and integration times are taken from
    those bytes, and the records it wrote before from the index it left
    then (believed while the file is in the state that index names), so
    that no reader reads a record whole to learn what the restore knew."""
    import fcntl

    folder = os.path.dirname(os.path.abspath(dat_path))
    board = os.path.dirname(folder)
    if not fsdaq_files.may_write(board) or not fsdaq_files.may_write(folder):
        raise PermissionError(errno.EACCES, f"not the archive's owner ({fsdaq_files.owner_name(board)})", dat_path)
    try:
        os.makedirs(kept_folder(dat_path), exist_ok=True)
    except OSError as e:
        raise PermissionError(e.errno, f"{os.path.dirname(board)}/{KEPT}: cannot be made ({e.strerror}): the "
                              f"archive's folder must be its owner's, as the boards' folders are") from None
    pieces = all_pieces(dat_path, pieces)
    written = 0
    with _open_data_file(dat_path) as f:
        # One restore of a file at a time (two readers opening at once):
        # the index it leaves speaks for the file as this restore left it.
        fcntl.flock(f.fileno(), fcntl.LOCK_EX)
        st = os.fstat(f.fileno())
        checked = 0 if verify else _restored_up_to(dat_path, st)
        whole = st.st_size // RECORD_BYTES
        known = _Known(dat_path, st, whole)
        if st.st_size != whole * RECORD_BYTES:
            f.truncate(whole * RECORD_BYTES)  # a torn tail: the containers have that record whole
        rewritten = False
        for first, end, path in pieces:
            if end <= checked:
                continue  # restored from these very containers before
            if first > whole:
                break  # an earlier container is still to come
            try:
                blob = _container(dat_path, first, end, path)
                if blob is None:
                    break  # not there (yet)
                at, raw = read_container(path, blob)
            except ContainerError as e:
                _set_aside(path, str(e))
                break
            try:
                os.unlink(aside_path(path))  # the damaged copy, now sent again whole
            except OSError:
                pass
            f.seek(first * RECORD_BYTES)
            # Records a raw copy already brought are kept where they agree.
            if f.read(len(raw)) != raw:
                rewritten |= first < whole
                f.seek(first * RECORD_BYTES)
                f.write(raw)
                written += end - first
            known.put(first, raw)
            whole, checked = max(whole, end), end
        f.flush()
        os.fsync(f.fileno())
        st = os.fstat(f.fileno())
        if rewritten:
            # Records changed in place, not only appended: no index of the
            # file before stands (the one this restore knows is written next).
            import fsdaq_index

            for index in (fsdaq_index.companion_path(dat_path), fsdaq_index.cache_path(dat_path)):
                try:
                    os.unlink(index)
                except OSError:
                    pass
        known.store(st)
    fsdaq_files.write_whole(_state_path(dat_path), " ".join(map(str, _file_key(st) + [checked])).encode() + b"\n")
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
    brought up to, or the file changed since it was."""
    if st is None:
        st = fsdaq_files.lstat(dat_path)
        if st is None or not stat.S_ISREG(st.st_mode):
            return st is None
    return max(end for _, end, _ in all_pieces(dat_path, pieces)) > _restored_up_to(dat_path, st)


def restore_board(board_dir, verify=False):
    """Restores every data file of a board whose containers hold records it
    lacks (with verify: every data file with containers, each record
    compared with its container); returns {data file: records written}.
    A data file's name that is a link is left out, and said."""
    done = {}
    days = set(fsdaq_files.listdir(board_dir))
    kept_board = os.path.join(os.path.dirname(os.path.abspath(board_dir)), KEPT, os.path.basename(board_dir))
    days |= {d for d in fsdaq_files.listdir(kept_board)} if fsdaq_files.is_folder(kept_board) else set()
    for day in sorted(days):
        folder = os.path.join(board_dir, day)
        if day.startswith("."):
            continue
        st = fsdaq_files.lstat(folder)
        if st is not None and stat.S_ISLNK(st.st_mode):
            fsdaq_files.left_out(folder, "a link: never followed")
            continue
        if st is None:
            os.mkdir(folder)  # a day a key removed: brought back from what the archive kept
        elif not stat.S_ISDIR(st.st_mode):
            continue
        found = containers(folder)
        for kept in (_kept_runs(board_dir, day)):
            found.setdefault(os.path.join(folder, kept), [])
        for dat, pieces in sorted(found.items()):
            st = fsdaq_files.lstat(dat)
            if st is not None and not stat.S_ISREG(st.st_mode):
                fsdaq_files.left_out(dat, fsdaq_files._kind(st.st_mode))
                continue
            try:
                if verify or pending(dat, pieces):
                    done[dat] = restore(dat, pieces, verify)
            except fsdaq_files.LeftOut as e:
                fsdaq_files.left_out(dat, str(e).split(": ", 1)[-1])
    return done


def _kept_runs(board_dir, day):
    """Names of the data files ("hh_mm_ss.dat") of a day the archive kept
    containers of."""
    folder = os.path.join(os.path.dirname(os.path.abspath(board_dir)), KEPT, os.path.basename(board_dir), day)
    names = fsdaq_files.listdir(folder) if fsdaq_files.is_folder(folder) else []
    return {m.group("run") + ".dat" for m in map(NAME_RE.match, names) if m}


def _header(path):
    """(first, records, sha256) of a container's header line, or None."""
    try:
        with fsdaq_files.open_regular(path, "rb") as f:
            m = HEADER_RE.match(f.read(256))
    except OSError:
        return None
    return (int(m.group(2)), int(m.group(3)), m.group(4).decode()) if m else None


def packed_end(dat_path):
    """The records packed so far: the end of the file's last container."""
    pieces = containers(os.path.dirname(os.path.abspath(dat_path))).get(os.path.abspath(dat_path), [])
    return max((end for _, end, _ in pieces), default=0)


def verify(dat_path):
    """True when the data file's containers hold every whole record it has,
    one after another with no gap (a torn tail holds none), and each names, by its SHA-256, the very
    records the file holds now in its range (a record rewritten after it
    was packed is not the one that was shipped). The board's prune asks
    this before a day may leave it."""
    dat_path = os.path.abspath(dat_path)
    try:
        with fsdaq_files.open_regular(dat_path, "rb") as f:
            whole = os.fstat(f.fileno()).st_size // RECORD_BYTES
            pieces = containers(os.path.dirname(dat_path)).get(dat_path, [])
            reached = 0
            for first, end, _ in pieces:  # one after another from the first record on, no gap
                if first > reached:
                    return False
                reached = max(reached, end)
            if reached < whole:
                return False
            for first, end, path in pieces:
                head = _header(path)
                if head is None or head[:2] != (first, end - first):
                    return False
                f.seek(first * RECORD_BYTES)
                digest, left = hashlib.sha256(), (end - first) * RECORD_BYTES
                while left > 0:  # in pieces: a container may hold 8192 records
                    block = f.read(min(left, 1024 * RECORD_BYTES))
                    if not block:
                        return False
                    digest.update(block)
                    left -= len(block)
                if digest.hexdigest() != head[2]:
                    return False
    except OSError:
        return False
    return True


if __name__ == "__main__":
    import sys

    # python3 -m fsdaq_pack --verify FILE.dat...: exit 0 when every file's
    # containers hold its records as it holds them now, 1 otherwise.
    if len(sys.argv) < 3 or sys.argv[1] != "--verify":
        print("usage: python3 -m fsdaq_pack --verify FILE.dat...", file=sys.stderr)
        sys.exit(2)
    bad = [p for p in sys.argv[2:] if not verify(p)]
    for p in bad:
        print(f"{p}: its records are not all in containers that match them")
    sys.exit(1 if bad else 0)
