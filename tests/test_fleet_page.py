#!/usr/bin/python3
"""fsdaq-fleet page and coverage against an archive written by the boards'
model (tests/test_archive_reader.py): the page loads in headless Chromium
without a console message, every picture it names is there, every board has
its row, a stopped board's row says so, and the coverage is shaded by the
share of expected records.

Exit 77 (skipped) without Debian's chromium or the reader's packages."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_archive_reader as model  # noqa: E402 (exits 77 without the packages)

CHROMIUM = shutil.which("chromium")
if CHROMIUM is None:
    print("SKIP: chromium is not installed")
    sys.exit(77)

import fsdaq_page  # noqa: E402
import numpy as np  # noqa: E402


def status(state, warnings=(), position=None):
    out = {"state": state, "written_utc": "2026-02-03T04:00:00.000Z", "last_record_utc": "2026-02-03T03:59:00.000Z",
           "clock_offset_s": 0.004, "dark": {"state": "applied"},
           "health": {"warnings": list(warnings), "notes": []}}
    if position:
        out["position"] = position
    return out


class Page(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fleet-page-")
        self.archive = os.path.join(self.dir, "archive")
        # A board that kept its minute all along, one that wrote every other
        # minute on its second day, and one that stopped.
        self.boards = {
            "mast-1": ([model.Run(model.FLAME_A, model.regular(model.ms("2026-02-01T00:00:00"), 2880, 60000),
                                  position=model.PATAGONIA)], status("capturing", position=model.PATAGONIA)),
            "mast-2": ([model.Run(model.FLAME_B, model.regular(model.ms("2026-02-01T00:00:00"), 1440, 60000)),
                        model.Run(model.FLAME_B, model.regular(model.ms("2026-02-02T00:00:00"), 720, 120000))],
                       status("capturing", ["clock 1.500 s off GPS"])),
            "mast-3": ([model.Run(model.WEMBA, model.regular(model.ms("2026-02-01T06:00:00"), 300, 60000))],
                       status("stopped", ["fsdaq has stopped"])),
            # Every other record lost all along, and killed: its status still says capturing.
            "mast-4": ([model.Run(model.FLAME_A, model.regular(model.ms("2026-02-01T00:00:00"), 1440, 120000))],
                       status("capturing")),
            # A clock ten years ahead, though its status says 4 ms off GPS.
            "mast-5": ([model.Run(model.FLAME_B, model.regular(model.ms("2036-02-01T00:00:00"), 60, 60000))],
                       status("capturing")),
            # A receiver's week-number rollover: 1024 weeks behind, its status content.
            "mast-6": ([model.Run(model.WEMBA, model.regular(model.ms("2006-06-18T00:00:00"), 60, 60000))],
                       status("capturing")),
            # A board without a real-time clock on the date its system saved,
            # years behind but after 2020: before its own fsdaq was built.
            "mast-7": ([model.Run(model.WEMBA, model.regular(model.ms("2023-06-01T00:00:00"), 60, 60000))],
                       status("capturing")),
            # Recording on a clock GPS did not set, its dates plausible.
            "mast-8": ([model.Run(model.WEMBA, model.regular(model.ms("2026-02-02T00:00:00"), 60, 60000))],
                       status("capturing")),
        }
        for name, (runs, state) in self.boards.items():
            folder = os.path.join(self.archive, name)
            model.write_board(folder, runs)
            # The sidecars' settings give each board its MinSI: a minute.
            for sidecar in [os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs if f.endswith(".json")]:
                with open(sidecar, encoding="utf-8") as f:
                    meta = json.load(f)
                meta["settings"]["FS"]["MinSI"] = "60000"
                meta["software"]["build_date"] = "2026-01-15"
                if name == "mast-8":
                    meta["clock"]["outcome"] = "not set"
                with open(sidecar, "w", encoding="utf-8") as f:
                    json.dump(meta, f)
            with open(os.path.join(folder, "status.json"), "w", encoding="utf-8") as f:
                json.dump(state, f)
        with open(os.path.join(self.archive, "mast-4", "ship.json"), "w", encoding="utf-8") as f:
            json.dump({"daemon_running": False, "last_attempt_utc": "2026-02-03T04:00:00Z"}, f)
        # Things named like data files that are none: the page is made all the same.
        odd = os.path.join(self.archive, "mast-1", "2026_02_01")
        os.makedirs(os.path.join(odd, "12_00_00.dat"))
        os.mkfifo(os.path.join(odd, "13_00_00.dat"))
        os.symlink("gone.dat", os.path.join(odd, "14_00_00.dat"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_the_page_in_a_browser(self):
        out = os.path.join(self.dir, "page")
        code, text, err = model.fleet("page", self.archive, out, "--from", "2026-02-01", "--to", "2026-02-03")
        self.assertEqual(code, 0, err)
        index = os.path.join(out, "index.html")
        profile = os.path.join(self.dir, "profile")  # nothing of the host's browser
        r = subprocess.run([CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            f"--user-data-dir={profile}", "--enable-logging=stderr", "--v=0",
                            "--dump-dom", "file://" + index],
                           capture_output=True, text=True, timeout=120, env=dict(os.environ, HOME=self.dir))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        console = [line for line in r.stderr.splitlines() if ":CONSOLE" in line]
        self.assertEqual(console, [])
        dom = r.stdout
        rows = dict(re.findall(r'<tr class="[a-z]+" id="board-([^"]+)">(.*?)</tr>', dom, re.S))
        self.assertEqual(sorted(rows), sorted(self.boards))
        self.assertIn("stopped", re.search(r'<td class="state">([^<]*)</td>', rows["mast-3"]).group(1))
        self.assertIn("not running", re.search(r'<td class="state">([^<]*)</td>', rows["mast-4"]).group(1))
        for name in ("mast-1", "mast-2"):
            self.assertNotIn("stopped", re.search(r'<td class="state">([^<]*)</td>', rows[name]).group(1))
        self.assertIn("41.13350 S 71.31030 W 893 m", rows["mast-1"])
        self.assertIn("clock 1.500 s off GPS", rows["mast-2"])
        # Every picture the page shows is there, and a PNG.
        pictures = re.findall(r'<img src="([^"]+)"', dom)
        self.assertGreaterEqual(len(pictures), 1 + 3 + 2 + 2 + 1)  # fleet strip, rows, each board-day
        for src in pictures:
            with open(os.path.join(out, src), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", src)
        for name, day in (("mast-1", "2026-02-01"), ("mast-1", "2026-02-02"), ("mast-2", "2026-02-02"),
                          ("mast-3", "2026-02-01")):
            self.assertIn(f"{name}/{day}.png", pictures)

    def test_coverage_is_the_share_of_expected_records(self):
        day = model.ms("2026-02-01T00:00:00")
        rows = [
            ("mast-1", [1.0] * 48),                    # a record a minute: every bin full
            ("mast-2", [1.0] * 24 + [0.5] * 24),       # every other minute on the second day
            ("mast-3", [0.0] * 6 + [1.0] * 5 + [0.0] * 37),  # 06:00 to 11:00, then stopped
            ("mast-4", [0.5] * 48),                    # every other minute: half, whatever its gaps
        ]
        for name, want in rows:
            with self.subTest(name):
                got, cadence = fsdaq_page.coverage_fractions(os.path.join(self.archive, name), day,
                                                             day + 2 * 86400000, 3600000)
                self.assertEqual(cadence, 60000)
                self.assertEqual(np.round(got, 6).tolist(), want)
        # The window by default: up to the latest record of the boards whose
        # clocks are not ahead of the page's.
        out = os.path.join(self.dir, "page")
        code, _, err = model.fleet("page", self.archive, out)
        self.assertEqual(code, 0, err)
        with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn("records from 2026-01-27T00:00Z to 2026-02-03T00:00Z", page)
        ahead = re.search(r'id="board-mast-5">(.*?)</tr>', page, re.S).group(1)
        self.assertIn("bad: records stamped up to 2036-02-01 00:59Z", ahead)
        rows = {name: re.search(rf'id="board-{name}">(.*?)</tr>', page, re.S).group(1)
                for name in ("mast-1", "mast-6", "mast-7", "mast-8")}
        for name, words in (
                ("mast-6", "bad: records stamped from 2006-06-18 00:00Z, before its fsdaq was built (2026-01-15)"),
                ("mast-7", "bad: records stamped from 2023-06-01 00:00Z, before its fsdaq was built (2026-01-15)"),
                ("mast-8", "unchecked: not set from GPS for 00_00_00.dat (not set)")):
            with self.subTest(name):
                self.assertIn(words, rows[name])
        self.assertNotIn("bad:", rows["mast-1"])
        self.assertNotIn("unchecked:", rows["mast-1"])
        png = os.path.join(self.dir, "coverage.png")
        code, _, err = model.fleet("coverage", self.archive, "--png", png)
        self.assertEqual(code, 0, err)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
