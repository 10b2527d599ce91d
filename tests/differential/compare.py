#!/usr/bin/env python3
"""Runs the differential program against the stand-in and under Wine and compares their
lines. A line that differs fails the run unless accepted.txt names its case; an accepted
case that no longer differs is reported, so that the table can lose it.

Usage: compare.py --native PROGRAM --windows PROGRAM.exe --wine-run SCRIPT --prefix WINEPREFIX
                  --accepted FILE --work FOLDER
"""
import argparse
import os
import shutil
import subprocess
import sys

RUN_TIMEOUT = 120


def cases(output):
    """Case name to result, in order; a repeated name is an error of the program."""
    result = {}
    for line in output.splitlines():
        name, sep, value = line.partition(": ")
        if not sep:
            raise SystemExit(f"not a case line: {line!r}")
        if name in result:
            raise SystemExit(f"case printed twice: {name}")
        result[name] = value
    return result


def accepted(path):
    """Case name to reason, from lines 'case-name | reason' ('#' starts a comment)."""
    table = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            text = raw.strip()
            if not text or text.startswith("#"):
                continue
            name, sep, reason = text.partition(" | ")
            if not sep or not reason.strip():
                raise SystemExit(f"{path}: a line needs 'case | reason': {text!r}")
            table[name.strip()] = reason.strip()
    return table


def run(command, cwd, env=None):
    done = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=RUN_TIMEOUT, check=False)
    if done.returncode != 0:
        sys.stderr.write(done.stderr.decode(errors="replace"))
        raise SystemExit(f"{command[0]} ended with {done.returncode}")
    return done.stdout.decode(errors="replace").replace("\r\n", "\n")


def main():
    parser = argparse.ArgumentParser()
    for option in ("native", "windows", "wine-run", "prefix", "accepted", "work"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()

    # Each side has a folder of its own, which is also its current folder.
    sides = {}
    for side in ("native", "windows"):
        folder = os.path.join(args.work, side)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        sides[side] = folder
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    native = cases(run([args.native, sides["native"] + "/"], sides["native"], env))
    # Wine's drive Z: is the Linux root.
    windows_folder = "Z:" + sides["windows"].replace("/", "\\") + "\\"
    windows = cases(run([args.wine_run, args.prefix, args.windows, windows_folder], sides["windows"], env))
    table = accepted(args.accepted)

    failed = False
    for name in sorted(set(native) ^ set(windows)):
        print(f"only on one side: {name}")
        failed = True
    for name in native:
        if name not in windows:
            continue
        same = native[name] == windows[name]
        if same and name in table:
            print(f"accepted but now the same: {name}: {native[name]}")
        elif not same:
            mark = "accepted" if name in table else "DIFFERS"
            print(f"{mark}: {name}\n  stand-in: {native[name]}\n  Wine:     {windows[name]}")
            if name in table:
                print(f"  why: {table[name]}")
            else:
                failed = True
    for name in table:
        if name not in native:
            print(f"accepted.txt names an unknown case: {name}")
            failed = True
    print(f"{len(native)} cases, {sum(native[n] != windows.get(n) for n in native)} differ")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
