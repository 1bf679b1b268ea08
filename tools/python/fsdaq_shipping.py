"""The decisions of fsdaq-ship, each with one owner, as pure functions a
table of cases can test; fsdaq-ship only runs rsync and asks these.

- Which file the daemon is appending to: the daemon says it, in its lock
  file ("<pid>\\n<file>\\n") while the kernel holds the lock for that pid,
  and in status.json when the status is that pid's.
- What an rsync or ssh failure means: the setup (the unit fails until it is
  mended), the link (nothing lost: the next run resumes) or the transfer
  (the archive full, the far side gone), from the words rsync, ssh and
  rrsync print.
- Which old day may leave the board: never one holding the running file or
  a file open for writing, nor one changed during the run, nor any while
  the daemon names no running file; only one whose records are all packed
  into containers that still match them (fsdaq_pack.verify) and that the
  archive holds byte for byte (rsync's itemized check).

  python3 -m fsdaq_shipping running LOCKFILE STATUS.json DATA_DIR
  python3 -m fsdaq_shipping classify ERRFILE RSYNC_STATUS [--answers yes|no]
  python3 -m fsdaq_shipping day DAY_DIR --cutoff YYYY_MM_DD --started EPOCH
      [--pack yes|no] [--known yes|no] [--pid PID] [--running REL]... [--busy PATH]...
  python3 -m fsdaq_shipping differ ITEMIZED_FILE
"""

import json
import os
import re
import sys

import fsdaq_files

DAY_RE = re.compile(r"^\d{4}_\d{2}_\d{2}$")
ITEMIZED = re.compile(r"^([.<>ch][fdLDS][.+?a-zA-Z]{9}|\*deleting)$")

# --- the running file ---------------------------------------------------------


def lock_holder(lock_path, locks_text):
    """The pid holding an exclusive flock on the lock file, from the
    kernel's table of locks (/proc/locks) ("" when none): asking is never
    taking the lock, which a daemon starting just then would find held.
    An overlay file system shows another device: the pid the file names
    stands in for it."""
    try:
        st = os.stat(lock_path)
        with open(lock_path, encoding="utf-8", errors="replace") as f:
            named = f.readline().strip()
    except OSError:
        return ""
    dev = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}"
    return holder_in(locks_text, st.st_ino, dev, named)


def holder_in(locks_text, ino, dev, named):
    """The pid of the FLOCK WRITE lock on inode `ino` in /proc/locks' text."""
    for line in locks_text.splitlines():
        f = line.split()
        if len(f) < 6 or f[1] != "FLOCK" or f[3] != "WRITE":
            continue
        where = f[5].split(":")
        if len(where) == 3 and where[2] == str(ino) and (":".join(where[:2]) == dev or f[4] == named):
            return f[4]
    return ""


def running_files(lock_text, holder, status_text, data_dir):
    """(pid, [running files under Data/], known): the daemon's own word. The
    lock's second line names its file; status.json's `data_file` counts
    only when the status is the lock holder's (a dead daemon's status names
    a file nobody writes). known is False while a daemon holds its lock but
    names no file (a run not begun yet): nothing new may be packed or pruned."""
    if not holder:
        return "", [], True
    lines = lock_text.split("\n")
    named = lines[1].strip() if len(lines) > 1 else ""
    files = [named] if named else []
    from_status = False
    try:
        status = fsdaq_files.loads_json(status_text) if status_text else {}
    except ValueError:
        status = {}
    if isinstance(status, dict) and str(status.get("pid", "")).split(".")[0] == holder:
        from_status = True
        if status.get("data_file"):
            files.append(str(status["data_file"]))
    rel = sorted({r for r in (under(p, data_dir) for p in files) if r})
    return holder, rel, bool(named) or from_status


def under(path, data_dir):
    """A path as it lies under Data/ ("" when it does not)."""
    real = os.path.realpath(data_dir)
    p = os.path.realpath(path)
    return p[len(real) + 1:] if p.startswith(real + os.sep) else ""


# --- what a failure means -----------------------------------------------------

KEY_REFUSED = re.compile(r"Permission denied \((publickey|password|keyboard|hostbased|gssapi)|"
                         r"Too many authentication failures")
HOST_CHANGED = re.compile(r"REMOTE HOST IDENTIFICATION HAS CHANGED")
HOST_CHANGED_LINE = re.compile(r"Host key verification failed|key for .* has changed|Offending")
HOST_UNKNOWN = re.compile(r"Host key verification failed|No [A-Za-z0-9-]+ host key is known")
RRSYNC_BUSY = re.compile(r"Another instance of rrsync")
RRSYNC_SAID = re.compile(r"rrsync( error)?:")
FULL = re.compile(r"No space left on device|Disk quota exceeded|File too large")
NOT_WRITABLE = re.compile(r"(mkdir|mkstemp|open|rename|chdir).*Permission denied \(13\)")
LINK_WORDS = re.compile(r"^ssh:|[Cc]onnection (refused|timed out|reset|closed)|[Cc]ould not resolve|[Nn]o route|"
                        r"[Nn]etwork is unreachable|[Bb]roken pipe|timeout")
LINK_FOR_SURE = re.compile(r"^ssh:|[Cc]onnection (refused|timed out)|[Cc]ould not resolve|[Nn]o route|"
                           r"[Nn]etwork is unreachable")
LINK_STATUSES = {255, 12, 30, 35, 10}


def _first(pattern, lines):
    return next((line for line in lines if pattern.search(line)), "")


def classify(text, code, answers=None):
    """(kind, why) of a failed rsync: kind is "setup", "unreachable",
    "failed", or "ask" when it turns on whether the archive answers a dry
    transfer now (call again with answers=True or False)."""
    lines = [line.rstrip("\r") for line in text.splitlines()]  # ssh ends its lines with CR LF
    line = _first(KEY_REFUSED, lines)
    if line:
        return "setup", f"key refused: {line}"
    if _first(HOST_CHANGED, lines):
        return "setup", f"host key changed: {_first(HOST_CHANGED_LINE, lines)}"
    line = _first(HOST_UNKNOWN, lines)
    if line:
        return "setup", f"host key unknown: {line}"
    # rrsync's lock on the board's folder: another connection of this
    # board's is still ending on the archive; a later run gets through.
    line = _first(RRSYNC_BUSY, lines)
    if line:
        return "unreachable", f"archive busy: {line}"
    # rrsync's refusal, or rrsync failing on the folder its key names (a
    # Python traceback ending in the reason).
    if any("rrsync" in line for line in lines):
        line = _first(RRSYNC_SAID, lines)
        if not line:
            rest = [x for x in lines if x.strip() and not re.match(r"^rsync( error)?:", x)]
            line = rest[-1] if rest else ""
        return "setup", f"destination refused: {line}"
    # The board's own folder at the archive full: not the link, and no later
    # run gets through by itself.
    line = _first(FULL, lines)
    if line:
        return "failed", f"the archive is full: {line}"
    line = _first(NOT_WRITABLE, lines)
    if line:
        return "setup", f"the archive folder is not writable: {line}"
    said = [x for x in lines if LINK_WORDS.search(x) and not x.startswith("rsync error:")]
    if said or code in LINK_STATUSES:
        line = said[-1] if said else ([x for x in lines if x.strip()] or [""])[-1]
        # A transfer that broke off while the archive still answers is not
        # the link: the far side gave up (its rsync killed).
        if not LINK_FOR_SURE.search(line):
            if answers is None:
                return "ask", line
            if answers:
                return "failed", f"the archive answers, but the transfer broke off: {line}"
        return "unreachable", line
    rest = [x for x in lines if x.strip() and not x.startswith("rsync error:")]
    line = rest[-1] if rest else ([x for x in lines if x.strip()] or [""])[-1]
    return "failed", line or f"rsync said nothing more (its exit status: {code})"


# --- which old day may leave the board -----------------------------------------


def day_keep_reason(name, running, busy, known, pid, changed, unpacked):
    """Why an old day folder stays on the board before the archive is asked
    (None: ask the archive). `running`: the running files under Data/;
    `busy`: files under Data/ open for writing; `changed`: a file in it
    changed during this run; `unpacked`: its first data file whose records
    are not all in containers that match them ("" when none)."""
    if not known:
        return f"the daemon (pid {pid}) names no running file"
    if any(r.startswith(name + "/") for r in running) or any(b.startswith(name + "/") for b in busy):
        return "a file in it is being written"
    if changed:
        return "changed during this run"
    if unpacked:
        return f"records of {unpacked} not yet packed as the board holds them"
    return None


def differing(itemized):
    """What rsync's itemized dry run (--checksum) says differs at the
    archive: "FILE" or "FILE and N more", "" when nothing. A line starting
    with "." is an attribute alone (a restored file carries the time of its
    restoring)."""
    names = []
    for line in itemized.splitlines():
        f = line.split(None, 1)
        if not f:
            continue
        if len(f) == 2 and ITEMIZED.match(f[0]):
            if not f[0].startswith("."):
                names.append(f[1])
        else:
            names.append(line.strip())  # anything else rsync said: no proof the archive holds the day
    if not names:
        return ""
    return names[0] + (f" and {len(names) - 1} more" if len(names) > 1 else "")


def old_days(data_dir, cutoff):
    """Day folders (not links) named before the cutoff, by the board's calendar."""
    out = []
    for name in sorted(os.listdir(data_dir)):
        path = os.path.join(data_dir, name)
        if DAY_RE.match(name) and name < cutoff and os.path.isdir(path) and not os.path.islink(path):
            out.append(name)
    return out


def _changed_since(day_dir, started):
    """The folder itself (a file added or removed) or anything in it
    modified after `started` (seconds since the epoch, with its fraction)."""
    try:
        if os.lstat(day_dir).st_mtime > started:
            return True
    except OSError:
        return True
    for top, dirs, files in os.walk(day_dir):
        for n in dirs + files:
            try:
                if os.lstat(os.path.join(top, n)).st_mtime > started:
                    return True
            except OSError:
                pass
    return False


def _unpacked(day_dir, data_dir):
    import fsdaq_pack

    for top, dirs, files in os.walk(day_dir):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for n in sorted(files):
            if n.endswith(".dat") and not n.startswith("."):
                dat = os.path.join(top, n)
                if not fsdaq_pack.verify(dat):
                    return os.path.relpath(dat, data_dir)
    return ""


def retry_due(ship_text):
    """Whether the retry timer's run ships: only when the last ship found the
    archive out of reach (the link, not a setup the archive refuses, which
    no retry mends); a board that shipped, or never tried, waits for the
    30-minute timer. `ship_text` is this board's ship.json."""
    try:
        ship = json.loads(ship_text)
    except ValueError:
        return False
    return isinstance(ship, dict) and ship.get("last_result") == "unreachable" and not ship.get("sending_since_utc")


def main(argv):
    import argparse

    p = argparse.ArgumentParser(prog="fsdaq_shipping")
    sub = p.add_subparsers(dest="cmd", required=True)
    q = sub.add_parser("running")
    q.add_argument("lock"), q.add_argument("status"), q.add_argument("data")
    q = sub.add_parser("classify")
    q.add_argument("errfile"), q.add_argument("code", type=int)
    q.add_argument("--answers", choices=("yes", "no"))
    q = sub.add_parser("day")
    q.add_argument("day")
    q.add_argument("--started", type=float, required=True)
    q.add_argument("--pack", choices=("yes", "no"), default="yes")
    q.add_argument("--known", choices=("yes", "no"), default="yes")
    q.add_argument("--pid", default="")
    q.add_argument("--running", action="append", default=[])
    q.add_argument("--busy", action="append", default=[])
    q = sub.add_parser("differ")
    q.add_argument("itemized")
    q = sub.add_parser("retry")
    q.add_argument("ship")
    q = sub.add_parser("old-days")
    q.add_argument("data"), q.add_argument("cutoff")
    a = p.parse_args(argv)
    if a.cmd == "running":
        try:
            with open("/proc/locks", encoding="ascii", errors="replace") as f:
                locks = f.read()
        except OSError:
            locks = ""
        holder = lock_holder(a.lock, locks)
        lock_text = status_text = ""
        try:
            with open(a.lock, encoding="utf-8", errors="replace") as f:
                lock_text = f.read(4096)
        except OSError:
            pass
        try:
            with open(a.status, encoding="utf-8", errors="replace") as f:
                status_text = f.read(1 << 20)
        except OSError:
            pass
        pid, files, known = running_files(lock_text, holder, status_text, a.data)
        print(pid)
        print("yes" if known else "no")
        for r in files:
            print(r)
    elif a.cmd == "classify":
        with open(a.errfile, encoding="utf-8", errors="replace") as f:
            text = f.read()
        kind, why = classify(text, a.code, None if a.answers is None else a.answers == "yes")
        print(f"{kind}\t{why}")
    elif a.cmd == "day":
        data = os.path.dirname(os.path.abspath(a.day))
        name = os.path.basename(a.day)
        busy = [under(b, data) for b in a.busy]
        reason = day_keep_reason(name, a.running, busy, a.known == "yes", a.pid, False, "")
        if reason is None:
            reason = day_keep_reason(name, [], [], True, a.pid, _changed_since(a.day, a.started),
                                     _unpacked(a.day, data) if a.pack == "yes" else "")
        print(f"keep\t{reason}" if reason else "ask")
    elif a.cmd == "differ":
        with open(a.itemized, encoding="utf-8", errors="replace") as f:
            print(differing(f.read()))
    elif a.cmd == "retry":
        try:
            with open(a.ship, encoding="utf-8", errors="replace") as f:
                text = f.read(1 << 20)
        except OSError:
            text = ""
        print("yes" if retry_due(text) else "no")
    elif a.cmd == "old-days":
        for d in old_days(a.data, a.cutoff):
            print(d)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
