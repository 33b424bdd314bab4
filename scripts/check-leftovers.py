#!/usr/bin/env python3
"""The end of the test command: no process of the run is left running.

    scripts/check-leftovers.py RUN_ID DIR...

A process counts as the run's when its program lies below one of the DIRs
(the build trees: the programs, the host bus, OpenWrt's bus, the tests'
helpers) or when its environment holds TAV_TEST_RUN=RUN_ID, which the test
command exports to everything it starts (brokers, shells, stand-ins). This
process and its ancestors are not counted. A leftover gets 5 seconds to end
by itself; each one still there is named, killed (SIGKILL, by its id) and
fails the check (exit status 1)."""

import os
import signal
import sys
import time

GRACE_S = 5.0


def ancestors():
    out, pid = set(), os.getpid()
    while pid > 1:
        out.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                text = f.read()
            pid = int(text[text.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            break
    return out


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def leftovers(marker, dirs, exclude):
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in exclude:
            continue
        pid = int(name)
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            exe = ""  # a zombie or a kernel thread: nothing runs
        if not exe:
            continue
        ours = any(exe.startswith(d + "/") for d in dirs)
        if not ours:
            ours = marker in read(f"/proc/{pid}/environ").split(b"\0")
        if ours:
            cmdline = read(f"/proc/{pid}/cmdline").replace(b"\0", b" ").strip()
            found[pid] = cmdline.decode("utf-8", "replace") or exe
    return found


def main(argv):
    if len(argv) < 3 or not argv[1]:
        print(f"usage: {argv[0]} RUN_ID DIR...", file=sys.stderr)
        return 2
    marker = b"TAV_TEST_RUN=" + argv[1].encode()
    dirs = [os.path.realpath(d) for d in argv[2:]]
    exclude = ancestors()
    deadline = time.monotonic() + GRACE_S
    found = leftovers(marker, dirs, exclude)
    while found and time.monotonic() < deadline:
        time.sleep(0.2)
        found = leftovers(marker, dirs, exclude)
    for pid, what in sorted(found.items()):
        print(f"left running: pid {pid}: {what}")
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if found:
        print(f"{len(found)} processes of the run were left running (killed now)")
        return 1
    print("no process of the run is left running")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
