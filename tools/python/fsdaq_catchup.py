"""A ship under way, as the archive sees it: how much of what the board is
sending has landed.

fsdaq-ship sends status.json and ship.json first in every ship, so that a
board back after days with a large backlog shows fresh at the archive at
once. Its ship.json then says when the ship began (`sending_since_utc`,
null once it ended) and, once the records are packed, what it is sending
(`sending`: the size of each file that grew since the last ship). The
archive holds those files in place, or, while rsync writes them, in its
temporary names beside them: what is missing is what is still to go.
"""

import datetime as dt
import glob
import os
import stat

import fsdaq_files
import fsdaq_watch

# A hand-made or damaged ship.json is not read without bound.
MAX_FILES = 100000


def _pieces(board_dir, rel):
    """(size, time of the last write at the archive, in the names rsync
    writes under) of each regular file that holds `rel` (links never
    followed): in place, or in the names rsync writes it under before it is
    put in place (".NAME.XXXXXX" while it crosses, ".~tmp~/NAME" until the
    pass ends, with --delay-updates)."""
    folder, name = os.path.split(os.path.join(board_dir, rel))
    out = []
    temporary = [os.path.join(folder, ".~tmp~", name)]
    if fsdaq_files.is_folder(folder):
        temporary += glob.glob(os.path.join(glob.escape(folder), "." + glob.escape(name) + ".*"))
    for path, is_temporary in [(os.path.join(folder, name), False)] + [(p, True) for p in temporary]:
        st = fsdaq_files.lstat(path)
        if st is not None and stat.S_ISREG(st.st_mode):
            out.append((st.st_size, st.st_mtime if is_temporary else None))
    return out


def landed(board_dir, rel):
    """Bytes of the file `rel` the archive holds, in place or on its way."""
    return max([size for size, _ in _pieces(board_dir, rel)], default=0)


def last_write(board_dir, files):
    """When rsync last wrote a piece of these files at the archive (its
    temporary names: their times are the archive's own while they grow), or
    None."""
    times = [t for rel in files for _, t in _pieces(board_dir, rel) if t is not None]
    return dt.datetime.fromtimestamp(max(times), dt.timezone.utc) if times else None


def _sending(ship):
    """{path under the board's folder: size} of a ship.json's `sending`, or
    None when it names none (not yet packed, or an older fsdaq-ship)."""
    sending = ship.get("sending")
    if not isinstance(sending, dict) or not isinstance(sending.get("files"), dict):
        return None
    files = {}
    for rel, size in list(sending["files"].items())[:MAX_FILES]:
        # A path under the board's own folder, never out of it.
        parts = rel.split("/") if isinstance(rel, str) else [""]
        if not isinstance(size, int) or size < 0 or rel.startswith("/") or any(p in ("", ".", "..") for p in parts):
            continue
        files[rel] = size
    return files


def under_way(board_dir, ship, now, stale_hours, arrived=None):
    """The ship under way: {"since": its start, "to_go": bytes still to
    land, None while it names no files yet}; None when no ship is under
    way: none began, it ended, or nothing of it has landed for longer than
    `stale_hours` (cut off by the link: the next one resumes). How long
    ago is the archive's clock's word: when its ship.json arrived
    (`arrived`), or rsync last wrote one of its files here; the board's
    own start time only without either."""
    since = fsdaq_watch.parse_time(ship.get("sending_since_utc"))
    if since is None:
        return None
    files = _sending(ship)
    heard = max(t for t in (arrived or since, last_write(board_dir, files or {})) if t is not None)
    if (now - heard).total_seconds() > stale_hours * 3600:
        return None
    if files is None:
        return {"to_go": None, "since": ship["sending_since_utc"]}
    to_go = sum(max(0, size - landed(board_dir, rel)) for rel, size in files.items())
    return {"to_go": to_go, "since": ship["sending_since_utc"]}


def human_bytes(n):
    """'950 B', '3.3 kB', '0.8 GB' (powers of 1000, as fsdaq-status counts)."""
    if n < 1000:
        return f"{n:.0f} B"
    for unit, scale in (("kB", 1e3), ("MB", 1e6), ("GB", 1e9), ("TB", 1e12)):
        if n < scale * 999.95 or unit == "TB":
            return f"{n / scale:.1f} {unit}"
    return f"{n} B"


def text(sending):
    """"catching up: 0.8 GB to go"; "shipping since ..." for a ship that names
    no files (a small one, or one not packed yet)."""
    if sending["to_go"] is None:
        return f"shipping since {sending['since']}"
    return f"catching up: {human_bytes(sending['to_go'])} to go"
