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


def left_out(path, why, stacklevel=3):
    """One warning line naming what is left out, once per name and process."""
    if path in _said:
        return
    _said.add(path)
    warnings.warn(f"{path}: left out ({why})", RuntimeWarning, stacklevel=stacklevel)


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


def read_bytes(path):
    with open_regular(path) as f:
        return f.read()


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
    """The names in a folder that is not a link ([] for a link, said)."""
    try:
        dfd = _open_folder(folder)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            st = lstat(folder)
            if st is not None and stat.S_ISLNK(st.st_mode):
                left_out(folder, "a link: never followed")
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
