#!/usr/bin/python3
"""Every command has a manual page, and its page and its --help name the same
options: each option --help shows is on the page, and each option the page's
OPTIONS or COMMANDS section gives is one --help shows (a command with
subcommands, as argparse lists them in {a,b,...}, is asked for each one's
--help too). The pages are read as man renders the built ones.

Usage: test_manpages.py BUILD_DIR [EMULATOR...]
"""
import glob
import gzip
import os
import re
import subprocess
import tempfile
import sys

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z0-9]*(?:-[a-z0-9]+)*)")
# argparse lists a command's subcommands on a line of their own: "  {a,b,c}".
SUBCOMMANDS = re.compile(r"^  \{([a-z0-9,_-]+)\}\s*$", re.M)


def programs(build_dir):
    """Each command a package installs, with how to run it here."""
    found = {}
    for folder in ("main", "tools"):
        for path in glob.glob(os.path.join(build_dir, folder, "fsdaq*")):
            if os.path.isfile(path) and os.access(path, os.X_OK):
                found[os.path.basename(path)] = ("native", path)
    for path in glob.glob(os.path.join(SRC, "tools", "ship", "fsdaq-*")):
        found[os.path.basename(path)] = ("bash", path)
    for path in glob.glob(os.path.join(SRC, "tools", "python", "fsdaq-*")):
        found[os.path.basename(path)] = ("python", path)
    return found


def run_help(kind, path, words, emulator):
    cmd = {"native": emulator + [path], "bash": ["bash", path], "python": ["/usr/bin/python3", path]}[kind]
    env = dict(os.environ, FSDAQ_SET_CLOCK="0", COLUMNS="200")
    env["PYTHONPATH"] = os.path.join(SRC, "tools", "python")
    r = subprocess.run(cmd + words + ["--help"], capture_output=True, text=True, env=env, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join([os.path.basename(path)] + words)} --help: exit {r.returncode}: {r.stderr}")
    return r.stdout + r.stderr


def help_options(kind, path, emulator, words=()):
    """The options of --help, and of every subcommand's --help."""
    text = run_help(kind, path, list(words), emulator)
    options = set(OPTION.findall(text))
    m = SUBCOMMANDS.search(text)
    if m and kind == "python":
        for sub in m.group(1).split(","):
            if sub in words:
                continue
            options |= help_options(kind, path, emulator, tuple(words) + (sub,))
    return options


def page_text(page):
    env = dict(os.environ, MANWIDTH="250", MAN_KEEP_FORMATTING="")
    r = subprocess.run(["man", "--nh", "--nj", "-l", page], capture_output=True, text=True, env=env, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"man -l {page}: {r.stderr}")
    # groff breaks a line after a word's own hyphen (--stale-|hours) even
    # without hyphenation: such a word is whole again.
    return re.sub(r"(?<=\w)-\n\s+(?=\w)", "-", r.stdout)


def sections(text):
    """The page's sections by their headings (lines that start at the margin)."""
    out, name = {}, ""
    for line in text.splitlines()[1:]:
        if line and not line[0].isspace() and line.upper() == line:
            name = line.strip()
            continue
        out.setdefault(name, []).append(line)
    return {k: "\n".join(v) for k, v in out.items()}


def check(build_dir, emulator):
    pages = {}
    for page in glob.glob(os.path.join(build_dir, "packaging", "man", "*.gz")):
        name, section = os.path.basename(page)[:-3].rsplit(".", 1)
        pages[name] = page
    sources = {os.path.basename(p).rsplit(".", 2)[0] for p in glob.glob(os.path.join(SRC, "docs", "man", "*.scd"))}
    problems = []
    missing_built = sources - set(pages)
    if missing_built:
        problems.append(f"pages not built: {sorted(missing_built)}")
    for name, (kind, path) in sorted(programs(build_dir).items()):
        if name not in pages:
            problems.append(f"{name}: no manual page (docs/man/{name}.1.scd)")
            continue
        if kind == "python" and subprocess.run(["/usr/bin/python3", "-c", "import numpy"]).returncode:
            continue
        # Every command answers --help (test_help), whether its usage says so or not.
        said = help_options(kind, path, emulator) | {"--help"}
        text = page_text(pages[name])
        on_page = set(OPTION.findall(text))
        listed = set()
        for title, body in sections(text).items():
            if "OPTIONS" in title or "COMMANDS" in title:
                listed |= set(OPTION.findall(body))
        for opt in sorted(said - on_page):
            problems.append(f"{name}: {opt} is in --help but not on its page")
        for opt in sorted(listed - said):
            problems.append(f"{name}: {opt} is on its page but not in --help")
        print(f"{name}: {len(said)} options in --help and on its page")
    return problems


# Options a command refuses though a neighbour takes them: accepted, they
# would change nothing and be on neither its page nor its --help.
REFUSED = [
    ("fsdaq-ship", [], "-v"),
    ("fsdaq-dctable", [], "--baud", "9600"),
    ("fsdaq-probe", ["gps"], "--model", "FLAME"),
    ("fsdaq-probe", ["gps"], "--uid", "S1"),
    ("fsdaq-probe", [], "--baud", "9600"),
    ("fsdaq-probe", ["spectrometer"], "--baud", "9600"),
]


def check_refused(build_dir, emulator):
    problems = []
    found = programs(build_dir)
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, FSDAQ_SET_CLOCK="0", FSDAQ_ROOT=root)
        for name, words, opt, *value in REFUSED:
            kind, path = found[name]
            cmd = {"native": emulator + [path], "bash": ["bash", path]}[kind]
            r = subprocess.run(cmd + words + [opt] + value, capture_output=True, text=True, env=env,
                               timeout=60, stdin=subprocess.DEVNULL)
            if r.returncode == 0 or f"unknown option {opt}" not in r.stderr:
                problems.append(f"{name} {' '.join(words)}: {opt} is not refused (exit {r.returncode}: {r.stderr.strip()})")
    return problems


def main():
    build_dir = os.path.abspath(sys.argv[1])
    emulator = sys.argv[2:]
    if not glob.glob(os.path.join(build_dir, "packaging", "man", "*.gz")):
        print("SKIP: no manual pages built (needs scdoc)")
        return 77
    problems = check(build_dir, emulator) + check_refused(build_dir, emulator)
    for p in problems:
        print("FAIL:", p, file=sys.stderr)
    if problems:
        return 1
    print("manpages: every command's page and --help name the same options")
    return 0


if __name__ == "__main__":
    sys.exit(main())
