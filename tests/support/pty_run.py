#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal, as an operator at a terminal would: once the command shows
the text given with --wait, the keys are typed (Python escapes such as \\x1b and \\r are decoded).
Writes everything the terminal showed to standard output and exits with the command's status.

Usage: pty_run.py --wait TEXT --keys KEYS -- COMMAND [ARG...]
"""
import argparse
import os
import pty
import select
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wait", required=True)
    ap.add_argument("--keys", required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    argv = args.command[1:] if args.command[:1] == ["--"] else args.command
    keys = args.keys.encode("latin-1").decode("unicode_escape").encode("utf-8")
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    shown = b""
    typed = False
    deadline = time.time() + 60
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            shown += data
        if not typed and args.wait.encode() in shown:
            time.sleep(0.1)
            os.write(fd, keys)
            typed = True
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(shown.decode("utf-8", "replace"))
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
