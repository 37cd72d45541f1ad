#!/usr/bin/env python3
"""What the last look before each replace costs (the lease, the look, the
swap and the look after it): a conversion of the benchmark tree by this
build against another, with backups beside and with --no-backup.

  replace_bench.py --tool PATH --baseline PATH [--files N] [--mb M] [--rounds R] [--work DIR]

Each run converts a fresh copy of the tree (made by make_tree.py); the two
builds take turns. Medians with the lowest and highest figure.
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
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--mb", type=float, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default="/tmp/larkspan-replace")
    options = parser.parse_args()

    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    tree = os.path.join(options.work, "tree")
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, os.path.join(here, "make_tree.py"), tree, "--files", str(options.files), "--mb",
                    str(options.mb)], check=True)
    with open(tree + ".changed") as f:
        changed = sum(1 for _ in f)
    tools = {"this build": os.path.abspath(options.tool), "baseline": os.path.abspath(options.baseline)}
    modes = {"backups beside": [], "--no-backup": ["--no-backup"]}
    times = {(tool, mode): [] for tool in tools for mode in modes}
    copy = os.path.join(options.work, "copy")
    for _ in range(options.rounds):
        for mode, arguments in modes.items():
            for tool, path in tools.items():
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(tree, copy)
                subprocess.run(["sync"], check=True)
                times[(tool, mode)].append(timed([path, "--exact"] + arguments + ["."], copy))
    print("%d files, %d to change, %d rounds" % (options.files, changed, options.rounds))
    for (tool, mode), figures in times.items():
        print("%-14s %-10s %.3f s (%.3f - %.3f)" % (mode, tool, statistics.median(figures), min(figures),
                                                    max(figures)))
    shutil.rmtree(options.work, ignore_errors=True)


if __name__ == "__main__":
    main()
