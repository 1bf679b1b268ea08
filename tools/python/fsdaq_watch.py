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
import subprocess

STATE_NAME = ".fsdaq-watch.json"
# Events kept while the hook fails: at one run every 5 minutes, days of a
# fleet's changes; past it the oldest go (counted, said).
MAX_QUEUED = 2000
# A board changing level this many times within the window is flapping.
FLAP_CHANGES = 3
FLAP_WINDOW_S = 3600
HOOK_TIMEOUT_S = 60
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
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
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

def read_state(path):
    """The state kept by the last run; None before the first. A file that is
    not the watch's JSON raises ValueError (never taken for a first run:
    the events waiting in it would be lost without a word)."""
    try:
        with open(path, encoding="utf-8") as f:
            state = json.load(f)
    except FileNotFoundError:
        return None
    if not isinstance(state, dict) or not isinstance(state.get("boards"), dict) \
            or not isinstance(state.get("queue"), list):
        raise ValueError(f"{path}: not the watch's state")
    return state


def write_state(path, state):
    tmp = f"{path}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, indent=1, sort_keys=True)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def last_ran(path):
    """When the watch last ran (its state file's word), or None."""
    try:
        state = read_state(path)
    except (OSError, ValueError):
        return None
    return parse_time(state.get("last_run_utc")) if state else None


# --- Judging changes -------------------------------------------------------------

def kind_of(reason):
    """A reason without its figures and times: "status 2.5 h old" and
    "status 3.0 h old" are one fault that grows, not two."""
    return re.sub(r"[0-9][0-9.:T+\-]*Z?", "#", reason)


def reasons_of(row):
    """What makes a board's level, in words: why it is down first, then its
    warnings (a refused setting's own words among them)."""
    first = row["down"] if row["level"] == "down" else []
    return list(first) + [w for w in row["warnings"] if w not in first]


def one_line(text):
    """A board's text as one line: what a board uploaded must not start a
    header of its own in a mail hook (a newline in a subject)."""
    return re.sub(r"[\x00-\x1f\x7f]+", " ", str(text))


def _event(kind, board, old, new, reasons, now, page_url, **more):
    reasons = [one_line(r) for r in reasons]
    if "notes" in more:
        more["notes"] = [one_line(n) for n in more["notes"]]
    # The board's row on the fleet page (fsdaq-fleet page names it "board-NAME").
    link = f"{page_url.split('#')[0]}#board-{board}" if page_url and board else page_url or None
    words = "; ".join(reasons) if reasons else ("OK" if new == "ok" else new)
    if kind == "new board":
        summary = f"{board}: new board, {new}: {words}"
    elif kind == "board gone":
        summary = f"{board}: board gone from the archive (was {old})"
    elif kind == "flapping":
        summary = (f"{board}: flapping, {more['count']} changes of state since {more['flapping_since']}; "
                   f"now {new}: {words}")
    elif kind == "settled":
        summary = (f"{board}: settled at {new} after {more['count']} changes of state since "
                   f"{more['flapping_since']}: {words}")
    elif old == new:
        summary = f"{board}: still {new}, and now: {words}"
    else:
        summary = f"{board}: {old} -> {new}: {words}"
    return dict({"event": kind, "board": board, "old": old, "new": new, "reasons": reasons, "time": iso(now),
                 "link": link, "summary": summary}, **more)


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
    changes = [t for t in kept.get("changes", []) if (now - parse_time(t)).total_seconds() < FLAP_WINDOW_S]
    event = None
    if level != kept["level"]:
        changes.append(iso(now))
        if flapping:
            flapping["count"] += 1
        elif len(changes) >= FLAP_CHANGES:
            flapping = {"since": changes[0], "count": len(changes), "from": kept["level"]}
            event = _event("flapping", name, kept["level"], level, reasons, now, page_url,
                           count=flapping["count"], flapping_since=flapping["since"], notes=row["notes"])
        else:
            event = _event("change", name, kept["level"], level, reasons, now, page_url, notes=row["notes"])
        kept.update(level=level, since=iso(now))
    elif flapping and not changes:
        # Still for a whole window: the episode ends, said once with where it settled.
        event = _event("settled", name, flapping["from"], level, reasons, now, page_url,
                       count=flapping["count"], flapping_since=flapping["since"], notes=row["notes"])
        flapping = None
    elif not flapping and alerting(level) != "ok" and set(kinds) - set(kept.get("kinds", [])):
        # Another fault at the same level: worth its own word.
        event = _event("change", name, level, level, reasons, now, page_url, notes=row["notes"])
    kept.update(kinds=kinds, reasons=reasons, changes=changes, flapping=flapping)
    return event


def heartbeat(rows, now, page_url, state, first=False):
    """One event summing up the fleet: how many boards at each level, and
    the boards of every level but ok with their first reason."""
    counts = {level: 0 for level in LEVELS}
    worst = {level: [] for level in LEVELS if level != "ok"}
    for name, row in sorted(rows.items()):
        counts[row["level"]] += 1
        if row["level"] != "ok":
            worst[row["level"]].append({"board": name, "reasons": [one_line(r) for r in reasons_of(row)]})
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
    return {"event": "heartbeat", "board": None, "time": iso(now), "boards": counts, "worst": worst,
            "link": page_url or None, "summary": summary, "waiting": queued, "dropped": state.get("dropped", 0)}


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
            boards[name] = {"level": row["level"], "since": iso(now), "reasons": reasons_of(row),
                            "kinds": sorted({kind_of(r) for r in reasons_of(row)}), "changes": [], "flapping": None}
            # At the first run the heartbeat names the fleet: only a board
            # not ok gets its own word.
            if not first or alerting(row["level"]) != "ok":
                events.append(_event("new board", name, None, row["level"], reasons_of(row), now, page_url,
                                     notes=row["notes"]))
            continue
        event = _changed(name, kept, row, now, page_url)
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
    it, else why not (in words)."""
    env = dict(os.environ, FSDAQ_EVENT=event["event"], FSDAQ_BOARD=event.get("board") or "")
    try:
        r = subprocess.run(["/bin/sh", "-c", hook], input=json.dumps(event, sort_keys=True) + "\n", text=True,
                           capture_output=True, timeout=HOOK_TIMEOUT_S, env=env)
    except subprocess.TimeoutExpired:
        return f"no answer within {HOOK_TIMEOUT_S} s"
    except OSError as e:
        return str(e)
    if r.returncode != 0:
        said = (r.stderr.strip() or r.stdout.strip()).splitlines()
        return f"exit {r.returncode}" + (f": {said[-1]}" if said else "")
    return None


def deliver(state, hook, say):
    """Hands the waiting events to the hook in order; stops at the first it
    does not take (the rest wait, in order). True when none is left."""
    queue = state["queue"]
    while queue:
        why = call_hook(hook, queue[0])
        if why is not None:
            say(f"the hook did not take the event ({why}): {len(queue)} event{'s' if len(queue) != 1 else ''} "
                f"wait for the next run")
            return False
        queue.pop(0)
    return True


def run(archive, judge, now, hook=None, state_path=None, heartbeat_hour=HEARTBEAT_HOUR, page_url=None,
        force_heartbeat=False, boards=None, say=print):
    """One run of the watch over `boards` (names under `archive`), judged by
    `judge(board_dir)` (fsdaq-fleet status's row). Returns 0, or 1 when
    events wait for a hook that failed."""
    state_path = state_path or default_state_path(archive)
    with open(state_path + ".lock", "a") as lock:
        # One run at a time: a slow hook must not let the next run send twice.
        fcntl.flock(lock, fcntl.LOCK_EX)
        state = read_state(state_path) or {"boards": {}, "queue": [], "dropped": 0}
        rows = {name: judge(os.path.join(archive, name)) for name in boards}
        events = events_of(state, rows, now, page_url, heartbeat_hour, force_heartbeat)
        for e in events:
            say(e["summary"])
        state["queue"] += events
        if len(state["queue"]) > MAX_QUEUED:
            gone = len(state["queue"]) - MAX_QUEUED
            state["queue"] = state["queue"][gone:]
            state["dropped"] = state.get("dropped", 0) + gone
            say(f"{gone} waiting events dropped, the oldest ({state['dropped']} in all): the hook has failed "
                f"for {MAX_QUEUED} events")
        state["last_run_utc"] = iso(now)
        # Kept before the hook runs: a run cut off in the hook sends again,
        # never loses.
        write_state(state_path, state)
        if not hook:
            # The journal is the only receiver: the lines above said it all.
            state["queue"] = []
            ok = True
        else:
            ok = deliver(state, hook, say)
        write_state(state_path, state)
    return 0 if ok else 1
