#!/usr/bin/python3
"""fsdaq-fleet watch over a generated archive of 20 boards, run every 5
minutes for a simulated day through its time seam (--now: no waiting).

Every fault injected into a board's status or ship gives exactly one event
within one run of becoming visible, and one recovery event when it clears;
a board at night is never down; nothing else is said; a flapping board is
said once with a count and once more when it settles; a hook that fails
loses no event (they arrive in order once it works again); one heartbeat a
day at its hour, and one on demand.

Exit 77 (skipped) without Debian's numpy."""

import contextlib
import datetime as dt
import io
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(os.path.dirname(HERE), "tools", "python")
sys.path.insert(0, PYTHON_DIR)
try:
    import numpy  # noqa: F401 (fsdaq-fleet's own need)
except ImportError:
    print("SKIP: python3-numpy is not installed")
    sys.exit(77)

import fsdaq_catchup  # noqa: E402
import fsdaq_watch  # noqa: E402

FLEET = os.path.join(PYTHON_DIR, "fsdaq-fleet")
START = dt.datetime(2027, 1, 4, 0, 0, tzinfo=dt.timezone.utc)
STEP = dt.timedelta(minutes=5)
RUNS = 24 * 12  # a day


def load_fleet():
    import importlib.machinery
    import importlib.util

    loader = importlib.machinery.SourceFileLoader("fsdaq_fleet", FLEET)
    spec = importlib.util.spec_from_loader("fsdaq_fleet", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


fleet = load_fleet()


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.000Z")


def put(path, value, arrived):
    """A board's file as it lands at the archive: `arrived` is the archive's
    clock at its arrival (fsdaq-ship sends the state files without the
    board's own times), whatever the board's clock stamped in it."""
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.utime(path, (arrived.timestamp(), arrived.timestamp()))


# --- The boards' model: what a board ships at a time, with its faults ----------

# fault -> (how it changes the status or ship a board sends at run k, the level
# it gives, words its reason holds). Figures in the words change from run to
# run, as a daemon's do: the watch must not take a growing figure for a new fault.
FAULTS = {
    "daemon not running": (lambda st, sh, k: sh.update(daemon_running=False), "down", "fsdaq was not running"),
    "stopped": (lambda st, sh, k: st.update(state="stopped", health={"warnings": ["fsdaq has stopped"], "notes": []}),
                "down", "fsdaq has stopped"),
    "no record": (lambda st, sh, k: warn(st, f"no record for {60 + 300 * k:.0f} s (limit 20.0 s)"),
                  "warning", "no record for"),
    "records not reaching the disk": (lambda st, sh, k: (warn(st, "records are not reaching the disk"),
                                                         st.update(records_lost=k)),
                                      "warning", "not reaching the disk"),
    "clock unchecked": (lambda st, sh, k: warn(st, "clock unchecked since 10:05 UTC: GPS receiver not available"),
                        "warning", "clock unchecked"),
    "clock bad": (lambda st, sh, k: warn(st, f"clock {1.2 + k / 100:.3f} s off GPS"), "warning", "off GPS"),
    "dark table missing": (lambda st, sh, k: warn(st, "dark subtraction not applied: DCTable.txt: No such file"),
                           "warning", "dark subtraction not applied"),
    "device refused": (lambda st, sh, k: warn(st, "spectrometer on /dev/ttyS1 is ZZZ99999 (1024 px), not FS/UID "
                                                  "ATP00001: waiting for ATP00001"), "warning", "not FS/UID"),
    "disk under a day": (lambda st, sh, k: (st.update(days_left=0.9 - k / 1000),
                                            warn(st, f"disk full in {(0.9 - k / 1000) * 24:.1f} h at the current rate")),
                         "warning", "disk full in"),
    "ship failing": (lambda st, sh, k: warn(st, "shipping failing since 2027-01-04T06:00:00Z: the archive is full"),
                     "warning", "shipping failing"),
}


def warn(status, text):
    status["health"]["warnings"].append(text)
    status["health"]["healthy"] = False


class Fleet:
    """20 boards writing into an archive as they would ship to it."""

    def __init__(self, archive):
        self.archive = archive
        self.boards = [f"mast-{i:02d}" for i in range(20)]
        self.faults = {}  # board -> [(fault, first run, run it clears)]
        self.silent = {}  # board -> (first run, run it returns): no ship reaches the archive
        self.night = {}  # board -> (first run, run it wakes)
        self.flapping = {}  # board -> (first run, last run): down on odd runs
        self.added = {}  # board -> run it first ships
        self.removed = {}  # board -> run its folder goes

    def ship(self, k, now):
        for board in self.boards:
            folder = os.path.join(self.archive, board)
            if board in self.removed and k >= self.removed[board]:
                shutil.rmtree(folder, ignore_errors=True)
                continue
            if board in self.added and k < self.added[board]:
                continue
            a, b = self.silent.get(board, (None, None))
            if a is not None and a <= k < b:
                continue  # its last status and ship stay as they were
            st = {"state": "capturing", "written_utc": iso(now - dt.timedelta(seconds=40)),
                  "last_record_utc": iso(now - dt.timedelta(seconds=41)), "records_written": 1000 + k,
                  "records_lost": 0, "clock_offset_s": 0.002, "dark": {"state": "applied"}, "days_left": 30.0,
                  "health": {"healthy": True, "warnings": [], "notes": []}}
            sh = {"last_attempt_utc": iso(now - dt.timedelta(seconds=30)),
                  "last_shipped_utc": iso(now - dt.timedelta(seconds=30)), "last_result": "ok",
                  "backlog_bytes": 0, "daemon_running": True}
            for fault, first, clears in self.faults.get(board, []):
                if first <= k < clears:
                    FAULTS[fault][0](st, sh, k - first)
            a, b = self.night.get(board, (None, None))
            if a is not None and a <= k < b:
                if k > a:
                    continue  # asleep: its evening status stays at the archive
                st["state"] = "night"
            a, b = self.flapping.get(board, (None, None))
            if a is not None and a <= k <= b and (k - a) % 2 == 0:
                sh["daemon_running"] = False
            os.makedirs(folder, exist_ok=True)
            for name, value in (("status.json", st), ("ship.json", sh)):
                put(os.path.join(folder, name), value, now - dt.timedelta(seconds=20))


class ArchiveCase(unittest.TestCase):
    """An archive in a folder of its own, the watch over it, a hook that records."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fleet-watch-")
        self.archive = os.path.join(self.dir, "archive")
        os.makedirs(self.archive)
        self.events = os.path.join(self.dir, "events.jsonl")
        self.failing = os.path.join(self.dir, "hook-fails")
        # Takes the event unless told to fail: then says why and exits 1.
        self.hook = (f"if [ -e '{self.failing}' ]; then echo 'mail: cannot send' >&2; exit 1; fi; "
                     f"cat >> '{self.events}'")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def watch(self, now, *more):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = fleet.main(["watch", self.archive, "--hook", self.hook, "--now", iso(now),
                               "--page-url", "https://archive.example.org/fleet/", *more])
        return code, out.getvalue()

    def delivered(self):
        if not os.path.exists(self.events):
            return []
        with open(self.events, encoding="utf-8") as f:
            return [json.loads(line) for line in f]


class Watch(ArchiveCase):
    def test_a_day_of_faults(self):
        fl = Fleet(self.archive)
        # Each fault on a board of its own, starting and clearing at runs of its own.
        expected = []  # (board, run, old, new, words)
        for i, fault in enumerate(FAULTS):
            board, first, clears = fl.boards[i], 20 + 13 * i, 60 + 17 * i
            fl.faults[board] = [(fault, first, clears)]
            level, words = FAULTS[fault][1], FAULTS[fault][2]
            expected += [(board, first, "ok", level, words), (board, clears, level, "ok", "")]
        # Out of reach from 03:20 to 09:20: down once its status is 2 h old
        # (the first run past 2 h after its last status, 40 s before the ship).
        fl.silent["mast-10"] = (40, 112)
        expected += [("mast-10", 39 + 24, "ok", "down", "status 2.0 h old"), ("mast-10", 112, "down", "ok", "")]
        # Asleep from 17:00 to 05:00 the next day: silent, never down.
        fl.night["mast-11"] = (204, RUNS + 1)
        # Flapping: down every other run for 50 minutes.
        fl.flapping["mast-12"] = (30, 40)
        # A new board, and one taken away.
        fl.added["mast-13"] = 100
        expected.append(("mast-13", 100, None, "ok", ""))
        fl.removed["mast-14"] = 150
        expected.append(("mast-14", 150, "ok", "gone", ""))
        # The hook fails from 05:00 to 07:30: events wait, in order.
        fail_from, fail_to = 60, 90

        codes = {}
        for k in range(RUNS):
            now = START + k * STEP
            fl.ship(k, now)
            if k == fail_from:
                open(self.failing, "w").close()
            if k == fail_to:
                os.remove(self.failing)
            code, said = self.watch(now)
            codes[k] = code
            if fail_from <= k < fail_to and "did not take" in said:
                self.assertIn("mail: cannot send", said)
        # Failing, the run says so in its exit status; after, all is well.
        self.assertEqual({k for k, c in codes.items() if c}, set(range(fail_from, fail_to)) & {
            k for k in codes if codes[k]})
        self.assertTrue(all(codes[k] == 1 for k in range(fail_from, fail_to)
                            if any(fail_from <= run <= k for _, run, *_ in expected)))
        self.assertTrue(all(c == 0 for k, c in codes.items() if k >= fail_to))

        events = self.delivered()
        beats = [e for e in events if e["event"] == "heartbeat"]
        # One at the first run (the watch started), one at 07:00.
        self.assertEqual([e["time"] for e in beats], [iso(START)[:19] + "Z", "2027-01-04T07:00:00Z"],
                         [e["summary"] for e in beats])
        # mast-13 is not there yet.
        self.assertIn("19 boards", beats[1]["summary"])
        said = [e for e in events if e["event"] != "heartbeat"]
        # Nothing lost while the hook failed, nothing twice: in order of time.
        self.assertEqual([e["time"] for e in said], sorted(e["time"] for e in said))
        flap = [e for e in said if e["board"] == "mast-12"]
        others = [e for e in said if e["board"] != "mast-12"]
        got = sorted((e["board"], e["time"], e["old"], e["new"]) for e in others)
        self.maxDiff = None
        want = sorted((b, (START + run * STEP).strftime("%Y-%m-%dT%H:%M:%SZ"), old, new)
                      for b, run, old, new, _ in expected)
        self.assertEqual(got, want)
        for b, run, old, new, words in expected:
            e = next(e for e in others if e["board"] == b and e["old"] == old and e["new"] == new)
            if words:
                self.assertTrue(any(words in r for r in e["reasons"]), (words, e))
            else:
                self.assertEqual(e["reasons"], [], e)
            self.assertEqual(e["link"], f"https://archive.example.org/fleet/#board-{b}")
            self.assertIn(b, e["summary"])
        # The flapping board: two changes, then the episode once with its
        # count, then where it settled once it stayed still for longer than
        # a flap's gap (2 h: four 30-minute shipping intervals).
        self.assertEqual([e["event"] for e in flap], ["change", "change", "flapping", "settled"], flap)
        self.assertEqual(flap[2]["count"], 3)
        self.assertEqual(flap[2]["time"], "2027-01-04T02:40:00Z")
        # Down at runs 30, 32 .. 40, up from 41 on: 12 changes; settled at the first run more than 2 h after the last.
        self.assertEqual((flap[3]["count"], flap[3]["new"], flap[3]["time"]), (12, "ok", "2027-01-04T05:30:00Z"))
        # The asleep board never said.
        self.assertFalse([e for e in said if e["board"] == "mast-11"])
        # The state waits for nothing any more; status says when the watch ran.
        with open(os.path.join(self.archive, ".fsdaq-watch.json"), encoding="utf-8") as f:
            state = json.load(f)
        self.assertEqual(state["queue"], [])
        self.assertEqual(state["last_run_utc"], iso(START + (RUNS - 1) * STEP)[:19] + "Z")
        self.assertFalse([n for n in os.listdir(self.archive) if n.endswith(".tmp")])
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            fleet.main(["status", self.archive])
        self.assertRegex(out.getvalue(), r"(?m)^watch: last ran 2027-01-04T23:55:00Z \(")

        # On demand: one heartbeat now, whatever the hour.
        before = len(self.delivered())
        code, _ = self.watch(START + RUNS * STEP, "--heartbeat")
        new = self.delivered()[before:]
        self.assertEqual((code, [e["event"] for e in new]), (0, ["heartbeat"]))
        self.assertEqual(new[0]["boards"]["night"], 1)

    def test_a_board_back_after_thirty_hours_out_of_reach(self):
        """Said when its status is 2 h old, again when nothing has been
        shipped for a day, and back once: its first status still carries the
        board's word that the archive is out of reach, which the ship that
        brought it disproves; while its backlog crosses it is catching up."""
        board = os.path.join(self.archive, "mast-07")
        os.makedirs(board)
        arrived = [START]

        def put_(name, value):
            put(os.path.join(board, name), value, arrived[0])

        def healthy(now):
            return {"state": "capturing", "written_utc": iso(now - dt.timedelta(seconds=40)),
                    "ship_result": "ok", "ship_last_attempt_utc": iso(now - dt.timedelta(minutes=5)),
                    "health": {"healthy": True, "warnings": [], "notes": [], "unreachable": None}}

        away, back = 10, 10 + 12 * 30
        for k in range(back + 12):
            now = START + k * STEP
            arrived[0] = now - dt.timedelta(seconds=20)
            if k < away or k > back + 1:
                put_("status.json", healthy(now))
                put_("ship.json", {"last_result": "ok", "last_attempt_utc": iso(now - dt.timedelta(seconds=30)),
                                  "last_shipped_utc": iso(now - dt.timedelta(seconds=30)), "daemon_running": True,
                                  "sending_since_utc": None, "sending": None})
            elif k == back:
                # The first pass of the ship that got through: a fresh status
                # whose shipping verdict is the board's last failed attempt.
                said = (f"archive unreachable since {iso(START + away * STEP)}: ssh: connect to host archive "
                        f"port 22: Connection timed out (nothing shipped for 30 h)")
                put_("status.json", dict(healthy(now), ship_result="unreachable",
                                        ship_last_attempt_utc=iso(now - dt.timedelta(minutes=30)),
                                        health={"healthy": False, "warnings": [said], "notes": [],
                                                "unreachable": said}))
                put_("ship.json", {"last_result": "unreachable", "last_attempt_utc": iso(now - dt.timedelta(minutes=30)),
                                  "last_shipped_utc": iso(START + away * STEP), "daemon_running": True,
                                  "sending_since_utc": iso(now - dt.timedelta(seconds=20)),
                                  "sending": {"files": {"2027_01_04/00_00_00.000000000-000008192.fsz": 800_000_000},
                                              "other_bytes": 0, "bytes": 800_000_000}})
                row = fleet.board_status(board, now, 2.0, 24.0, 0.0)
                self.assertEqual((row["level"], row["warnings"], row["catching_up"]),
                                 ("ok", [], "catching up: 800.0 MB to go"), row)
                self.assertIn(f"after its status said: {said}", row["notes"][-1])
            elif k == back + 1:
                # Its end: ship.json says ok; the status it sent still has the old word.
                began = now - STEP - dt.timedelta(seconds=20)
                put_("ship.json", {"last_result": "ok", "last_attempt_utc": iso(began),
                                  "last_shipped_utc": iso(began), "daemon_running": True,
                                  "sending_since_utc": None, "sending": None})
            self.watch(now)
        said = [e for e in self.delivered() if e["event"] != "heartbeat"]
        self.assertEqual([(e["time"], e["old"], e["new"]) for e in said],
                         [("2027-01-04T02:45:00Z", "ok", "down"), ("2027-01-05T00:45:00Z", "down", "down"),
                          ("2027-01-05T06:50:00Z", "down", "ok")], [e["summary"] for e in said])
        self.assertEqual(said[1]["reasons"][-1], "last shipped 24.0 h ago")

    def test_levels(self):
        """The level a row gives, from the status's own verdict and the archive's facts."""
        board = os.path.join(self.archive, "mast-07")
        os.makedirs(board)
        now = START

        def ago(hours):
            return iso(now - dt.timedelta(hours=hours))

        fresh = {"state": "capturing", "written_utc": ago(0.01), "health": {"warnings": [], "notes": []}}
        shipped = {"last_result": "ok", "last_attempt_utc": ago(0.01), "last_shipped_utc": ago(0.01),
                   "daemon_running": True}
        rows = [
            ("healthy", fresh, shipped, "ok", []),
            ("a warning of its own", dict(fresh, health={"warnings": ["clock 1.500 s off GPS"], "notes": []}),
             shipped, "warning", []),
            ("stopped", dict(fresh, state="stopped", health={"warnings": ["fsdaq has stopped"]}),
             dict(shipped, daemon_running=False), "down", ["fsdaq has stopped"]),
            ("settings refused", dict(fresh, state="settings refused",
                                      health={"warnings": ["settings refused: FS/MinSI: 'abc' is not a number"]}),
             dict(shipped, daemon_running=False), "down", ["fsdaq refused its settings"]),
            ("killed", fresh, dict(shipped, daemon_running=False), "down", ["fsdaq was not running"]),
            ("out of reach 3 h", dict(fresh, written_utc=ago(3)),
             dict(shipped, last_shipped_utc=ago(3), last_attempt_utc=ago(3)),
             "down", ["status 3.0 h old"]),
            ("asleep 10 h", dict(fresh, state="night", written_utc=ago(10)),
             dict(shipped, last_shipped_utc=ago(10), last_attempt_utc=ago(10)), "night", []),
            ("asleep 30 h: down after all", dict(fresh, state="night", written_utc=ago(30)),
             dict(shipped, last_shipped_utc=ago(30), last_attempt_utc=ago(30)), "down",
             ["status 30.0 h old", "last shipped 30.0 h ago"]),
            ("asleep, with a fault", dict(fresh, state="night", health={"warnings": ["disk full in 20.0 h"]}),
             shipped, "warning", []),
        ]
        for name, status, ship, level, down in rows:
            with self.subTest(name):
                # Each file arrived when the board wrote it, by a clock that agrees with the archive's.
                for file, value, key in (("status.json", status, "written_utc"), ("ship.json", ship, "last_attempt_utc")):
                    put(os.path.join(board, file), value, fleet._utc(value[key]))
                row = fleet.board_status(board, now, 2.0, 24.0, 0.0)
                self.assertEqual(row["level"], level, row)
                self.assertEqual(len(row["down"]), len(down), row["down"])
                for got, words in zip(row["down"], down):
                    self.assertIn(words, got)

    def test_events_wait_bounded_and_a_damaged_state_is_kept(self):
        fl = Fleet(self.archive)
        fl.boards = fl.boards[:6]
        fl.ship(0, START)
        self.assertEqual(self.watch(START)[0], 0)
        open(self.failing, "w").close()
        old_bound = fsdaq_watch.MAX_QUEUED
        fsdaq_watch.MAX_QUEUED = 3
        try:
            # Five boards stop at once: five events for a hook that fails.
            for b in fl.boards[:5]:
                fl.faults[b] = [("stopped", 1, 99)]
            fl.ship(1, START + STEP)
            code, said = self.watch(START + STEP)
        finally:
            fsdaq_watch.MAX_QUEUED = old_bound
        self.assertEqual(code, 1)
        self.assertIn("2 waiting events dropped, the oldest", said)
        self.assertIn("the hook did not take the event (exit 1: mail: cannot send): 3 events wait", said)
        os.remove(self.failing)
        fl.ship(2, START + 2 * STEP)
        self.assertEqual(self.watch(START + 2 * STEP)[0], 0)
        got = [e["board"] for e in self.delivered() if e["event"] != "heartbeat"]
        self.assertEqual(got, ["mast-02", "mast-03", "mast-04"])
        # A state file that is not the watch's is refused, never overwritten.
        path = os.path.join(self.archive, ".fsdaq-watch.json")
        with open(path, "w") as f:
            f.write("{not json")
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            code, _ = self.watch(START + 3 * STEP)
        self.assertEqual(code, 2)
        self.assertIn("move it aside", err.getvalue())
        with open(path) as f:
            self.assertEqual(f.read(), "{not json")

    def test_settings_file(self):
        settings = os.path.join(self.dir, "fsdaq-fleet-watch")
        with open(settings, "w") as f:
            f.write(f"# the archive host's watch\nWATCH_ARCHIVE={self.archive}\nWATCH_HOOK=\"{self.hook}\"\n"
                    "WATCH_HEARTBEAT_HOUR=6\n")
        fl = Fleet(self.archive)
        fl.boards = fl.boards[:2]
        for k in range(12 * 6 + 1):
            fl.ship(k, START + k * STEP)
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(fleet.main(["watch", "--settings", settings, "--now", iso(START + k * STEP)]), 0)
        self.assertEqual([e["time"] for e in self.delivered()], ["2027-01-04T00:00:00Z", "2027-01-04T06:00:00Z"])
        # A hook that begins and ends with a quote is the shell's, kept as it stands.
        other = os.path.join(self.dir, "other")
        with open(other, "w") as f:
            f.write(f"WATCH_HOOK='cat' > '{self.events}'\nWATCH_PAGE_URL=\"https://example.org/f/\"\n")
        self.assertEqual(fsdaq_watch.read_settings(other),
                         {"hook": f"'cat' > '{self.events}'", "page_url": "https://example.org/f/"})
        with open(settings, "a") as f:
            f.write("WATCH_HEARTBEAT_HOUR=25\n")
        with contextlib.redirect_stderr(io.StringIO()) as err:
            self.assertEqual(fleet.main(["watch", "--settings", settings]), 2)
        self.assertIn("from 0 to 23", err.getvalue())

    def test_the_example_settings_and_hooks(self):
        """The settings file the package installs parses as it stands, and
        each hook it shows hands the event on: mail, sendmail, curl and
        logger stand-ins on PATH record what they were given."""
        example = os.path.join(os.path.dirname(HERE), "packaging", "fsdaq-fleet-watch.default")
        self.assertEqual(fsdaq_watch.read_settings(example), {"archive": "/srv/fsdaq/archive", "heartbeat_hour": 7})
        # A board's text never breaks a line (a header of its own in a mail).
        self.assertEqual(fsdaq_watch.one_line("disk full\nBcc: all@example.org\r\x07"),
                         "disk full Bcc: all@example.org ")
        with open(example, encoding="utf-8") as f:
            hooks = [line[len("#WATCH_HOOK="):].rstrip("\n") for line in f if line.startswith("#WATCH_HOOK=")]
        self.assertEqual(len(hooks), 4)
        if shutil.which("jq") is None:
            self.skipTest("jq is not installed")
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        got = os.path.join(self.dir, "got")
        for tool in ("mail", "sendmail", "curl", "logger"):
            with open(os.path.join(bin_dir, tool), "w") as f:
                f.write(f"#!/bin/sh\n{{ echo {tool} \"$@\"; cat; }} >> '{got}'\n")
            os.chmod(os.path.join(bin_dir, tool), 0o755)
        fl = Fleet(self.archive)
        fl.boards = fl.boards[:1]
        fl.faults[fl.boards[0]] = [("stopped", 0, 99)]
        fl.ship(0, START)
        path = os.environ["PATH"]
        os.environ["PATH"] = f"{bin_dir}:{path}"
        try:
            for k, hook in enumerate(hooks):
                with self.subTest(hook):
                    if os.path.exists(got):
                        os.remove(got)
                    # Each hook sees a first run.
                    state = os.path.join(self.archive, ".fsdaq-watch.json")
                    if os.path.exists(state):
                        os.remove(state)
                    with contextlib.redirect_stdout(io.StringIO()):
                        code = fleet.main(["watch", self.archive, "--hook", hook, "--now", iso(START)])
                    self.assertEqual(code, 0)
                    with open(got, encoding="utf-8") as f:
                        text = f.read()
                    # The first run: the heartbeat, then the stopped board.
                    self.assertIn("mast-00: new board, down: fsdaq has stopped", text)
                    self.assertIn("fsdaq-fleet watch started: 1 board, 0 ok, 1 down", text)
        finally:
            os.environ["PATH"] = path

    def test_catching_up(self):
        """What a ship under way still has to send: the files it names less
        what has landed, in place or under rsync's temporary names."""
        board = os.path.join(self.archive, "mast-07")
        os.makedirs(os.path.join(board, "2027_01_01", ".~tmp~"))
        sizes = {"2027_01_01/10_00_00.000000000-000004096.fsz": 400_000_000,
                 "2027_01_01/10_00_00.000004096-000008192.fsz": 400_000_000,
                 "2027_01_01/10_00_00.json": 3000}
        ship = {"sending_since_utc": iso(START), "sending": {"files": dict(sizes, **{"../escape": 5, "/abs": 5})}}
        with open(os.path.join(board, "2027_01_01", "10_00_00.json"), "wb") as f:
            f.write(b"x" * 3000)
        # One done, waiting in rsync's holding folder; one a quarter across.
        with open(os.path.join(board, "2027_01_01", ".~tmp~", "10_00_00.000000000-000004096.fsz"), "wb") as f:
            f.truncate(400_000_000)
        with open(os.path.join(board, "2027_01_01", ".10_00_00.000004096-000008192.fsz.Tl5Huh"), "wb") as f:
            f.truncate(100_000_000)
        now = START + dt.timedelta(minutes=3)
        got = fsdaq_catchup.under_way(board, ship, now, 2.0)
        self.assertEqual(got["to_go"], 300_000_000)
        self.assertEqual(fsdaq_catchup.text(got), "catching up: 300.0 MB to go")
        # Before the records are packed it names no files; a ship begun
        # longer ago than a status may age was cut off.
        self.assertEqual(fsdaq_catchup.text(fsdaq_catchup.under_way(board, {"sending_since_utc": iso(START)}, now, 2)),
                         f"shipping since {iso(START)}")
        self.assertIsNone(fsdaq_catchup.under_way(board, ship, START + dt.timedelta(hours=3), 2.0))
        self.assertIsNone(fsdaq_catchup.under_way(board, dict(ship, sending_since_utc=None), now, 2.0))
        for n, text in ((950, "950 B"), (3300, "3.3 kB"), (8e8, "800.0 MB"), (1.2e9, "1.2 GB")):
            self.assertEqual(fsdaq_catchup.human_bytes(n), text)
        # The fleet's row: caught up is not "last shipped 70 h ago".
        put(os.path.join(board, "status.json"), {"state": "capturing", "written_utc": iso(now),
                                                  "health": {"warnings": [], "notes": []}}, now)
        put(os.path.join(board, "ship.json"),
            dict(ship, last_shipped_utc=iso(START - dt.timedelta(hours=70)), daemon_running=True), START)
        row = fleet.board_status(board, now, 2.0, 24.0, 0.0)
        self.assertEqual((row["catching_up"], row["warnings"], row["level"]),
                         ("catching up: 300.0 MB to go", [], "ok"))



def healthy_status(now, **more):
    return dict({"state": "capturing", "written_utc": iso(now - dt.timedelta(seconds=40)),
                 "last_record_utc": iso(now - dt.timedelta(seconds=41)), "records_written": 1000, "records_lost": 0,
                 "days_left": 30.0, "health": {"healthy": True, "warnings": [], "notes": []}}, **more)


def healthy_ship(now, **more):
    return dict({"last_attempt_utc": iso(now - dt.timedelta(seconds=30)),
                 "last_shipped_utc": iso(now - dt.timedelta(seconds=30)), "last_result": "ok",
                 "daemon_running": True, "sending_since_utc": None, "sending": None}, **more)


class Hardened(ArchiveCase):
    """What one board's upload, a hook or a hand can do to the watch."""

    def board(self, name, now, status=None, ship=None, arrived=None):
        folder = os.path.join(self.archive, name)
        os.makedirs(folder, exist_ok=True)
        at = arrived or now - dt.timedelta(seconds=20)
        put(os.path.join(folder, "status.json"), status or healthy_status(now), at)
        put(os.path.join(folder, "ship.json"), ship or healthy_ship(now), at)
        return folder

    def watch_process(self, now, *more, hook=None, timeout=120, **kw):
        """The watch as the timer runs it: a process of its own."""
        import subprocess

        return subprocess.run(["/usr/bin/python3", FLEET, "watch", self.archive, "--hook", hook or self.hook,
                               "--now", iso(now), "--page-url", "https://archive.example.org/fleet/", *more],
                              capture_output=True, timeout=timeout, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"),
                              **kw)

    def test_levels_by_the_archives_clock(self):
        """A board aged by when its files reached the archive, not by its
        own clock; a clock ahead of the archive's said; a night as long as
        the board says it lasts; a long ship still landing is not down."""
        board = os.path.join(self.archive, "mast-07")
        now = START

        def ago(hours):
            return now - dt.timedelta(hours=hours)

        def status(written_h, **more):
            return dict(healthy_status(ago(written_h)), **more)

        def ship(at_h, **more):
            return healthy_ship(ago(at_h), **more)

        sending = {"files": {"2027_01_03/10_00_00.000000000-000004096.fsz": 800_000_000}}
        rows = [
            # (name, status, its arrival (h ago), ship, its arrival, level, words of the reasons)
            ("clock 4 h ahead, silent 5 h: down", status(1), 5, ship(1), 5, "down",
             ["status 5.0 h old", "clock is ahead of the archive's: last_attempt_utc 2027-01-03T22:59:30.000Z is 4.0 h after"]),
            ("clock 10 min ahead, fresh: a warning", status(-10 / 60), 0.0, ship(-10 / 60), 0.0, "warning",
             ["clock is ahead of the archive's"]),
            ("clock 2 min ahead: within the bound", status(-2 / 60), 0.0, ship(-2 / 60), 0.0, "ok", []),
            ("clock 3 h behind, fresh: ok", status(3), 0.0, ship(3), 0.0, "ok", []),
            ("night until capture resumes in 20 h, 21 h silent", status(
                21, state="night", capture_resumes_utc=iso(ago(1))), 21, ship(21), 21, "night", []),
            ("night that said 6 h, 10 h silent: down", status(
                10, state="night", capture_resumes_utc=iso(ago(4))), 10, ship(10), 10, "down", ["status 10.0 h old"]),
            ("powered off at night without saying so: down", status(10), 10, ship(10), 10, "down",
             ["status 10.0 h old"]),
            ("a ship under way 3 h, its records landing", status(3), 3, ship(3, sending_since_utc=iso(ago(3)),
                                                                            sending=sending), 3, "ok", []),
            ("a ship cut off 3 h ago", status(3), 3, ship(3, sending_since_utc=iso(ago(3)), sending=sending), 3,
             "down", ["status 3.0 h old"]),
        ]
        for name, st, st_h, sh, sh_h, level, words in rows:
            with self.subTest(name):
                shutil.rmtree(board, ignore_errors=True)
                os.makedirs(os.path.join(board, "2027_01_03"))
                put(os.path.join(board, "status.json"), st, ago(st_h))
                put(os.path.join(board, "ship.json"), sh, ago(sh_h))
                if name.startswith("a ship under way"):
                    # rsync's temporary file, written 10 minutes ago by the archive's clock.
                    part = os.path.join(board, "2027_01_03", ".10_00_00.000000000-000004096.fsz.Ab12Cd")
                    with open(part, "wb") as f:
                        f.truncate(300_000_000)
                    os.utime(part, (ago(1 / 6).timestamp(),) * 2)
                row = fleet.board_status(board, now, 2.0, 24.0, 0.0)
                self.assertEqual(row["level"], level, row)
                reasons = row["down"] + row["warnings"]
                for w in words:
                    self.assertTrue(any(w in r for r in reasons), (w, reasons))
                if name.startswith("a ship under way"):
                    self.assertEqual(row["catching_up"], "catching up: 500.0 MB to go")

    def test_a_board_folder_never_stops_the_watch(self):
        """A status.json that is a lone surrogate, a link to /dev/zero, a
        pipe, 2 MB: each is that board's fault, said for it; the healthy
        board beside them is judged, the run ends, every line printable."""
        self.board("mast-00", START)
        weird = {"mast-01": "surrogate", "mast-02": "zero", "mast-03": "fifo", "mast-04": "huge"}
        for name, how in weird.items():
            folder = self.board(name, START)
            path = os.path.join(folder, "status.json")
            os.remove(path)
            if how == "surrogate":
                with open(path, "w") as f:
                    f.write('{"state": "capturing \\ud800", "written_utc": "%s", '
                            '"health": {"warnings": ["disk \\udcff bad\\u2028Bcc: x"], "notes": []}}'
                            % iso(START))
                os.utime(path, (START.timestamp(), START.timestamp()))
            elif how == "zero":
                os.symlink("/dev/zero", path)
            elif how == "fifo":
                os.mkfifo(path)
            else:
                with open(path, "w") as f:
                    f.write('{"pad": "' + "x" * (2 << 20) + '"}')
        r = self.watch_process(START)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        r.stdout.decode("utf-8")  # strict: every line UTF-8
        events = {e["board"]: e for e in self.delivered() if e["event"] != "heartbeat"}
        self.assertNotIn("mast-00", events)  # ok at the first run: named by the heartbeat only
        self.assertEqual(events["mast-01"]["new"], "warning")
        self.assertIn("disk ? bad Bcc: x", events["mast-01"]["summary"])
        for name, words in (("mast-02", "status.json left out: a link: never followed"),
                            ("mast-03", "status.json left out: not a regular file"),
                            ("mast-04", "status.json left out: larger than 1 MB")):
            self.assertEqual((events[name]["new"], events[name]["reasons"][0]), ("down", words), events[name])
        beat = next(e for e in self.delivered() if e["event"] == "heartbeat")
        self.assertIn("5 boards, 1 ok, 1 warning, 3 down", beat["summary"])
        # fsdaq-fleet status says the same, printable.
        import subprocess

        r = subprocess.run(["/usr/bin/python3", FLEET, "status", self.archive], capture_output=True, timeout=120)
        self.assertIn(b"mast-00: capturing", r.stdout)
        self.assertIn("mast-03: no status".encode(), r.stdout)

    def test_flapping_at_every_ship(self):
        """A board down at one ship and up at the next is flapping at any
        shipping interval (the watch runs every 5 minutes); changes further
        apart than a flap's gap are each their own event."""
        for minutes in (25, 30, 60):
            with self.subTest(interval=minutes):
                self.setUp()
                ship_every = dt.timedelta(minutes=minutes)
                last, k = None, 0
                for run in range(12 * 12):
                    now = START + run * STEP
                    if last is None or now - last >= ship_every:
                        last = now
                        k += 1
                        flapping = k <= 8
                        self.board("mast-00", now, ship=healthy_ship(now, daemon_running=not (flapping and k % 2)))
                    self.watch(now)
                said = [e["event"] for e in self.delivered() if e["event"] != "heartbeat"]
                # Down at the first ship (a new board), up, down again: the third change is a flap.
                self.assertEqual(said, ["new board", "change", "change", "flapping", "settled"], said)
                self.tearDown()
        # Three changes each 2.5 h apart: three events, never a flap.
        self.setUp()
        for run in range(12 * 9):
            now = START + run * STEP
            self.board("mast-00", now, ship=healthy_ship(now, daemon_running=(run // 30) % 2 == 0))
            self.watch(now)
        said = [(e["event"], e["new"]) for e in self.delivered() if e["event"] != "heartbeat"]
        self.assertEqual(said, [("change", "down"), ("change", "ok"), ("change", "down")])

    def test_a_second_fault_that_comes_and_goes_is_flapping(self):
        for run in range(25):
            now = START + run * STEP
            warnings = ["disk full in 20.0 h at the current rate"] + (["clock 1.500 s off GPS"] if run % 2 else [])
            self.board("mast-00", now, status=healthy_status(
                now, health={"healthy": False, "warnings": warnings, "notes": []}))
            self.watch(now)
        said = [e["event"] for e in self.delivered() if e["event"] != "heartbeat"]
        self.assertEqual(said, ["new board", "change", "change", "flapping"], said)

    def test_a_hook_cut_off_sends_only_the_event_in_flight_again(self):
        """The state is kept after each event the hook took: a run the
        service's time-out kills in the hook resends that one, not all."""
        for i in range(6):
            self.board(f"mast-{i:02d}", START, status=healthy_status(START, state="stopped"))
        kill = f"cat >> '{self.events}'; [ \"$(wc -l < '{self.events}')\" -eq 4 ] && kill -9 $PPID; exit 0"
        r = self.watch_process(START, hook=kill)
        self.assertEqual(r.returncode, -9)
        self.watch_process(START + STEP)
        got = [e["board"] for e in self.delivered()]
        self.assertEqual(len(set(got)), 7)  # the heartbeat and six boards
        self.assertLessEqual(len(got) - len(set(got)), 1, got)  # only the one in flight twice

    def test_an_event_the_hook_refuses_is_set_aside(self):
        """A webhook that answers 413 to one event takes the others; after
        MAX_TRIES runs that event is set aside, said and counted; long
        reasons are cut to keep the state small."""
        refuse = (f"if [ \"$FSDAQ_BOARD\" = mast-01 ]; then echo 'curl: (22) 413 Payload Too Large' >&2; exit 22; fi; "
                  f"cat >> '{self.events}'")
        self.board("mast-00", START)
        self.board("mast-01", START, status=healthy_status(START, health={
            "healthy": False, "warnings": ["x" * 100_000], "notes": []}))
        for run in range(fsdaq_watch.MAX_TRIES + 1):
            now = START + run * STEP
            self.board("mast-00", now, status=healthy_status(now, state="stopped") if run % 2 else None)
            code, said = self.watch(now, "--heartbeat", "--hook", refuse)
        with open(os.path.join(self.archive, ".fsdaq-watch.json")) as f:
            state = json.load(f)
        self.assertEqual(state["queue"], [])
        self.assertEqual([(e["board"], e["refused"]) for e in state["refused"]],
                         [("mast-01", "exit 22: curl: (22) 413 Payload Too Large")])
        self.assertTrue(state["refused"][0]["reasons"][0].endswith("... (cut: 100000 characters)"))
        self.assertLess(len(state["refused"][0]["reasons"][0]), 600)
        self.assertEqual(code, 0)
        got = [e["event"] for e in self.delivered()]
        self.assertEqual(got.count("heartbeat"), fsdaq_watch.MAX_TRIES + 1)
        # The events after it went on at every run (this board flaps: said once as such).
        self.assertEqual([(e["event"], e["new"]) for e in self.delivered() if e["board"] == "mast-00"],
                         [("change", "down"), ("change", "ok"), ("flapping", "down")])
        self.assertIn("1 events refused by the hook", self.delivered()[-1]["summary"])
        # A hook that takes nothing is down, not choosy: nothing is set aside.
        self.setUp()
        self.board("mast-01", START, status=healthy_status(START, state="stopped"))
        open(self.failing, "w").close()
        for run in range(fsdaq_watch.MAX_TRIES + 2):
            self.watch(START + run * STEP, "--heartbeat")
        with open(os.path.join(self.archive, ".fsdaq-watch.json")) as f:
            state = json.load(f)
        self.assertEqual((len(state["queue"]), state.get("refused", [])), (fsdaq_watch.MAX_TRIES + 3, []))

    def test_a_hook_that_hangs_is_tried_once_a_run(self):
        """A hook that does not answer is ended with what it started (a
        pipeline's sleeper too), and no second event is tried in that run."""
        self.board("mast-00", START, status=healthy_status(START, state="stopped"))
        tries = os.path.join(self.dir, "tries")
        old = fsdaq_watch.HOOK_TIMEOUT_S
        fsdaq_watch.HOOK_TIMEOUT_S = 1
        try:
            code, said = self.watch(START, "--hook", f"echo try >> '{tries}'; cat | sleep 60")
        finally:
            fsdaq_watch.HOOK_TIMEOUT_S = old
        self.assertEqual(code, 1)
        self.assertIn("no answer within 1 s): 2 events wait", said)
        with open(tries) as f:
            self.assertEqual(f.read(), "try\n")

    def test_a_full_disk_still_alerts(self):
        """The state cannot be written (a file system full: here a size
        limit on the watch's files): the events go to the hook all the
        same, the journal says so, the run exits 3."""
        import resource
        import signal

        self.board("mast-00", START, status=healthy_status(START, state="stopped"))
        open(os.path.join(self.archive, ".fsdaq-watch.json.lock"), "w").close()

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (600, 600))

        got = os.path.join(self.dir, "got")
        r = self.watch_process(START, hook=f"wc -c >> '{got}'", preexec_fn=limit)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(b"cannot keep the state", r.stdout)
        with open(got) as f:
            self.assertEqual(len(f.read().split()), 2)  # the heartbeat and mast-00

    def test_a_hand_edited_state_is_refused_whole(self):
        self.board("mast-00", START)
        self.assertEqual(self.watch(START)[0], 0)
        path = os.path.join(self.archive, ".fsdaq-watch.json")
        with open(path) as f:
            good = json.load(f)
        edits = {
            "a board not an object": lambda s: s["boards"].update({"mast-00": "ok"}),
            "a level unknown": lambda s: s["boards"]["mast-00"].update(level="fine"),
            "a change not a time": lambda s: s["boards"]["mast-00"].update(changes=["yesterday"]),
            "a flap's count a word": lambda s: s["boards"]["mast-00"].update(
                flapping={"since": "2027-01-04T00:00:00Z", "count": "three", "from": "ok"}),
            "an event not an object": lambda s: s.update(queue=[1]),
            "last run not a time": lambda s: s.update(last_run_utc=5),
            "dropped not a count": lambda s: s.update(dropped="many"),
            "reasons not texts": lambda s: s["boards"]["mast-00"].update(reasons=[None]),
        }
        for name, edit in edits.items():
            with self.subTest(name):
                state = json.loads(json.dumps(good))
                edit(state)
                text = json.dumps(state)
                with open(path, "w") as f:
                    f.write(text)
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    code, _ = self.watch(START + STEP)
                self.assertEqual(code, 2)
                self.assertIn("not the watch's state", err.getvalue())
                with open(path) as f:
                    self.assertEqual(f.read(), text)
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    fleet.main(["status", self.archive])
                self.assertIn("watch: its state file is damaged", out.getvalue())

    def test_status_says_events_waiting(self):
        self.board("mast-00", START, status=healthy_status(START, state="stopped"))
        open(self.failing, "w").close()
        self.assertEqual(self.watch(START)[0], 1)
        self.assertEqual(self.watch(START + STEP)[0], 1)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            fleet.main(["status", self.archive])
        self.assertIn("; 2 events wait for the hook since 2027-01-04T00:00:00Z", out.getvalue())

    def test_records_lost_between_two_looks(self):
        """Records the daemon lost while its level stayed ok (a disk error
        that mended itself) are said once when losses begin; a new run of
        fsdaq counts from 0 again."""
        for run, lost in enumerate((0, 0, 3, 5, 5, 5, 0, 2)):
            now = START + run * STEP
            self.board("mast-00", now, status=healthy_status(now, records_lost=lost))
            self.watch(now)
        said = [(e["event"], e["time"], e["reasons"]) for e in self.delivered() if e["event"] != "heartbeat"]
        self.assertEqual(said, [
            ("records lost", "2027-01-04T00:10:00Z", ["3 records lost since the last look (3 this run of fsdaq)"]),
            ("records lost", "2027-01-04T00:35:00Z", ["2 records lost since the last look (2 this run of fsdaq)"])])

    def test_names_links_and_hook_output(self):
        """A board's folder name is any text: its link encoded, its summary
        one line; a hook that prints without end is read to its last bytes."""
        self.board("mast 1#x\nBcc: all", START, status=healthy_status(START, state="stopped"))
        noisy = "head -c 50000000 /dev/zero | tr '\\0' x; echo; echo 'the last word'; exit 1"
        code, said = self.watch(START, "--hook", noisy)
        self.assertEqual(code, 1)
        self.assertIn("(exit 1: the last word)", said)
        code, said = self.watch(START + STEP)
        e = next(e for e in self.delivered() if e["event"] == "new board")
        self.assertEqual(e["link"], "https://archive.example.org/fleet/#board-mast%201%23x%0ABcc%3A%20all")
        self.assertNotIn("\n", e["summary"])
        # Times in a reason are no new fault: a day later the daemon dates them.
        self.assertEqual(fsdaq_watch.kind_of("clock unchecked since 10:05 UTC: GPS receiver not available"),
                         fsdaq_watch.kind_of("clock unchecked since 2027-01-04 10:05 UTC: GPS receiver not available"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
