#!/usr/bin/env python3
"""What the last look before each replace costs (the lease, the look, the
swap and the look after it): a conversion of the benchmark tree by this
build against another, with backups beside and with --no-backup; with
--floor, beside the floors of each (bench/io_floor.cpp, one thread: the
link floor, and the durable floor, which without backups writes every new
text, flushes once and renames).

  replace_bench.py --tool PATH --baseline PATH [--floor PATH] [--files N] [--mb M] [--rounds R] [--work DIR]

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
    parser.add_argument("--floor")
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
    commands = {(mode, tool): [path, "--exact"] + arguments + ["."] for mode, arguments in modes.items()
                for tool, path in tools.items()}
    if options.floor:
        floor = os.path.abspath(options.floor)
        commands[("backups beside", "link floor")] = [floor, ".", tree + ".changed", "--link"]
        commands[("--no-backup", "durable floor")] = [floor, ".", tree + ".changed", "--durable"]
    times = {key: [] for key in sorted(commands)}
    copy = os.path.join(options.work, "copy")
    for _ in range(options.rounds):
        for key, command in commands.items():
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(tree, copy)
            subprocess.run(["sync"], check=True)
            times[key].append(timed(command, copy))
    print("%d files, %d to change, %d rounds" % (options.files, changed, options.rounds))
    for (mode, tool), figures in times.items():
        print("%-14s %-13s %.3f s (%.3f - %.3f)" % (mode, tool, statistics.median(figures), min(figures),
                                                       max(figures)))
    # Ratios within each round, as the runs of a round met the same machine.
    ratios = [("--no-backup / backups beside, this build", ("--no-backup", "this build"),
               ("backups beside", "this build")),
              ("--no-backup / backups beside, baseline", ("--no-backup", "baseline"), ("backups beside", "baseline")),
              ("durable floor / link floor", ("--no-backup", "durable floor"), ("backups beside", "link floor")),
              ("--no-backup, this build / durable floor", ("--no-backup", "this build"),
               ("--no-backup", "durable floor"))]
    for name, over, under in ratios:
        if over in times and under in times:
            each = [a / b for a, b in zip(times[over], times[under])]
            print("%-42s %.2f (%.2f - %.2f)" % (name, statistics.median(each), min(each), max(each)))
    shutil.rmtree(options.work, ignore_errors=True)


if __name__ == "__main__":
    main()
