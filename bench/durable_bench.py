#!/usr/bin/env python3
"""What writing without a backup durably costs: a conversion of the
benchmark tree with backups (the old text keeps its place under the
backup's name) against one with --no-backup (each new text flushed to disk
before it replaces the old), and against a build that did not flush.

  durable_bench.py --tool PATH [--baseline PATH] [--files N] [--mb M] [--rounds R] [--work DIR]

Each run converts a fresh copy of the tree (made by make_tree.py), with
everything to change. Medians with the lowest and highest figure.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


def timed(command, cwd):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--baseline", help="a build whose --no-backup does not flush")
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--mb", type=float, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default="/tmp/larkspan-durable")
    options = parser.parse_args()

    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    tree = os.path.join(options.work, "tree")
    subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "make_tree.py"), tree,
                    "--files", str(options.files), "--mb", str(options.mb)], check=True)
    changed = sum(1 for _ in open(tree + ".changed"))
    runs = {"backups beside": [options.tool], "--no-backup": [options.tool, "--no-backup"]}
    if options.baseline:
        runs["--no-backup, no flush (baseline)"] = [options.baseline, "--no-backup"]
    times = {name: [] for name in runs}
    for _ in range(options.rounds):
        for name, command in runs.items():
            copy = os.path.join(options.work, "copy")
            shutil.rmtree(copy, ignore_errors=True)
            subprocess.run(["cp", "-a", tree, copy], check=True)
            subprocess.run(["sync"], check=True)
            times[name].append(timed(command + ["copy"], options.work))
    print("%d files, %d to change, on %s; %d rounds" % (options.files, changed, options.work, options.rounds))
    for name, seconds in times.items():
        print("  %-34s %.3f s (%.3f-%.3f)" % (name, statistics.median(seconds), min(seconds), max(seconds)))
    shutil.rmtree(options.work, ignore_errors=True)


if __name__ == "__main__":
    main()
