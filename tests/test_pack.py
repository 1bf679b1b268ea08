#!/usr/bin/python3
"""Records shipped in containers come back byte for byte.

  test_pack.py FSDAQ_PACK

fsdaq-pack (the board's side, C++) against the archive's restoration
(fsdaq_pack.py): generated files of any size, torn tails, packs from any
record on, containers of any length, an archive that already holds a raw
copy (cut short, torn, or differing), a container missing or damaged in the
middle. Then fsdaq-ship (packing by default) to a local archive (a remote-shell shim in
place of ssh): every record the board holds whole is, once restored,
byte-equal at the archive, and the reader sees exactly those.

Exit 77 (skipped) without zstd, rsync, jq or Debian's numpy and Hypothesis."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "python"))
for tool in ("zstd", "rsync", "jq"):
    if shutil.which(tool) is None:
        print(f"SKIP: {tool} is not installed")
        sys.exit(77)
try:
    import hypothesis
    import numpy as np
    from hypothesis import strategies as st
except ImportError as e:
    print(f"SKIP: {e}")
    sys.exit(77)

import fsdaq_pack  # noqa: E402

PACK = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else shutil.which("fsdaq-pack")
# The emulator of a cross build, if any: shipping is a script of the host, run
# with the host's tools, so the packed path is not run under an emulator.
if len(sys.argv) > 1:
    print("SKIP: packing and shipping are the host's; not run under an emulator")
    sys.exit(77)
R = fsdaq_pack.RECORD_BYTES


def pack(path, *args):
    r = subprocess.run([PACK, path, *map(str, args)], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"fsdaq-pack {args}: exit {r.returncode}: {r.stderr}")
    return r.stdout.split()


def records(rng, n, torn=0):
    """n records of the daemon's layout with spectra of a noisy detector, and
    `torn` bytes of one more."""
    rec = np.zeros(n + 1, dtype=[("it", "<u4"), ("px", "<i4", (4096,)), ("temp", "<f4"), ("t", "<f8")])
    rec["it"] = rng.integers(1, 300, n + 1)
    rec["px"][:, :2048] = rng.poisson(rng.uniform(0, 40000, 2048), (n + 1, 2048)) - 500
    rec["temp"] = rng.uniform(-20, 50, n + 1)
    rec["t"] = 1.8e12 + np.cumsum(rng.uniform(0, 2000, n + 1))
    return rec.tobytes()[: n * R + torn]


class Containers(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pack-")
        self.board = os.path.join(self.dir, "board", "2026_12_01")
        self.archive = os.path.join(self.dir, "archive", "2026_12_01")
        os.makedirs(self.board)
        os.makedirs(self.archive)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def ship(self, names):
        """Containers to the archive, as rsync would: whole files."""
        for name in names:
            shutil.copy(name, self.archive)

    def restored(self, name="12_00_00.dat"):
        fsdaq_pack.restore_board(os.path.dirname(self.archive))
        path = os.path.join(self.archive, name)
        with open(path, "rb") as f:
            return f.read()

    @hypothesis.settings(max_examples=40, deadline=None, derandomize=True)
    @hypothesis.given(st.integers(0, 60), st.integers(0, R - 1), st.integers(1, 25), st.integers(0, 1 << 30),
                      st.sampled_from(["none", "prefix", "torn", "differs"]))
    def test_what_a_board_packs_the_archive_restores(self, n, torn, most, seed, raw_copy):
        shutil.rmtree(self.archive)
        os.makedirs(self.archive)
        for name in os.listdir(self.board):
            os.unlink(os.path.join(self.board, name))
        rng = np.random.default_rng(seed)
        data = records(rng, n, torn)
        path = os.path.join(self.board, "12_00_00.dat")
        with open(path, "wb") as f:
            f.write(data)
        # An archive that got part of the file raw before (an older fsdaq-ship).
        keep = rng.integers(0, n + 1) * R
        differs = np.frombuffer(data[:keep], "u1").copy()
        differs[keep // 2 : keep // 2 + 1] ^= 1  # one bit of a whole record (none in an empty copy)
        copy = {"none": None, "prefix": data[:keep], "torn": data[: keep + 7],
                "differs": differs.tobytes()}[raw_copy]
        if copy is not None:
            with open(os.path.join(self.archive, "12_00_00.dat"), "wb") as f:
                f.write(copy)
        # Packed in two goes, as two ships would: records up to some point, then the rest.
        half = int(rng.integers(0, n + 1))
        with open(path, "r+b") as f:
            f.truncate(half * R)
        made = pack(path, "--max", most)
        with open(path, "wb") as f:
            f.write(data)
        made += pack(path, "--first", half, "--max", most)
        self.assertEqual(sorted(made), sorted(os.path.join(self.board, n) for n in os.listdir(self.board)
                                              if n.endswith(".fsz")))
        self.assertEqual(sum(int(m[-13:-4]) - int(m[-23:-14]) for m in made), n)
        self.ship(made)
        if not made:
            return  # nothing shipped: the archive's copy is left as it is
        self.assertEqual(self.restored(), data[: n * R])

    def test_runs_of_one_name_each_restored_to_its_own_file(self):
        # A repeated hour: 12_00_00, then 12_00_00_2 and (after a clock stepped
        # back) 12_00_00_10; each file's containers make that file alone.
        rng = np.random.default_rng(7)
        data = {name: records(rng, 5 + k) for k, name in enumerate(["12_00_00.dat", "12_00_00_2.dat",
                                                                      "12_00_00_10.dat"])}
        made = []
        for name, blob in data.items():
            with open(os.path.join(self.board, name), "wb") as f:
                f.write(blob)
            made += pack(os.path.join(self.board, name), "--max", 4)
        self.ship(made)
        for name, blob in data.items():
            self.assertEqual(self.restored(name), blob)
        self.assertEqual(sorted(n for n in os.listdir(self.archive) if n.endswith(".dat")), sorted(data))

    def test_a_gap_or_a_damaged_container_stops_the_restoring_there(self):
        path = os.path.join(self.board, "12_00_00.dat")
        data = records(np.random.default_rng(1), 30)
        with open(path, "wb") as f:
            f.write(data)
        made = sorted(pack(path, "--max", 10))
        self.assertEqual(len(made), 3)
        rows = [
            # name, containers at the archive, damage to the middle one, records restored
            ("the middle one still to come", [made[0], made[2]], None, 10),
            ("the middle one cut short", made, "cut", 10),
            ("the middle one damaged", made, "flip", 10),
            ("all there", made, None, 30),
        ]
        for name, shipped, damage, want in rows:
            with self.subTest(name):
                shutil.rmtree(self.archive)
                os.makedirs(self.archive)
                self.ship(shipped)
                middle = os.path.join(self.archive, os.path.basename(made[1]))
                if damage == "cut":
                    os.truncate(middle, os.path.getsize(middle) - 50)
                elif damage == "flip":
                    with open(middle, "r+b") as f:
                        f.seek(-20, os.SEEK_END)
                        byte = f.read(1)
                        f.seek(-20, os.SEEK_END)
                        f.write(bytes([byte[0] ^ 0xFF]))
                if damage:
                    with self.assertWarnsRegex(RuntimeWarning, "moved aside"):
                        self.assertEqual(self.restored(), data[: want * R])
                else:
                    self.assertEqual(self.restored(), data[: want * R])
                # A damaged container is moved aside (rsync, seeing its size
                # and time, would never send it again) and said until then.
                self.assertEqual(fsdaq_pack.set_aside(os.path.dirname(self.archive)),
                                 [os.path.join("2026_12_01", os.path.basename(made[1]))] if damage else [])
                # The rest arrives with a later ship: the file catches up.
                self.ship(made)
                self.assertEqual(self.restored(), data)
                self.assertEqual(fsdaq_pack.set_aside(os.path.dirname(self.archive)), [])


class Shipping(unittest.TestCase):
    """fsdaq-ship, as far as the archive: restored and read."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ship-pack-")
        # The remote shell: "HOST COMMAND..." run here, the archive a local folder.
        rsh = os.path.join(self.dir, "rsh")
        with open(rsh, "w") as f:
            f.write('#!/bin/sh\nshift\nexec "$@"\n')
        os.chmod(rsh, 0o755)
        self.env = dict(os.environ, RSYNC_RSH=rsh, FSDAQ_SHIP_SETTINGS="/dev/null", FSDAQ_SET_CLOCK="0",
                        PATH=os.path.dirname(PACK) + os.pathsep + os.environ["PATH"])

    def ship(self, root, archive, board, *extra, settings="/dev/null"):
        """fsdaq-ship from `root` to the local `archive`: what it said, once it succeeded."""
        r = subprocess.run([os.path.join(HERE, "..", "tools", "ship", "fsdaq-ship"), "--root", root,
                            "--to", f"localhost:{archive}", "--board", board, *extra], capture_output=True,
                           text=True, env=dict(self.env, FSDAQ_SHIP_SETTINGS=settings), timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_every_shipped_record_restores_byte_equal(self):
        import fsdaq

        root = os.path.join(self.dir, "board")
        day = os.path.join(root, "Data", "2026_12_01")
        os.makedirs(day)
        rng = np.random.default_rng(5)
        files = {"00_00_00.dat": records(rng, 50), "06_00_00.dat": records(rng, 20, torn=999)}
        for name, blob in files.items():
            with open(os.path.join(day, name), "wb") as f:
                f.write(blob)
        env = self.env
        archive = os.path.join(self.dir, "archive")

        def shipped(*extra):  # packed: the default
            return self.ship(root, archive, "b", *extra)

        def check():
            board_dir = os.path.join(archive, "b")
            ds = fsdaq.open_board(board_dir)  # restores what was shipped, then reads it
            want = b"".join(blob[: len(blob) // R * R] for _, blob in sorted(files.items()))
            for name, blob in files.items():
                with open(os.path.join(board_dir, "2026_12_01", name), "rb") as f:
                    self.assertEqual(f.read(), blob[: len(blob) // R * R], name)
            rec = np.frombuffer(want, dtype=fsdaq.RECORD_DTYPE)
            self.assertEqual(ds["time"].values.astype("datetime64[us]").astype("int64").tolist(),
                             np.round(rec["dTimes"] * 1000).astype("int64").tolist())  # to the microsecond
            self.assertTrue(np.array_equal(ds["spectrum"].values, rec["lData"][:, :4096]))

        said = shipped()
        self.assertIn("70 records packed", said)
        # No data file crossed as it is: the archive made them from containers.
        self.assertFalse(any(n.endswith(".dat") for n in os.listdir(os.path.join(archive, "b", "2026_12_01"))))
        check()
        # The torn record completed and more appended: only the new records are packed.
        more = records(rng, 6)
        with open(os.path.join(day, "06_00_00.dat"), "r+b") as f:
            f.seek(20 * R)
            f.write(more)
        files["06_00_00.dat"] = files["06_00_00.dat"][: 20 * R] + more
        said = shipped()
        self.assertIn("6 records packed", said)
        # Bit rot in the new container at the archive, its size and time kept:
        # restore says so and fails, and the next ship sends it again.
        container = os.path.join(archive, "b", "2026_12_01", "06_00_00.000000020-000000026.fsz")
        stamp = os.stat(container)
        with open(container, "r+b") as f:
            f.seek(-100, os.SEEK_END)
            byte = f.read(1)
            f.seek(-100, os.SEEK_END)
            f.write(bytes([byte[0] ^ 0x10]))
        os.utime(container, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
        r = subprocess.run([sys.executable, os.path.join(HERE, "..", "tools", "python", "fsdaq-fleet"), "restore",
                            archive], capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("b/2026_12_01/06_00_00.000000020-000000026.fsz: damaged, moved aside", r.stdout)
        self.assertIn(": 1 files,", shipped())
        check()
        self.assertIn(": 0 files, 0 bytes of data", shipped())  # nothing new, nothing sent

        def fleet(*args):
            return subprocess.run([sys.executable, os.path.join(HERE, "..", "tools", "python", "fsdaq-fleet"),
                                   *args], capture_output=True, text=True, env=env, timeout=120)

        def rot(path, at):
            stamp = os.stat(path)
            with open(path, "r+b") as f:
                f.seek(at)
                byte = f.read(1)
                f.seek(at)
                f.write(bytes([byte[0] ^ 0x04]))
            os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))

        # Bit rot at the archive after the restoring, size and time kept: a
        # plain restore does not look again; --verify repairs a data file
        # from its container, and moves a rotten container aside so that the
        # board's next ship sends it again.
        there = os.path.join(archive, "b", "2026_12_01")
        rot(os.path.join(there, "00_00_00.dat"), 3 * R + 200)
        self.assertIn(": 0 records restored", fleet("restore", archive).stdout)
        r = fleet("restore", "--verify", archive)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"b/2026_12_01/00_00_00.dat: \d+ records repaired or restored")
        check()
        rot(os.path.join(there, "00_00_00.000000000-000000050.fsz"), 300)
        self.assertEqual(fleet("restore", archive).returncode, 0)  # restored before: not read again
        r = fleet("restore", "--verify", archive)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("b/2026_12_01/00_00_00.000000000-000000050.fsz: damaged, moved aside", r.stdout)
        self.assertIn(": 1 files,", shipped())
        self.assertEqual(fleet("restore", "--verify", archive).returncode, 0)
        check()
        # A packed record rewritten on the board (its containers no longer
        # hold what the board holds): the day stays.
        path = os.path.join(day, "00_00_00.dat")
        with open(path, "r+b") as f:
            f.seek(3 * R + 100)
            f.write(b"\xff\xfe")
        self.assertRegex(shipped("--keep-days", "1"), r"kept: 2026_12_01 \(records of 2026_12_01/00_00_00.dat "
                                                       r"not yet packed as the board holds them\)")
        with open(path, "r+b") as f:
            f.write(files["00_00_00.dat"])
        # An old day whose every record the archive holds leaves the board,
        # verified through its containers (a torn tail holds no record); a
        # day kept says why.
        with open(os.path.join(day, "00_00_00.dat"), "ab") as f:
            f.write(b"\1" * 300)
            f.flush()
            self.assertRegex(shipped("--keep-days", "1"), r"kept: 2026_12_01 \(a file in it is being written\)")
        said = shipped("--keep-days", "1")
        self.assertIn("1 day folders older than 1 days removed after verification", said)
        self.assertFalse(os.path.exists(day), said)

    def test_the_running_files_last_record_waits_for_the_next(self):
        # The daemon cuts back a record the card failed to take and writes
        # the next in its place: its file's last record is packed only once
        # another follows it, or the daemon has let the file go.
        root = os.path.join(self.dir, "board")
        day = os.path.join(root, "Data", "2026_12_02")
        os.makedirs(day)
        path = os.path.join(day, "00_00_00.dat")
        rng = np.random.default_rng(3)
        with open(path, "wb") as f:
            f.write(records(rng, 5))
        archive = os.path.join(self.dir, "archive")

        def shipped():
            return self.ship(root, archive, "b")

        # A stand-in for the daemon: it holds the lock, which names it and its file.
        daemon = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, os, sys, time\n"
             "f = open(sys.argv[1], 'w'); f.write(f'{os.getpid()}\\n{sys.argv[2]}\\n'); f.flush()\n"
             "fcntl.flock(f, fcntl.LOCK_EX); print('locked', flush=True); time.sleep(300)",
             os.path.join(root, "fsdaq.lock"), path], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(daemon.stdout.readline().strip(), "locked")
            self.assertIn("; 4 records packed", shipped())
            # The fifth is cut back and another written in its place, then a sixth.
            with open(path, "r+b") as f:
                f.truncate(4 * R)
                f.seek(4 * R)
                f.write(records(rng, 2))
            with open(path, "rb") as f:
                now = f.read()
            self.assertIn("; 1 records packed", shipped())
        finally:
            daemon.kill()
            daemon.wait()
        self.assertIn("; 1 records packed", shipped())  # let go: the last one too
        import fsdaq_pack as fp

        fp.restore_board(os.path.join(archive, "b"))
        with open(os.path.join(archive, "b", "2026_12_02", "00_00_00.dat"), "rb") as f:
            self.assertEqual(f.read(), now)

    def test_without_packing_the_files_go_as_they_are(self):
        root = os.path.join(self.dir, "board")
        day = os.path.join(root, "Data", "2026_12_01")
        os.makedirs(day)
        blob = records(np.random.default_rng(9), 7)
        with open(os.path.join(day, "00_00_00.dat"), "wb") as f:
            f.write(blob)
        settings = os.path.join(self.dir, "settings")
        with open(settings, "w") as f:
            f.write("SHIP_PACK=no\n")
        for board, how, settings_file in (("flag", ["--no-pack"], "/dev/null"), ("setting", [], settings)):
            with self.subTest(how=how or "SHIP_PACK=no"):
                archive = os.path.join(self.dir, "archive-" + board)
                said = self.ship(root, archive, board, *how, settings=settings_file)
                self.assertNotIn("packed", said)
                there = os.path.join(archive, board, "2026_12_01")
                self.assertEqual(sorted(os.listdir(there)), ["00_00_00.dat"])
                with open(os.path.join(there, "00_00_00.dat"), "rb") as f:
                    self.assertEqual(f.read(), blob)
        # Nothing was packed on the board either.
        self.assertEqual(sorted(os.listdir(day)), ["00_00_00.dat"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
