"""fsdaq-fleet watch: tells someone when a board's state changes.

Each run judges every board by fsdaq-fleet status's rules (the caller hands
in its judge: one owner of the rules), compares each board's level (ok,
night, warning, down) with the one kept from the last run, and makes one
event per change: a new level, a new kind of fault at the same level, a new
board, a board gone. A board that changes level again and again is said
once per episode ("flapping", with a count) and once more when it settles.
Once a day at a set hour (and on demand) one heartbeat sums up the fleet:
its absence tells that the watch itself has stopped.

Events go to a hook command, one JSON object on its standard input each.
Those the hook has not taken (it failed, or timed out) wait in the state
file, in order, for the next run; past a bound the oldest go, counted and
said. The state is one JSON file written whole (a temporary file, synced,
renamed), so a run cut off leaves the last one.
"""

import datetime as dt
import fcntl
import json
import os
import re
import signal
import subprocess
import tempfile
import urllib.parse

STATE_NAME = ".fsdaq-watch.json"
# Events kept while the hook fails: at one run every 5 minutes, days of a
# fleet's changes; past it the oldest go (counted, said).
MAX_QUEUED = 2000
# A board changing this many times in a row, each change at most
# FLAP_GAP_S after the one before, is flapping; it has settled once it kept
# still for longer. Four of the README's 30-minute shipping intervals (two of
# an hourly ship): a board that changes at every ship is flapping, however
# its ships and the watch's runs fall.
FLAP_CHANGES = 3
FLAP_GAP_S = 2 * 3600
HOOK_TIMEOUT_S = 60
# An event the hook refused this many times (a webhook that answers 413 to
# it) is moved aside, kept in the state and counted, so that the events
# after it go on.
MAX_TRIES = 5
MAX_REFUSED = 200
# The state file's bound in bytes, beside the count: a reason longer than
# this is cut (and says so), and past the whole bound the oldest events go.
MAX_REASON = 500
MAX_STATE_BYTES = 4 << 20
# What a hook prints is kept to its last bytes (said in the journal on failure).
HOOK_OUTPUT = 4096
# Hour (UTC) of the daily heartbeat.
HEARTBEAT_HOUR = 7
LEVELS = ("ok", "night", "warning", "down")


def iso(t):
    return t.astimezone(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_time(text):
    """An ISO time (UTC unless it names a zone) as an aware datetime, or None."""
    if not isinstance(text, str) or not text:
        return None
    try:
        t = dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    return t if t.tzinfo else t.replace(tzinfo=dt.timezone.utc)


def default_state_path(archive):
    return os.path.join(archive, STATE_NAME)


# --- Settings: KEY=VALUE lines, read as data, never run ----------------------

SETTINGS_KEYS = {"WATCH_ARCHIVE": "archive", "WATCH_HOOK": "hook", "WATCH_HEARTBEAT_HOUR": "heartbeat_hour",
                 "WATCH_PAGE_URL": "page_url", "WATCH_STATE": "state"}


def read_settings(path):
    """{archive, hook, heartbeat_hour, page_url, state} that the file sets.
    Unknown keys are said and left out; a wrong hour raises ValueError."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            m = re.fullmatch(r"([A-Z_]+)\s*=\s*(.*)", line)
            if not m or m.group(1) not in SETTINGS_KEYS:
                raise ValueError(f"{path}:{number}: not one of {', '.join(SETTINGS_KEYS)}: {line}")
            value = m.group(2)
            # One quoted value ("..." or '...') loses its quotes; a hook that
            # merely begins and ends with a quote ('cat' > 'file') is kept
            # as it stands, for the shell.
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'" and value[0] not in value[1:-1]:
                value = value[1:-1]
            out[SETTINGS_KEYS[m.group(1)]] = value
    if "heartbeat_hour" in out:
        out["heartbeat_hour"] = hour(out["heartbeat_hour"])
    return out


def hour(text):
    if not re.fullmatch(r"[0-9]{1,2}", str(text)) or int(text) > 23:
        raise ValueError(f"heartbeat hour '{text}': a whole hour from 0 to 23 (UTC)")
    return int(text)


# --- The kept state ------------------------------------------------------------

def _time_or_none(v):
    return v is None or parse_time(v) is not None


def _texts(v):
    return isinstance(v, list) and all(isinstance(x, str) for x in v)


def _is_count(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def _board_ok(b):
    if not isinstance(b, dict):
        return False
    flapping = b.get("flapping")
    return (b.get("level") in LEVELS and _time_or_none(b.get("since"))
            and _texts(b.get("reasons", [])) and _texts(b.get("kinds", []))
            and _texts(b.get("changes", [])) and all(parse_time(t) for t in b.get("changes", []))
            and (b.get("records_lost") is None or isinstance(b.get("records_lost"), (int, float)))
            and isinstance(b.get("losing", False), bool)
            and (flapping is None or (isinstance(flapping, dict) and parse_time(flapping.get("since"))
                                      and _is_count(flapping.get("count")) and flapping.get("from") in LEVELS)))


def _event_ok(e):
    return (isinstance(e, dict) and isinstance(e.get("event"), str) and isinstance(e.get("summary"), str)
            and _is_count(e.get("tries", 0)))


def check_state(state):
    """Why a state is not the watch's (None when it is): every part the
    watch reads, checked before it reads any, so that a hand-edited file is
    refused whole rather than crashing the run half-way."""
    if not isinstance(state, dict):
        return "not a JSON object"
    if not isinstance(state.get("boards"), dict):
        return "no 'boards' object"
    for name, b in state["boards"].items():
        if not _board_ok(b):
            return f"board '{one_line(name)}': not a board's kept state"
    for key in ("queue", "refused"):
        if not isinstance(state.get(key, []), list) or not all(_event_ok(e) for e in state.get(key, [])):
            return f"'{key}': not a list of events"
    for key in ("last_run_utc", "last_heartbeat_utc"):
        if not _time_or_none(state.get(key)):
            return f"'{key}': not a time"
    for key in ("dropped", "cut"):
        if not _is_count(state.get(key, 0)):
            return f"'{key}': not a count"
    return None


def read_state(path):
    """The state kept by the last run; None before the first. A file that is
    not the watch's JSON raises ValueError (never taken for a first run:
    the events waiting in it would be lost without a word)."""
    try:
        with open(path, encoding="utf-8") as f:
            state = json.load(f)
    except FileNotFoundError:
        return None
    except (ValueError, UnicodeDecodeError):
        raise ValueError(f"{path}: not the watch's state (not JSON)") from None
    why = check_state(state)
    if why:
        raise ValueError(f"{path}: not the watch's state ({why})")
    return state


def write_state(path, state):
    tmp = f"{path}.tmp"
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(state, f, indent=1, sort_keys=True)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        # A full disk leaves no half-written temporary file behind.
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def last_ran(path):
    """When the watch last ran (its state file's word), or None."""
    try:
        state = read_state(path)
    except (OSError, ValueError):
        return None
    return parse_time(state.get("last_run_utc")) if state else None


def status_line(path, now):
    """What `fsdaq-fleet status` says of the watch: when it last ran, and
    how many events wait for the hook since when (a run every 5 minutes
    proves nothing while the hook fails); a damaged state file says so."""
    try:
        state = read_state(path)
    except ValueError as e:
        return None, f"watch: its state file is damaged, the watch refuses to run: {e}"
    except OSError as e:
        return None, f"watch: its state file cannot be read: {e}"
    last = parse_time(state.get("last_run_utc")) if state else None
    if last is None:
        return None, "watch: never ran on this archive (fsdaq-fleet-watch.timer not enabled?)"
    line = f"watch: last ran {iso(last)} ({(now - last).total_seconds() / 60:.0f} min ago)"
    queue = state.get("queue", [])
    if queue:
        line += (f"; {len(queue)} event{'s' if len(queue) != 1 else ''} wait for the hook since "
                 f"{queue[0].get('time', '?')}")
    if state.get("refused"):
        line += f"; {len(state['refused'])} refused by the hook, set aside"
    return iso(last), line


# --- Judging changes -------------------------------------------------------------

def kind_of(reason):
    """A reason without its figures and times: "status 2.5 h old" and
    "status 3.0 h old" are one fault that grows, not two; nor is "since
    10:05 UTC" another fault when a day later it reads "since 2027-01-04
    10:05 UTC"."""
    return re.sub(r"#(?:[\s,]+#)+", "#", re.sub(r"[0-9][0-9.:T+\-]*Z?", "#", reason))


def reasons_of(row):
    """What makes a board's level, in words: why it is down first, then its
    warnings (a refused setting's own words among them)."""
    first = row["down"] if row["level"] == "down" else []
    return list(first) + [w for w in row["warnings"] if w not in first]


def one_line(text):
    """A board's text as one line that any receiver can take: what a board
    uploaded must not start a header of its own in a mail hook (a newline
    in a subject, a line or paragraph separator), nor stop a journal line
    (a lone surrogate is no UTF-8)."""
    text = str(text).encode("utf-8", "replace").decode("utf-8")
    return re.sub(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]+", " ", text)


def _cut(text):
    """A reason kept within MAX_REASON characters, saying it was cut."""
    if len(text) <= MAX_REASON:
        return text
    return text[:MAX_REASON] + f"... (cut: {len(text)} characters)"


def _event(kind, board, old, new, reasons, now, page_url, **more):
    reasons = [_cut(one_line(r)) for r in reasons]
    if "notes" in more:
        more["notes"] = [_cut(one_line(n)) for n in more["notes"]]
    # The board's row on the fleet page (fsdaq-fleet page names it
    # "board-NAME"), its name encoded: a name is the board's folder, any text.
    link = (f"{page_url.split('#')[0]}#board-{urllib.parse.quote(board, safe='')}" if page_url and board
            else page_url or None)
    board = one_line(board) if board is not None else None
    words = "; ".join(reasons) if reasons else ("OK" if new == "ok" else new)
    if kind == "new board":
        summary = f"{board}: new board, {new}: {words}"
    elif kind == "board gone":
        summary = f"{board}: board gone from the archive (was {old})"
    elif kind == "flapping":
        summary = (f"{board}: flapping, {more['count']} changes of state since {more['flapping_since']}; "
                   f"now {new}: {words}")
    elif kind == "records lost":
        summary = f"{board}: {words}"
    elif kind == "settled":
        summary = (f"{board}: settled at {new} after {more['count']} changes of state since "
                   f"{more['flapping_since']}: {words}")
    elif old == new:
        summary = f"{board}: still {new}, and now: {words}"
    else:
        summary = f"{board}: {old} -> {new}: {words}"
    return dict({"event": kind, "board": board, "old": old, "new": new, "reasons": reasons, "time": iso(now),
                 "link": link, "summary": one_line(summary)}, **more)


def alerting(level):
    """The level as alerts see it: a board asleep at night is as good as ok
    (a solar board would otherwise be said twice a day)."""
    return "ok" if level == "night" else level


def _changed(name, kept, row, now, page_url):
    """The event (or None) for a board seen at the last run too; updates `kept`."""
    if alerting(row["level"]) == alerting(kept["level"]) and row["level"] != kept["level"]:
        kept["level"] = row["level"]  # ok <-> night: kept, not said
    level, reasons = row["level"], reasons_of(row)
    kinds = sorted({kind_of(r) for r in reasons})
    flapping = kept.get("flapping")
    changes = kept.get("changes", [])
    if changes and (now - parse_time(changes[-1])).total_seconds() > FLAP_GAP_S:
        changes = []  # still for longer than a flap's gap: a change now begins anew
    new_level = level != kept["level"]
    # Another fault at the same level is worth its own word, and one that
    # comes and goes is as much a flapping board as a level that does.
    new_fault = not new_level and alerting(level) != "ok" and bool(set(kinds) - set(kept.get("kinds", [])))
    event = None
    if new_level or new_fault:
        changes = changes + [iso(now)]
        if flapping:
            flapping["count"] += 1
        elif len(changes) >= FLAP_CHANGES:
            flapping = {"since": changes[0], "count": len(changes), "from": kept["level"]}
            event = _event("flapping", name, kept["level"], level, reasons, now, page_url,
                           count=flapping["count"], flapping_since=flapping["since"], notes=row["notes"])
        else:
            event = _event("change", name, kept["level"], level, reasons, now, page_url, notes=row["notes"])
        if new_level:
            kept.update(level=level, since=iso(now))
    elif flapping and not changes:
        # Still for longer than a flap's gap: the episode ends, said once with where it settled.
        event = _event("settled", name, flapping["from"], level, reasons, now, page_url,
                       count=flapping["count"], flapping_since=flapping["since"], notes=row["notes"])
        flapping = None
    kept.update(kinds=kinds, reasons=[_cut(one_line(r)) for r in reasons], changes=changes[-FLAP_CHANGES * 4:],
                flapping=flapping)
    return event


def _lost(name, kept, row, now, page_url):
    """An event when the daemon counted records lost since the last run
    (its count is its run's: a smaller one is a new run, counted from 0).
    The level stays the board's: the daemon's verdict on a disk that fails
    is its own (records not reaching the disk); this says only that
    records went missing between two looks, which a person may want to
    know even when the disk mended itself at once."""
    lost = row.get("records_lost")
    if not isinstance(lost, (int, float)) or isinstance(lost, bool) or lost != lost:
        return None
    before, losing = kept.get("records_lost"), kept.get("losing", False)
    kept["records_lost"] = lost
    base = before if isinstance(before, (int, float)) and before <= lost else 0
    kept["losing"] = before is not None and lost > base
    # Said when losses begin, not at every run while a disk keeps failing;
    # and only for a board whose level does not already say something is
    # wrong (the daemon's warning, "records are not reaching the disk",
    # was said when it came): losses between two looks of a disk that
    # mended itself are a note in its verdict, no level of their own.
    if not kept["losing"] or losing or alerting(row["level"]) != "ok":
        return None
    words = [f"{lost - base:.0f} records lost since the last look ({lost:.0f} this run of fsdaq)"]
    return _event("records lost", name, row["level"], row["level"], words, now, page_url, notes=row["notes"])


def heartbeat(rows, now, page_url, state, first=False):
    """One event summing up the fleet: how many boards at each level, and
    the boards of every level but ok with their first reason."""
    counts = {level: 0 for level in LEVELS}
    worst = {level: [] for level in LEVELS if level != "ok"}
    for name, row in sorted(rows.items()):
        counts[row["level"]] += 1
        if row["level"] != "ok":
            worst[row["level"]].append({"board": one_line(name),
                                        "reasons": [_cut(one_line(r)) for r in reasons_of(row)]})
    parts = [f"{counts[level]} {level}" for level in LEVELS if counts[level] or level == "ok"]
    summary = (f"fsdaq-fleet watch{' started' if first else ' alive'}: "
               f"{len(rows)} board{'s' if len(rows) != 1 else ''}, " + ", ".join(parts))
    for level in ("down", "warning", "night"):
        if worst[level]:
            summary += f"; {level}: " + ", ".join(
                f"{b['board']}" + (f" ({b['reasons'][0]})" if b["reasons"] else "") for b in worst[level])
    queued = len(state["queue"])
    if queued:
        summary += f"; {queued} events wait for the hook"
    refused = len(state.get("refused", []))
    if refused:
        summary += f"; {refused} events refused by the hook, set aside in the state file"
    return {"event": "heartbeat", "board": None, "time": iso(now), "boards": counts, "worst": worst,
            "link": page_url or None, "summary": one_line(summary), "waiting": queued,
            "dropped": state.get("dropped", 0), "refused": refused}


def heartbeat_due(last, now, hour_utc):
    """Due when the latest heartbeat hour has passed since the last one."""
    scheduled = now.astimezone(dt.timezone.utc).replace(hour=hour_utc, minute=0, second=0, microsecond=0)
    if scheduled > now:
        scheduled -= dt.timedelta(days=1)
    return last is None or last < scheduled


def events_of(state, rows, now, page_url, heartbeat_hour, force_heartbeat):
    """The events of this run; updates the state's boards."""
    first = state.get("last_run_utc") is None
    boards = state["boards"]
    events = []
    for name, row in sorted(rows.items()):
        kept = boards.get(name)
        if kept is None:
            boards[name] = {"level": row["level"], "since": iso(now),
                            "reasons": [_cut(one_line(r)) for r in reasons_of(row)],
                            "kinds": sorted({kind_of(r) for r in reasons_of(row)}), "changes": [], "flapping": None}
            _lost(name, boards[name], row, now, page_url)
            # At the first run the heartbeat names the fleet: only a board
            # not ok gets its own word.
            if not first or alerting(row["level"]) != "ok":
                events.append(_event("new board", name, None, row["level"], reasons_of(row), now, page_url,
                                     notes=row["notes"]))
            continue
        event = _changed(name, kept, row, now, page_url)
        if event:
            events.append(event)
        event = _lost(name, kept, row, now, page_url)
        if event:
            events.append(event)
    for name in sorted(set(boards) - set(rows)):
        events.append(_event("board gone", name, boards.pop(name)["level"], "gone", [], now, page_url))
    if force_heartbeat or first or heartbeat_due(parse_time(state.get("last_heartbeat_utc")), now, heartbeat_hour):
        events.append(heartbeat(rows, now, page_url, state, first=first))
        state["last_heartbeat_utc"] = iso(now)
    return events


# --- Delivery ---------------------------------------------------------------------

def call_hook(hook, event):
    """Runs the hook with the event on its standard input: None when it took
    it, else why not (in words). What it prints goes to a file, of which the
    last bytes are read: a hook that prints without end costs no memory;
    one that hangs is ended with everything it started."""
    env = dict(os.environ, FSDAQ_EVENT=one_line(event["event"]), FSDAQ_BOARD=one_line(event.get("board") or ""))
    with tempfile.TemporaryFile() as said:
        try:
            p = subprocess.Popen(["/bin/sh", "-c", hook], stdin=subprocess.PIPE, stdout=said, stderr=said, env=env,
                                 start_new_session=True)
        except OSError as e:
            return str(e)
        try:
            try:
                p.communicate(json.dumps(event, sort_keys=True).encode() + b"\n", timeout=HOOK_TIMEOUT_S)
            except BrokenPipeError:
                p.wait(timeout=HOOK_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            p.wait()
            return f"no answer within {HOOK_TIMEOUT_S} s"
        if p.returncode == 0:
            return None
        size = said.seek(0, os.SEEK_END)
        said.seek(max(0, size - HOOK_OUTPUT))
        lines = said.read().decode("utf-8", "replace").strip().splitlines()
    return f"exit {p.returncode}" + (f": {one_line(lines[-1])}" if lines else "")


def deliver(state, hook, say, save):
    """Hands the waiting events to the hook in order, the state saved after
    each one taken (a slow hook ended by the service's time-out does not
    send them again). An event the hook does not take waits; the next is
    tried once: when it fails too (or the first found no answer at all),
    the hook is down and the rest wait, in order, for the next run. When others get through, the hook refuses
    that event itself (a webhook that answers 413 to it): after MAX_TRIES
    runs of that it is set aside (kept in the state, said, counted in the
    heartbeat) rather than holding back every event after it. True when
    none is left."""
    queue = state["queue"]
    failed, took, i, why = [], False, 0, None
    while i < len(queue):
        why = call_hook(hook, queue[i])
        if why is None:
            queue.pop(i)
            took = True
            save()
            continue
        failed.append((queue[i], why))
        if why.startswith("no answer") or (len(failed) >= 2 and failed[-2][0] is queue[i - 1]):
            break  # one that hangs, or two refused in a row: the hook is down, not choosy
        i += 1
    if took:
        for event, why_not in failed:
            event["tries"] = event.get("tries", 0) + 1
            if event["tries"] >= MAX_TRIES:
                queue.remove(event)
                event["refused"] = why_not
                state.setdefault("refused", []).append(event)
                del state["refused"][:-MAX_REFUSED]
                say(f"the hook refused an event {MAX_TRIES} times while it took others ({why_not}): set aside "
                    f"in the state file: {event['summary']}")
    if queue:
        say(f"the hook did not take the event ({failed[0][1] if failed else why}): {len(queue)} "
            f"event{'s' if len(queue) != 1 else ''} wait for the next run")
    save()
    return not queue


def _bound(state, say):
    """The state within its bounds: MAX_QUEUED events and MAX_STATE_BYTES,
    the oldest going first (counted, said)."""
    gone = max(0, len(state["queue"]) - MAX_QUEUED)
    while len(state["queue"]) > gone and len(json.dumps(state, indent=1)) > MAX_STATE_BYTES:
        gone += max(1, (len(state["queue"]) - gone) // 10)
    gone = min(gone, len(state["queue"]))
    if gone:
        state["queue"] = state["queue"][gone:]
        state["dropped"] = state.get("dropped", 0) + gone
        say(f"{gone} waiting events dropped, the oldest ({state['dropped']} in all): the hook has failed "
            f"for more than the state file keeps ({MAX_QUEUED} events, {MAX_STATE_BYTES >> 20} MB)")


def _unjudged(board_dir, e):
    """The row of a board whose files could not be judged: that board's
    fault, said for it; the others are judged all the same."""
    text = f"could not be judged: {type(e).__name__}: {e}"
    return {"level": "warning", "warnings": [text], "down": [], "notes": [], "records_lost": None}


def run(archive, judge, now, hook=None, state_path=None, heartbeat_hour=HEARTBEAT_HOUR, page_url=None,
        force_heartbeat=False, boards=None, say=print):
    """One run of the watch over `boards` (names under `archive`), judged by
    `judge(board_dir)` (fsdaq-fleet status's row). Returns 0; 1 when events
    wait for a hook that failed; 3 when the state could not be kept (the
    events went to the hook all the same)."""
    state_path = state_path or default_state_path(archive)

    def said(text):
        say(one_line(text))

    with open(state_path + ".lock", "a") as lock:
        # One run at a time: a slow hook must not let the next run send twice.
        fcntl.flock(lock, fcntl.LOCK_EX)
        state = read_state(state_path) or {"boards": {}, "queue": [], "dropped": 0}
        rows = {}
        for name in boards:
            try:
                rows[name] = judge(os.path.join(archive, name))
            except Exception as e:  # noqa: BLE001 (one board's files never stop the others' alerts)
                rows[name] = _unjudged(os.path.join(archive, name), e)
        events = events_of(state, rows, now, page_url, heartbeat_hour, force_heartbeat)
        for e in events:
            said(e["summary"])
        state["queue"] += events
        _bound(state, said)
        state["last_run_utc"] = iso(now)
        kept = [True]

        def save():
            try:
                write_state(state_path, state)
            except OSError as e:
                if kept[0]:
                    said(f"cannot keep the state in {state_path} ({e.strerror or e}): the events go to the hook "
                         f"all the same, and may be sent again by the next run")
                kept[0] = False

        # Kept before the hook runs: a run cut off in the hook sends again,
        # never loses.
        save()
        if not hook:
            # The journal is the only receiver: the lines above said it all.
            state["queue"] = []
            ok = True
        else:
            ok = deliver(state, hook, said, save)
        save()
    return 3 if not kept[0] else 0 if ok else 1
