#!/usr/bin/python3
"""fsdaq-ship's decisions against tables of cases: what a failed rsync or
ssh means (texts as rsync 3.2 and 3.5, OpenSSH 9 and rrsync print them),
which file the daemon says it appends to, which old day may leave the
board, what rsync's checksum dry run says differs, and whether a data
file's containers still hold its records (the prune's check).

Exit 77 (skipped) without Debian's numpy."""

import hashlib
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "python"))
try:
    import numpy  # noqa: F401  (fsdaq_pack's)
except ImportError as e:
    print(f"SKIP: {e}")
    sys.exit(77)

import fsdaq_pack  # noqa: E402
import fsdaq_shipping as shipping  # noqa: E402

R = fsdaq_pack.RECORD_BYTES
CLOSED = "rsync: connection unexpectedly closed (0 bytes received so far) [sender]\n" \
         "rsync error: unexplained error (code 255) at io.c(285) [sender=3.5.0]\n"


class Classify(unittest.TestCase):
    def test_rows(self):
        rows = [
            # name, stderr of rsync, its status, does the archive answer now, kind, what the reason begins with
            ("key refused", "fsdaq-archive@127.0.0.1: Permission denied (publickey).\r\n" + CLOSED, 255, None,
             "setup", "key refused: fsdaq-archive@127.0.0.1: Permission denied (publickey)."),
            ("host key changed",
             "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
             "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
             "Offending ED25519 key in /etc/fsdaq-ship/known_hosts:1\r\n"
             "Host key verification failed.\r\n" + CLOSED, 255, None,
             "setup", "host key changed: Offending ED25519 key in /etc/fsdaq-ship/known_hosts:1"),
            ("host key unknown", "No ED25519 host key is known for [127.0.0.1]:40022 and you have requested strict "
             "checking.\r\nHost key verification failed.\r\n" + CLOSED, 255, None,
             "setup", "host key unknown: No ED25519 host key is known"),
            ("rrsync's lock", "Another instance of rrsync is already accessing this directory.\n" + CLOSED, 12, None,
             "unreachable", "archive busy: Another instance of rrsync"),
            ("a folder rrsync does not have", "rrsync error: unable to chdir to restricted dir: [Errno 2] No such "
             "file or directory: '/srv/fsdaq/archive/ghost'\n" + CLOSED, 12, None,
             "setup", "destination refused: rrsync error: unable to chdir"),
            ("rrsync refusing a delete", "rrsync error: option --delete has been disabled on this server\n"
             + CLOSED, 12, None, "setup", "destination refused: rrsync error: option --delete"),
            ("the archive is full", 'rsync: [receiver] write failed on "/srv/fsdaq/archive/mast-07/2026_12_01/'
             '.08_00_00.000000000-000000720.fsz.Gx3k2a": No space left on device (28)\n'
             "rsync error: error in file IO (code 11) at receiver.c(657) [receiver=3.5.0]\n"
             "rsync: [sender] write error: Broken pipe (32)\n", 11, None,
             "failed", 'the archive is full: rsync: [receiver] write failed on'),
            ("the board's quota", 'rsync: [receiver] mkstemp "/srv/fsdaq/archive/mast-07/.ship.json.Qa" failed: '
             "Disk quota exceeded (122)\n", 23, None, "failed", "the archive is full: rsync: [receiver] mkstemp"),
            ("the folder not writable", 'rsync: [receiver] mkstemp "/srv/fsdaq/archive/mast-07/.x.Qa" failed: '
             "Permission denied (13)\n", 23, None, "setup", "the archive folder is not writable"),
            ("connection refused", "ssh: connect to host 127.0.0.1 port 1: Connection refused\r\n" + CLOSED, 255,
             None, "unreachable", "ssh: connect to host 127.0.0.1 port 1: Connection refused"),
            ("no name", "ssh: Could not resolve hostname archive.example.org: Name or service not known\r\n" + CLOSED,
             255, None, "unreachable", "ssh: Could not resolve hostname"),
            ("cut mid-way, the archive gone", "client_loop: send disconnect: Broken pipe\r\n" + CLOSED, 255, False,
             "unreachable", "client_loop: send disconnect: Broken pipe"),
            ("cut mid-way, the archive answering", "client_loop: send disconnect: Broken pipe\r\n" + CLOSED, 255,
             True, "failed", "the archive answers, but the transfer broke off: client_loop"),
            ("a time-out", "[sender] io timeout after 120 seconds -- exiting\n"
             "rsync error: timeout in data send/receive (code 30) at io.c(200) [sender=3.5.0]\n", 30, False,
             "unreachable", "[sender] io timeout after 120 seconds"),
            ("anything else", 'rsync: [sender] change_dir "/home/data/Data/x" failed: No such file or directory (2)\n'
             "rsync error: some files/attrs were not transferred (see previous errors) (code 23)\n", 23, None,
             "failed", 'rsync: [sender] change_dir "/home/data/Data/x" failed'),
            ("nothing said", "", 5, None, "failed", "rsync said nothing more (its exit status: 5)"),
        ]
        for name, text, code, answers, kind, why in rows:
            with self.subTest(name):
                got = shipping.classify(text, code, answers)
                self.assertEqual(got[0], kind, got)
                self.assertTrue(got[1].startswith(why), got)
                self.assertNotIn("\r", got[1])

    def test_only_a_broken_transfer_asks_whether_the_archive_answers(self):
        self.assertEqual(shipping.classify("client_loop: send disconnect: Broken pipe\r\n" + CLOSED, 255)[0], "ask")
        self.assertEqual(shipping.classify("ssh: connect to host h port 22: Connection timed out\r\n", 255)[0],
                         "unreachable")


class Retry(unittest.TestCase):
    def test_rows(self):
        """The retry timer ships only after a ship that found the archive out of reach."""
        rows = [
            ('{"last_result": "unreachable", "sending_since_utc": null}', True),
            ('{"last_result": "ok", "sending_since_utc": null}', False),
            ('{"last_result": "setup", "sending_since_utc": null}', False),  # no retry mends a refused key
            ('{"last_result": "failed"}', False),
            ('{"last_result": "unreachable", "sending_since_utc": "2027-01-04T00:00:00Z"}', False),  # under way
            ("", False),  # never shipped: the 30-minute timer's
            ("{not json", False),
            ('["unreachable"]', False),
        ]
        for text, due in rows:
            with self.subTest(text):
                self.assertEqual(shipping.retry_due(text), due)


class Running(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="shipping-")
        self.data = os.path.join(self.dir, "Data")
        os.makedirs(os.path.join(self.data, "2026_12_01"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_rows(self):
        f1 = os.path.join(self.data, "2026_12_01", "08_00_00.dat")
        f2 = os.path.join(self.data, "2026_12_01", "09_00_00.dat")
        rows = [
            # name, lock file's text, the lock's holder, status.json, (pid, files under Data/, known)
            ("no daemon", "", "", "", ("", [], True)),
            ("a lock file left by a dead daemon", f"41\n{f1}\n", "", f'{{"pid": 41, "data_file": "{f1}"}}',
             ("", [], True)),
            ("the lock names the file", f"42\n{f1}\n", "42", "", ("42", ["2026_12_01/08_00_00.dat"], True)),
            ("the lock and the status", f"42\n{f1}\n", "42", f'{{"pid": 42, "data_file": "{f2}"}}',
             ("42", ["2026_12_01/08_00_00.dat", "2026_12_01/09_00_00.dat"], True)),
            ("the status alone, its pid the holder's", "42\n", "42", f'{{"pid": 42.0, "data_file": "{f2}"}}',
             ("42", ["2026_12_01/09_00_00.dat"], True)),
            ("another daemon's status", "42\n", "42", f'{{"pid": 7, "data_file": "{f2}"}}', ("42", [], False)),
            ("a daemon that names no file yet", "42\n", "42", "", ("42", [], False)),
            ("a status that does not parse", "42\n", "42", "{", ("42", [], False)),
            ("a file outside Data/", "42\n/etc/passwd\n", "42", "", ("42", [], True)),
        ]
        for name, lock, holder, status, want in rows:
            with self.subTest(name):
                self.assertEqual(shipping.running_files(lock, holder, status, self.data), want)

    def test_the_kernels_table_of_locks(self):
        table = ("1: POSIX  ADVISORY  WRITE 900 08:01:77 0 EOF\n"
                 "2: FLOCK  ADVISORY  READ  901 08:01:1234 0 EOF\n"
                 "3: FLOCK  ADVISORY  WRITE 902 08:01:1235 0 EOF\n"
                 "4: FLOCK  ADVISORY  WRITE 903 00:2a:1234 0 EOF\n")
        rows = [
            ("its inode and device", 1234, "00:2a", "", "903"),
            ("a shared lock is no daemon's", 1234, "08:01", "", ""),
            ("another device, the pid named (an overlay)", 1235, "00:30", "902", "902"),
            ("another device, another pid", 1235, "00:30", "5", ""),
            ("a POSIX lock is not the daemon's flock", 77, "08:01", "900", ""),
        ]
        for name, ino, dev, named, want in rows:
            with self.subTest(name):
                self.assertEqual(shipping.holder_in(table, ino, dev, named), want)


class Days(unittest.TestCase):
    def test_what_keeps_an_old_day(self):
        run = ["2026_12_01/08_00_00.dat"]
        rows = [
            # name, day, running, busy, known, changed, unpacked, the reason (None: ask the archive)
            ("the running file's day", "2026_12_01", run, [], True, False, "", "a file in it is being written"),
            ("another day beside it", "2026_11_30", run, [], True, False, "", None),
            ("a name that only begins like the day", "2026_12_0", run, [], True, False, "", None),
            ("a file open for writing", "2026_11_30", [], ["2026_11_30/x.dat"], True, False, "",
             "a file in it is being written"),
            ("the daemon names no file", "2026_11_30", [], [], False, False, "",
             "the daemon (pid 42) names no running file"),
            ("changed during the run", "2026_11_30", [], [], True, True, "", "changed during this run"),
            ("records not all packed", "2026_11_30", [], [], True, False, "2026_11_30/08_00_00.dat",
             "records of 2026_11_30/08_00_00.dat not yet packed as the board holds them"),
        ]
        for name, day, running, busy, known, changed, unpacked, want in rows:
            with self.subTest(name):
                self.assertEqual(shipping.day_keep_reason(day, running, busy, known, "42", changed, unpacked), want)

    def test_what_the_archive_holds_otherwise(self):
        rows = [
            ("the same", ".d..t...... ./\n", ""),
            ("a restored file's time alone", ".f..t...... 08_00_00.dat\n.d..t...... ./\n", ""),
            ("one byte other, same size and time", ">fc........ 08_00_00.json\n", "08_00_00.json"),
            ("missing at the archive", ">f+++++++++ 08_00_00.json\ncd+++++++++ sub/\n", "08_00_00.json and 1 more"),
            ("a blank line", "\n.d..t...... ./\n\n", ""),
            ("a message of rsync's is no proof of sameness", 'rsync: [generator] failed to set times on "x"\n',
             'rsync: [generator] failed to set times on "x"'),
        ]
        for name, itemized, want in rows:
            with self.subTest(name):
                self.assertEqual(shipping.differing(itemized), want)


class Verify(unittest.TestCase):
    """fsdaq_pack.verify, the prune's question: do the containers hold the
    records as the board holds them now? Containers made here by their
    header (what verify reads)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="verify-")
        self.dat = os.path.join(self.dir, "08_00_00.dat")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def contain(self, data, first, end, digest=None):
        raw = data[first * R : end * R]
        name = f"08_00_00.{first:09d}-{end:09d}.fsz"
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(f"FSDAQZ1 first={first} records={end - first} record_bytes=16400 "
                    f"sha256={digest or hashlib.sha256(raw).hexdigest()}\n".encode() + b"(zstd)")

    def test_rows(self):
        data = os.urandom(6 * R)
        rows = [
            # name, the board's file, containers (first, end, digest of other bytes?), verified
            ("every record packed", data, [(0, 4, False), (4, 6, False)], True),
            ("a torn tail holds no record", data + b"\x01" * 99, [(0, 6, False)], True),
            ("the last record not packed", data, [(0, 5, False)], False),
            ("a gap between containers (one lost on the board)", data, [(0, 2, False), (4, 6, False)], False),
            ("a record rewritten after packing", data[:R] + b"\x00" * R + data[2 * R:], [(0, 6, False)], False),
            ("a header whose digest is not the records'", data, [(0, 6, True)], False),
            ("no container", data, [], False),
            ("an empty file", b"", [], True),
        ]
        for name, held, pieces, want in rows:
            with self.subTest(name):
                for n in os.listdir(self.dir):
                    os.unlink(os.path.join(self.dir, n))
                with open(self.dat, "wb") as f:
                    f.write(held)
                for first, end, other in pieces:
                    self.contain(data, first, end, hashlib.sha256(b"other").hexdigest() if other else None)
                self.assertEqual(fsdaq_pack.verify(self.dat), want)
if __name__ == "__main__":
    unittest.main(verbosity=2)
