"""What the archive's readers and writers may open under a board's folder:
regular files and folders that are not links, nothing else.

A board's key writes into its folder, and what it sends is not trusted: a
link there (to another board's day, to a file outside the archive, to
nowhere) must never be followed, or a reader would show another board's
records as this one's, and a writer (the restore, an index) would change a
file the board has no business with. Every open here refuses a link as its
last component (O_NOFOLLOW) and opens the folder holding it the same way,
so a day folder swapped for a link between a look and an open is refused
too; the board's folder itself is the archive's own (its owner made it, no
key can replace it) and is taken as given.

Writers write into the archive only as the user who owns the board's
folder: a reader run as root leaves nothing root-owned behind that the
archive's own tools could then no longer replace (its indexes go to the
cache instead, and a restore is refused).
"""

import errno
import os
import stat
import warnings

_said = set()


class LeftOut(OSError):
    """A name under a board's folder that is no regular file or folder (a
    link, a pipe, a device)."""


def shown(path):
    """A name as one line can show it: a key chooses the names it sends, and
    a newline (or any control character) in one would forge a line of its
    own in what a reader prints."""
    text = os.fspath(path)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def left_out(path, why, stacklevel=3):
    """One warning line naming what is left out, once per name and process."""
    if path in _said:
        return
    _said.add(path)
    warnings.warn(f"{shown(path)}: left out ({why})", RuntimeWarning, stacklevel=stacklevel)


def _kind(mode):
    if stat.S_ISLNK(mode):
        return "a link: never followed"
    if stat.S_ISDIR(mode):
        return "a folder"
    return "not a regular file"


def _open_folder(folder):
    return os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)


def open_fd(path, flags=os.O_RDONLY, mode=0o644):
    """A file descriptor of `path`, a regular file reached through no link
    (neither the file nor the folder holding it). LeftOut otherwise."""
    folder, name = os.path.split(os.fspath(path))
    try:
        dfd = _open_folder(folder)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            raise LeftOut(e.errno, f"{folder}: a link or no folder: never followed") from None
        raise
    try:
        try:
            fd = os.open(name, flags | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, mode, dir_fd=dfd)
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise LeftOut(e.errno, f"{path}: a link: never followed") from None
            raise
    finally:
        os.close(dfd)
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        raise LeftOut(errno.EINVAL, f"{path}: {_kind(st.st_mode)}")
    os.set_blocking(fd, True)
    return fd


def open_regular(path, mode="rb", encoding=None):
    """open() of a regular file reached through no link ("rb", "r", "r+b")."""
    # Through open()'s opener, so that the file keeps its name.
    return open(path, mode, encoding=encoding, opener=lambda p, flags: open_fd(p, flags & (os.O_RDWR | os.O_WRONLY)))


def read_bytes(path, limit=None):
    """The file's bytes; with `limit`, LeftOut for a file larger than that
    (told by its size before anything is read: a sparse file of gigabytes
    costs a key a kilobyte to send)."""
    with open_regular(path) as f:
        if limit is not None:
            size = os.fstat(f.fileno()).st_size
            if size > limit:
                raise LeftOut(errno.EFBIG, f"{path}: {size} bytes, more than such a file can be ({limit})")
        return f.read()


JSON_LIMIT = 4 << 20  # bytes: a sidecar of 4096 wavelengths is about 100 kB
JSON_DEPTH = 32  # the board's files nest a few levels


def _depth(text):
    """The deepest nesting of [ and { in a JSON text, strings left out."""
    import re

    import numpy as np

    bare = re.sub(r'"(?:[^"\\]|\\.)*"', '""', text)
    marks = np.frombuffer(bare.encode("utf-8", "replace"), "u1")
    step = (np.isin(marks, (ord("["), ord("{"))).astype(np.int64) - np.isin(marks, (ord("]"), ord("}"))))
    return int(np.cumsum(step).max(initial=0))


def loads_json(text, limit=JSON_LIMIT, depth=JSON_DEPTH):
    """A JSON text a board sent, parsed within bounds: ValueError for one
    larger than `limit` or nested deeper than `depth` (the parser recurses:
    0.1 MB of [ would end every reader in a RecursionError)."""
    import json

    if isinstance(text, bytes):
        text = text.decode("utf-8")
    if len(text) > limit:
        raise ValueError(f"{len(text)} bytes of JSON, more than {limit}")
    if _depth(text) > depth:
        raise ValueError(f"JSON nested deeper than {depth}")
    return json.loads(text)


def read_json(path, limit=JSON_LIMIT, depth=JSON_DEPTH):
    """The JSON of a regular file reached through no link, within bounds;
    OSError (LeftOut for a link or a file too large) or ValueError."""
    blob = read_bytes(path, limit)
    try:
        return loads_json(blob, limit, depth)
    except UnicodeDecodeError as e:
        raise ValueError(f"not UTF-8 ({e})") from None
class TooLarge(OSError):
    """A file under a board's folder larger than its reader's bound."""


def read_bounded(path, limit):
    """(bytes, os.stat_result) of a regular file reached through no link, at
    most `limit` bytes: a board's small file (its status) that is huge, or
    grows while read, is refused (TooLarge) rather than read into memory."""
    with open_regular(path) as f:
        st = os.fstat(f.fileno())
        blob = f.read(limit + 1)
    if len(blob) > limit:
        raise TooLarge(errno.EFBIG, f"{path}: larger than {limit} bytes")
    return blob, st


def lstat(path):
    """os.lstat, or None when the name is not there."""
    try:
        return os.lstat(path)
    except OSError:
        return None


def is_folder(path):
    """A folder that is not a link."""
    st = lstat(path)
    return st is not None and stat.S_ISDIR(st.st_mode)


def is_regular(path):
    """A regular file that is not a link."""
    st = lstat(path)
    return st is not None and stat.S_ISREG(st.st_mode)


def listdir(folder):
    """The names in a folder that is not a link ([] for a link, or for a
    folder this process may not read: said)."""
    try:
        dfd = _open_folder(folder)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            st = lstat(folder)
            if st is not None and stat.S_ISLNK(st.st_mode):
                left_out(folder, "a link: never followed")
            return []
        if e.errno in (errno.EACCES, errno.EPERM):
            left_out(folder, "not readable by this user")
            return []
        raise
    try:
        return os.listdir(dfd)
    finally:
        os.close(dfd)


def write_whole(path, blob):
    """Writes `path` whole or not at all: a new temporary file (made here,
    never one that was there: a link planted at its name is not followed)
    renamed over the old name (a rename replaces a link, never its target)."""
    folder, name = os.path.split(os.fspath(path))
    os.makedirs(folder or ".", exist_ok=True)
    dfd = _open_folder(folder)
    tmp = f".{name}.{os.getpid()}.tmp" if not name.startswith(".") else f"{name}.{os.getpid()}.tmp"
    try:
        try:
            os.unlink(tmp, dir_fd=dfd)  # our own, left by a process of this pid that died
        except FileNotFoundError:
            pass
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644, dir_fd=dfd)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(blob)
            os.replace(tmp, name, src_dir_fd=dfd, dst_dir_fd=dfd)
        except BaseException:
            try:
                os.unlink(tmp, dir_fd=dfd)
            except OSError:
                pass
            raise
    finally:
        os.close(dfd)


def may_write(folder):
    """True when this process may write into an archive's folder: it runs as
    the folder's owner (root reading the archive writes nothing there)."""
    st = lstat(folder)
    return st is not None and stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid()


def owner_name(folder):
    st = lstat(folder)
    if st is None:
        return "?"
    try:
        import pwd

        return pwd.getpwuid(st.st_uid).pw_name
    except (ImportError, KeyError):
        return str(st.st_uid)
