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

import hashlib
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

    def fresh_archive(self):
        """An archive that never received anything (nor kept it)."""
        shutil.rmtree(os.path.dirname(self.archive))
        shutil.rmtree(os.path.join(self.dir, fsdaq_pack.KEPT), ignore_errors=True)
        os.makedirs(self.archive)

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
        self.fresh_archive()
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

    def test_both_container_versions_restore_byte_equal(self):
        # Version 2 predicts each record from the ones before it: records
        # that defeat the prediction (the whole int32 range, a jump from
        # dark to full scale, all equal) must come back as exactly as
        # noisy spectra do; version 1 (shipped before) is still read.
        rng = np.random.default_rng(7)
        wild = np.frombuffer(rng.integers(0, 256, 9 * R, dtype=np.uint8).tobytes(), "u1")
        extreme = np.zeros(6, dtype=[("it", "<u4"), ("px", "<i4", (4096,)), ("temp", "<f4"), ("t", "<f8")])
        extreme["px"][0::2] = np.iinfo(np.int32).max
        extreme["px"][1::2] = np.iinfo(np.int32).min
        extreme["it"] = [0, 2**32 - 1, 0, 1, 2**32 - 1, 7]
        extreme["t"] = [np.nan, np.inf, -0.0, 1.8e12, -np.inf, 5e-324]
        jump = np.zeros(8, dtype=extreme.dtype)
        jump["px"][4:, :2048] = 65535
        rows = [
            ("noisy spectra", records(rng, 23)),
            ("random bytes", wild.tobytes()),
            ("the int32 range, alternating", extreme.tobytes()),
            ("dark, then full scale", jump.tobytes()),
            ("one record", records(rng, 1)),
            ("all equal", records(np.random.default_rng(2), 1) * 5),
        ]
        path = os.path.join(self.board, "12_00_00.dat")
        there = os.path.join(self.archive, "12_00_00.dat")
        for name, data in rows:
            for version in (1, 2):
                with self.subTest(name, version=version):
                    for f in os.listdir(self.board):
                        os.unlink(os.path.join(self.board, f))
                    self.fresh_archive()  # nor what it kept of the row before
                    with open(path, "wb") as f:
                        f.write(data)
                    made = pack(path, "--max", 7)
                    if version == 1:
                        made = [self.version_1(m, data) for m in made]
                    with open(made[0], "rb") as f:
                        self.assertTrue(f.read(8) == b"FSDAQZ%d " % version)
                    self.ship(made)
                    self.assertEqual(self.restored(), data)
                    os.unlink(there)
        # A version 2 container whose scale is out of range is not believed
        # (its records' SHA-256 would catch a wrong one; this one would not
        # fit in 64 bits).
        with open(path, "wb") as f:
            f.write(rows[0][1][: 3 * R])
        made = pack(path)
        with open(made[0], "rb") as f:
            head = f.readline()
            payload = bytearray(fsdaq_pack._unzstd(f.read()))
        payload[8:16] = (1 << 40).to_bytes(8, "little")
        with open(made[0], "wb") as f:
            f.write(head + subprocess.run(["zstd", "-q", "-c"], input=bytes(payload), capture_output=True,
                                          check=True).stdout)
        with self.assertRaisesRegex(fsdaq_pack.ContainerError, "scale out of range"):
            fsdaq_pack.read_container(made[0])

    def test_the_restore_mends_what_its_records_must_be(self):
        # A one-record gap leaves nothing past the file's end (no record of
        # zeros the later container would never mend); a file cut short in
        # place at the archive is filled again; a container whose records
        # are not those of its SHA-256 is never written.
        import fsdaq_index

        path = os.path.join(self.board, "12_00_00.dat")
        data = records(np.random.default_rng(4), 9)
        with open(path, "wb") as f:
            f.write(data)
        made = sorted(pack(path, "--end", 4) + pack(path, "--first", 4, "--end", 5) + pack(path, "--first", 5))
        self.assertEqual([m[-23:-4] for m in made],
                         ["000000000-000000004", "000000004-000000005", "000000005-000000009"])
        there = os.path.join(self.archive, "12_00_00.dat")

        def index_says():
            index = fsdaq_index.load(there)
            rec = np.frombuffer(data[: index.n * R], dtype=[("it", "<u4"), ("px", "<i4", (4096,)), ("f", "<f4"),
                                                            ("t", "<f8")])
            return index.times.tobytes() == rec["t"].tobytes() and index.integration.tobytes() == rec["it"].tobytes()

        self.ship([made[0], made[2]])  # the one-record container still to come
        self.assertEqual(self.restored(), data[: 4 * R])
        self.ship([made[1]])
        self.assertEqual(self.restored(), data)
        self.assertTrue(index_says())
        os.truncate(there, 6 * R + 100)  # cut short in place, and torn
        self.assertEqual(self.restored(), data)
        self.assertTrue(index_says())
        # Records of another SHA-256 than the header's, packed as a whole container.
        other = bytearray(data[5 * R :])
        other[R + 500] ^= 0x20
        with open(made[2], "rb") as f:
            head = f.readline()
        body = subprocess.run(["zstd", "-q", "-c"], input=fsdaq_pack.transpose(bytes(other)), capture_output=True,
                              check=True).stdout
        # (At an archive that never received the true one: a received
        # container is kept, and a changed copy of it is put back.)
        self.fresh_archive()
        self.ship(made[:2])
        with open(os.path.join(self.archive, os.path.basename(made[2])), "wb") as f:
            f.write(head.replace(b"FSDAQZ2", b"FSDAQZ1") + body)
        with self.assertWarnsRegex(RuntimeWarning, "do not match their SHA-256"):
            self.assertEqual(self.restored(), data[: 5 * R])
        self.assertTrue(index_says())

    @staticmethod
    def version_1(container, data):
        """The same records as the version 1 container an older fsdaq-pack wrote."""
        first, end = int(container[-23:-14]), int(container[-13:-4])
        raw = data[first * R : end * R]
        body = subprocess.run(["zstd", "-q", "-c"], input=fsdaq_pack.transpose(raw), capture_output=True,
                              check=True).stdout
        with open(container, "wb") as f:
            f.write(b"FSDAQZ1 first=%d records=%d record_bytes=16400 sha256=%s\n"
                    % (first, end - first, fsdaq_pack.hashlib.sha256(raw).hexdigest().encode()) + body)
        return container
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
                self.fresh_archive()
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


    def test_a_one_record_gap_a_file_cut_in_place_and_a_false_digest(self):
        path = os.path.join(self.board, "12_00_00.dat")
        data = records(np.random.default_rng(2), 21)
        with open(path, "wb") as f:
            f.write(data)
        made = pack(path, "--first", 0, "--end", 10) + pack(path, "--first", 10, "--end", 11) + \
            pack(path, "--first", 11)
        self.assertEqual(len(made), 3)
        there = os.path.join(self.archive, "12_00_00.dat")
        with self.subTest("a missing container of one record: nothing written past the file's end"):
            self.fresh_archive()
            self.ship([made[0], made[2]])
            self.assertEqual(self.restored(), data[: 10 * R])
            self.ship([made[1]])
            self.assertEqual(self.restored(), data)
        with self.subTest("a file cut short in place is refilled"):
            os.truncate(there, 5 * R + 100)
            self.assertEqual(self.restored(), data)
            with open(there, "r+b") as f:  # and one rewritten in place, at its size
                f.seek(7 * R + 9)
                f.write(b"\x01\x02\x03")
            self.assertEqual(self.restored(), data)
        with self.subTest("a container whose digest is not its records is refused"):
            self.fresh_archive()
            with open(made[0], "rb") as f:
                blob = f.read()
            head, rest = blob.split(b"\n", 1)
            false = head[:-64] + hashlib.sha256(b"other records").hexdigest().encode() + b"\n" + rest
            with open(os.path.join(self.archive, os.path.basename(made[0])), "wb") as f:
                f.write(false)
            with self.assertWarnsRegex(RuntimeWarning, "do not match their SHA-256"):
                self.assertEqual(self.restored(), b"")


    def test_what_the_archive_received_first_stands_and_nothing_sent_is_lost(self):
        path = os.path.join(self.board, "12_00_00.dat")
        first = records(np.random.default_rng(3), 5)
        with open(path, "wb") as f:
            f.write(first)
        [made] = pack(path)
        with open(made, "rb") as f:
            received = f.read()
        other = records(np.random.default_rng(4), 5)  # a key's records under the same name
        with open(path, "wb") as f:
            f.write(other)
        os.unlink(made)
        pack(path)
        with open(made, "rb") as f:
            sent_later = f.read()
        self.fresh_archive()
        there = os.path.join(self.archive, os.path.basename(made))
        with open(there, "wb") as f:
            f.write(received)
        self.assertEqual(self.restored(), first)
        rows = [
            # name, what the folder then holds under the container's name
            ("a whole container of other records", sent_later),
            ("a damaged copy", received[:-30]),
            ("removed", None),
        ]
        for name, blob in rows:
            with self.subTest(name):
                if blob is None:
                    os.unlink(there)
                else:
                    with open(there, "wb") as f:
                        f.write(blob)
                os.truncate(os.path.join(self.archive, "12_00_00.dat"), 2 * R)  # and the data file cut
                with self.assertWarnsRegex(RuntimeWarning, "after the archive received it: put back as received"):
                    self.assertEqual(self.restored(), first)
                with open(there, "rb") as f:
                    self.assertEqual(f.read(), received)
        kept = fsdaq_pack.kept_folder(os.path.join(self.archive, "12_00_00.dat"))
        others = [n for n in os.listdir(kept) if n.endswith(".other")]
        self.assertEqual(len(others), 1, others)  # the other records, not the damaged copy
        with open(os.path.join(kept, others[0]), "rb") as f:
            self.assertEqual(f.read(), sent_later)
class IndexedAsItArrives(unittest.TestCase):
    """The restore writes each file's index with its records: the next open
    reads no record whole to learn a time the restore knew, and an index
    that is wrong never shows a record under a time it does not hold."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="arrive-")
        self.board = os.path.join(self.dir, "board", "2026_12_01")
        self.archive = os.path.join(self.dir, "archive", "b")
        self.there = os.path.join(self.archive, "2026_12_01")
        os.makedirs(self.board)
        os.makedirs(self.there)
        self.path = os.path.join(self.board, "12_00_00.dat")
        self.data = b""
        self.reads = []
        import fsdaq_index

        real = fsdaq_index._read_fields
        fsdaq_index._read_fields = lambda f, a, b: self.reads.append((a, b)) or real(f, a, b)
        self.addCleanup(setattr, fsdaq_index, "_read_fields", real)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def arrive(self, more, here=False):
        """The board writes `more` records and ships what is new; the
        archive restores it as fsdaq-fleet restore does (here: in this
        process, so that its reads are counted)."""
        first = len(self.data) // R
        self.data += more
        with open(self.path, "wb") as f:
            f.write(self.data)
        for name in pack(self.path, "--first", first, "--max", 16):
            shutil.move(name, self.there)
        if here:
            import fsdaq_catalog

            fsdaq_pack.restore_board(self.archive)
            fsdaq_catalog.Catalog(self.archive).runs()
            return
        r = subprocess.run([sys.executable, os.path.join(HERE, "..", "tools", "python", "fsdaq-fleet"), "restore",
                            os.path.dirname(self.archive)], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def opened(self):
        """The board opened at once (no second waited), and the records read whole."""
        import warnings

        import fsdaq

        del self.reads[:]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ds = fsdaq.open_board(self.archive)
        return ds, list(self.reads)

    def truth(self, before=b""):
        rec = np.frombuffer(before + self.data, dtype=[("it", "<u4"), ("px", "<i4", (4096,)), ("temp", "<f4"), ("t", "<f8")])
        return np.round(rec["t"] * 1000).astype("int64").tolist(), rec["it"].tolist()

    def shown(self, ds):
        return (ds["time"].values.astype("datetime64[us]").astype("int64").tolist(),
                ds["integration_time"].values.tolist())

    def test_an_open_after_a_ship_reads_no_record_the_restore_wrote(self):
        import fsdaq_catalog

        rng = np.random.default_rng(11)
        pack_file = os.path.join(self.archive, ".fsdaq-catalog.pack")
        # An earlier day, shipped and restored before: it stays as it is.
        earlier = os.path.join(self.dir, "board", "2026_11_30", "23_00_00.dat")
        os.makedirs(os.path.dirname(earlier))
        os.makedirs(os.path.join(self.archive, "2026_11_30"))
        with open(earlier, "wb") as f:
            f.write(records(rng, 200))
        for name in pack(earlier):
            shutil.move(name, os.path.join(self.archive, "2026_11_30"))
        with open(earlier, "rb") as f:
            earlier_data = f.read()
        rows = [
            # name, records the board writes before the ship
            ("the first ship", 30),
            ("records appended to the same file", 20),
            ("one more record", 1),
        ]
        token = None
        for name, more in rows:
            with self.subTest(name):
                self.arrive(records(rng, more))
                ds, reads = self.opened()
                self.assertEqual(reads, [])
                self.assertEqual(self.shown(ds), self.truth(earlier_data))
                # The catalogue's pack grew by the new records' index, not made anew.
                with open(pack_file, "rb") as f:
                    head = f.read(len(fsdaq_catalog.PACK_MAGIC) + 16)
                self.assertTrue(token is None or head == token, name)
                token = head
        # A copy an older ship appended raw, before restores wrote indexes:
        # read whole once (by the restore), never again.
        os.unlink(os.path.join(self.there, ".12_00_00.idx"))
        os.unlink(os.path.join(self.archive, ".fsdaq-catalog.json"))
        del self.reads[:]
        self.arrive(records(rng, 5), here=True)
        self.assertEqual(self.reads, [(0, 51)])  # the earlier day's index stands
        ds, reads = self.opened()
        self.assertEqual((reads, self.shown(ds)), ([], self.truth(earlier_data)))

    def test_a_wrong_index_never_shows_a_record_under_a_time_it_does_not_hold(self):
        import fsdaq_archive
        import fsdaq_index

        self.arrive(records(np.random.default_rng(12), 40))
        dat = os.path.join(self.there, "12_00_00.dat")
        want = self.truth()
        index = fsdaq_index.load(dat)
        times, integration = index.times.copy(), index.integration.copy()
        times[17] += 1000.0
        integration[33] += 1
        rows = [
            # name, the index left beside the file
            ("planted by the board: a state it cannot know", "planted"),
            ("wrong, for the file's very state (a fault at the archive)", "same state"),
        ]
        for name, how in rows:
            with self.subTest(name):
                if how == "planted":
                    st = os.stat(dat)
                    fake = fsdaq_index.Index(times, integration, (st.st_dev, 1, st.st_size, st.st_mtime_ns, 0),
                                             fsdaq_index._now_ns(), None, True)
                    with open(fsdaq_index.companion_path(dat), "wb") as f:
                        f.write(fsdaq_index._serialise(fake))
                else:
                    fsdaq_index.write(dat, times, integration, by_writer=True)
                os.unlink(os.path.join(self.archive, ".fsdaq-catalog.json"))
                ds, _ = self.opened()
                if how == "planted":
                    self.assertEqual(self.shown(ds), want)
                    self.assertTrue(np.array_equal(ds["spectrum"].values[:, :2048],
                                                   np.frombuffer(self.data, "<i4").reshape(-1, 4100)[:, 1:2049]))
                    continue
                # Believed as it stands, it is checked against every record read:
                # the records are refused, and the next open reads the file.
                with self.assertRaisesRegex(fsdaq_archive.FileChangedError, "open it again"):
                    ds["spectrum"].values
                ds, _ = self.opened()
                self.assertEqual(self.shown(ds), want)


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

        # A data file written to after its restoring, size and time kept
        # (its change time moved): a plain restore finds it and repairs it
        # from the containers the archive kept.
        there = os.path.join(archive, "b", "2026_12_01")
        rot(os.path.join(there, "00_00_00.dat"), 3 * R + 200)
        self.assertIn("00_00_00.dat: 50 records restored", fleet("restore", archive).stdout)
        check()
        self.assertIn(": 0 records restored", fleet("restore", archive).stdout)
        # Bit rot in a restored data file that left its times alone is found
        # by --verify, which reads every container and record again.
        dat = os.path.join(there, "00_00_00.dat")
        with open(dat, "r+b") as f:
            f.seek(3 * R + 200)
            f.write(b"\x00\x01")
        st = os.stat(dat)  # rot the file system never saw: the restoring's state still fits
        with open(fsdaq_pack._state_path(dat), "w") as f:
            f.write(f"{st.st_ino} {st.st_size} {st.st_mtime_ns} {st.st_ctime_ns} 50\n")
        self.assertIn(": 0 records restored", fleet("restore", archive).stdout)
        r = fleet("restore", "--verify", archive)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"b/2026_12_01/00_00_00.dat: \d+ records repaired or restored")
        check()
        # A container rotten at the archive after its restoring: --verify
        # puts back the copy the archive kept; nothing waits for the board.
        rot(os.path.join(there, "00_00_00.000000000-000000050.fsz"), 300)
        self.assertEqual(fleet("restore", archive).returncode, 0)  # restored before: not read again
        r = fleet("restore", "--verify", archive)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("00_00_00.000000000-000000050.fsz: changed after the archive received it: put back", r.stderr)
        self.assertIn(": 0 files,", shipped())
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
