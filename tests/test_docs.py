#!/usr/bin/python3
"""Every command the README and docs/*.md show is run: each ```sh, ```bash and
```python block, on a data root whose daemon records from the simulators (the
programs of this build first on PATH, FSDAQ_ROOT set). A block that needs real
hardware or a real archive host is marked ```sh not-run and says why on its
first line ("# not run: ..."); any other word after the language is refused,
so that a block is never left out by a typo.

Usage: test_docs.py BUILD_DIR
"""
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FENCE = re.compile(r"^```(\S*)(.*)$")
LANGUAGES = {"sh": "sh", "bash": "sh", "python": "python"}


def blocks(path):
    """(line, language, marks, text) of each fenced block of a page."""
    out, current = [], None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            stripped = line.strip()
            m = FENCE.match(stripped)
            if m and current is None:
                current = [number, m.group(1), m.group(2).split(), []]
            elif stripped == "```" and current is not None:
                out.append(tuple(current[:3]) + ("".join(current[3]),))
                current = None
            elif current is not None:
                current[3].append(line)
    return out


def runnable(pages):
    """The blocks to run, and the faults in how blocks are marked."""
    run, faults = [], []
    for page in pages:
        rel = os.path.relpath(page, SRC)
        for line, lang, marks, text in blocks(page):
            if lang not in LANGUAGES:
                continue
            if marks == ["not-run"]:
                if not text.lstrip().startswith("# not run: "):
                    faults.append(f"{rel}:{line}: a not-run block says why on its first line (# not run: ...)")
                continue
            if marks:
                faults.append(f"{rel}:{line}: unknown mark {' '.join(marks)!r} (only not-run)")
                continue
            run.append((rel, line, LANGUAGES[lang], text))
    return run, faults


class SimulatedBoard:
    """A data root whose daemon records from the ATP and GPS simulators."""

    def __init__(self, build_dir, root):
        self.root = root
        subprocess.run(["bash", "-c", 'source "$0/tools/lib.sh" && make_sim_root "$1" WEMBA ATP00001 200 '
                        '&& make_dark_table "$1" 2048', SRC, root], check=True)
        self.env = dict(os.environ, FSDAQ_ROOT=root, FSDAQ_SET_CLOCK="0", PYTHONPATH=os.path.join(SRC, "tools", "python"),
                        PATH=":".join([os.path.join(build_dir, "main"), os.path.join(build_dir, "tools"),
                                       os.path.join(SRC, "tools", "ship"), os.path.join(SRC, "tools", "python"),
                                       os.path.join(root, "bin"), "/usr/bin", "/bin"]))
        self.log = open(os.path.join(root, "daemon.log"), "w")
        quiet = subprocess.DEVNULL
        self.children = [
            subprocess.Popen([os.path.join(build_dir, "tools", "fsdaq-atp-sim"), "--link", f"{root}/atp"],
                             stdout=quiet, stderr=quiet),
            subprocess.Popen([os.path.join(build_dir, "tools", "fsdaq-gps-sim"), "--link", f"{root}/gps",
                              "--baud", "9600"], stdout=quiet, stderr=quiet)]
        time.sleep(0.5)
        self.daemon = subprocess.Popen([os.path.join(build_dir, "main", "fsdaq")], env=self.env,
                                       stdout=quiet, stderr=self.log)
        self.children.append(self.daemon)

    def wait_for_records(self, count, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            files = glob.glob(os.path.join(self.root, "Data", "*", "*.dat"))
            if files and os.path.getsize(files[0]) >= count * 16400:
                time.sleep(6)  # a status written after the records (every 5 s)
                return True
            if self.daemon.poll() is not None:
                return False
            time.sleep(0.5)
        return False

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
        self.log.close()


def main():
    build_dir = os.path.abspath(sys.argv[1])
    pages = [os.path.join(SRC, "README.md")] + sorted(glob.glob(os.path.join(SRC, "docs", "*.md")))
    run, faults = runnable(pages)
    for f in faults:
        print("FAIL:", f, file=sys.stderr)
    if faults:
        return 1
    if subprocess.run(["/usr/bin/python3", "-c", "import numpy"]).returncode:
        print("SKIP: the Python blocks need python3-numpy")
        return 77
    failed = 0
    with tempfile.TemporaryDirectory(prefix="fsdaq-docs.") as work:
        board = SimulatedBoard(build_dir, os.path.join(work, "root"))
        try:
            if not board.wait_for_records(3, 120):
                print("FAIL: the simulated board recorded nothing:",
                      open(os.path.join(work, "root", "daemon.log")).read()[-2000:], file=sys.stderr)
                return 1
            cwd = os.path.join(work, "cwd")
            os.makedirs(cwd)
            for rel, line, kind, text in run:
                cmd = ["bash", "-euo", "pipefail", "-c", text] if kind == "sh" else ["/usr/bin/python3", "-c", text]
                r = subprocess.run(cmd, cwd=cwd, env=board.env, capture_output=True, text=True, timeout=120)
                if r.returncode != 0:
                    failed += 1
                    print(f"FAIL: {rel}:{line} exits {r.returncode}:\n{r.stdout}{r.stderr}", file=sys.stderr)
                else:
                    print(f"ran {rel}:{line} ({kind}, {len(text.splitlines())} lines)")
        finally:
            board.stop()
    if failed:
        return 1
    print(f"docs: {len(run)} blocks run, every one exits 0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
