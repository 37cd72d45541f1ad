#!/usr/bin/env python3
"""Times larkspan on large scripts against the link floor, and its peak memory.

  large_bench.py --tool PATH --floor PATH --writer PATH [--work DIR] [--rounds R]
                 [--mb M] [--texts NAME,...] [--big-mb B] [--big-scripts K] [--files N] [--small-mb S]
                 [--baseline PATH] [--no-tree]

First one script of M MB (100 by default) of each of the texts named by
--texts (bench/texts.h; by default the template, a tag about every 200
bytes, and the dense script, a tag every 18 bytes): larkspan, with and
without --exact, and the link floor (read it, give it its backup name by a
hard link, write the new bytes to a temporary file and rename that over
it), each on a fresh copy. Targets: within 1.5 times the floor's time, and
a peak memory within the size of the file plus 16 MiB.

Then a tree of N small files (S MB, bench/make_tree.py) with K scripts of B
MB each (three of 200 MB by default) among them: a rewrite, with and without
--exact, and a --check, against a bound of the largest script plus 16 MiB
plus the 64 MiB that may be read ahead.

Peak memory is the system's own count, the peak resident set that GNU time
reports (getrusage's ru_maxrss).
"""

import argparse
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_bench import compare, fresh_copy, file_system, generate, load, ratio, show_ratio  # noqa: E402

MIB = 2**20
BEFORE = "before"
READ_AHEAD = 64 * MIB


def write_text(writer, size, path, name="template"):
    stamp = path + ".params"
    if os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == f"{name} {size}":
        return
    subprocess.run([writer, name, str(size), path], check=True)
    open(stamp, "w").write(f"{name} {size}")


def show_memory(what, figures, size, bound):
    peak = figures.peak * 1024
    verdict = "met" if peak <= bound else "MISSED"
    print(f"  {what:40} peak {peak / MIB:7.1f} MiB = file + {(peak - size) / MIB:6.1f} MiB  "
          f"(bound {bound / MIB:.1f} MiB: {verdict})")


def summarize_singles(singles):
    print(f"\nsummary: ratios (median of the rounds, lowest-highest); {load()}")
    for text, size, single in singles:
        print(f" one script of {size / 1e6:.0f} MB, {text}:")
        show_ratio("larkspan / link floor", ratio(single, "larkspan", "link floor"), 1.5)
        show_ratio("--exact / link floor", ratio(single, "--exact", "link floor"), 1.5)
        show_ratio("--jobs=1 / link floor", ratio(single, "--jobs=1", "link floor"))
        if BEFORE in single:
            show_ratio("before / link floor", ratio(single, BEFORE, "link floor"))
            show_ratio("before --exact / link floor", ratio(single, BEFORE + " --exact", "link floor"))
        bound = size + 16 * MIB
        for name in single:
            show_memory(name, single[name], size, bound)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--writer", required=True, help="bench/write_text")
    parser.add_argument("--work", default="/tmp/larkspan-bench")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mb", type=float, default=100, help="the one large script")
    parser.add_argument("--texts", default="template,dense_script", help="the texts of the one large script")
    parser.add_argument("--baseline", help="another build of larkspan, timed beside it on the one large script")
    parser.add_argument("--no-tree", action="store_true", help="the one large script only")
    parser.add_argument("--big-mb", type=float, default=200, help="each large script of the tree")
    parser.add_argument("--big-scripts", type=int, default=3)
    parser.add_argument("--files", type=int, default=5000, help="small files of the tree")
    parser.add_argument("--small-mb", type=float, default=50, help="MB of small files")
    args = parser.parse_args()

    tool, floor = os.path.abspath(args.tool), os.path.abspath(args.floor)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    here = os.path.dirname(os.path.abspath(__file__))
    work = os.path.join(args.work, "large")
    os.makedirs(work, exist_ok=True)
    jobs = min(os.cpu_count() or 1, 16)
    print(f"large scripts, in {work} ({file_system(args.work)}); {os.cpu_count()} processors, "
          f"default --jobs={jobs}; {load()}")

    # One large script of each text, in a folder of its own.
    singles = []
    for text in args.texts.split(","):
        source = os.path.join(work, f"one-source-{text}")
        os.makedirs(source, exist_ok=True)
        script = os.path.join(source, "large.php")
        write_text(args.writer, int(args.mb * 1e6), script, text)
        size = os.path.getsize(script)
        listed = os.path.join(work, "one.changed")
        open(listed, "w").write("large.php\n")
        one = os.path.join(work, "one")
        programs = {
            "larkspan": [tool, one],
            "--exact": [tool, "--exact", one],
            "--jobs=1": [tool, "--jobs=1", one],
            "link floor": [floor, one, listed, "--link"],
        }
        if baseline:
            programs[BEFORE] = [baseline, one]
            programs[BEFORE + " --exact"] = [baseline, "--exact", one]
        singles.append((text, size, compare(f"one script of {size / 1e6:.0f} MB, {text} text (a fresh copy for every run)",
                                            programs, args.rounds, prepare=lambda: fresh_copy(source, one))))
    if args.no_tree:
        summarize_singles(singles)
        return

    # A tree of small files with a few large scripts among them.
    small = os.path.join(work, "tree-small")
    generate(here, small, args.files, args.small_mb, False)
    folders = sorted(os.path.relpath(folder, small) for folder, _, _ in os.walk(small))
    chosen = random.Random(1).sample(folders, min(args.big_scripts, len(folders)))
    big_size = int(args.big_mb * 1e6)
    big = os.path.join(work, "big.php")
    write_text(args.writer, big_size, big)
    big_size = os.path.getsize(big)
    tree_source = os.path.join(work, "tree-source")
    params = f"{args.files} {args.small_mb} {big_size} {args.big_scripts}"
    if not os.path.exists(tree_source + ".params") or open(tree_source + ".params").read() != params:
        subprocess.run(["rm", "-rf", tree_source], check=True)
        subprocess.run(["cp", "-a", small, tree_source], check=True)
        for i, folder in enumerate(chosen):
            shutil.copyfile(big, os.path.join(tree_source, folder, f"big{i}.php"))
        open(tree_source + ".params", "w").write(params)
    tree_changed = os.path.join(work, "tree.changed")
    with open(tree_changed, "w") as f:
        f.write(open(small + ".changed").read())
        for i, folder in enumerate(chosen):
            f.write(os.path.normpath(os.path.join(folder, f"big{i}.php")) + "\n")
    tree = os.path.join(work, "tree")
    fresh_copy(tree_source, tree)
    checks = compare(f"{args.files} small files ({args.small_mb:g} MB) and {len(chosen)} scripts of "
                     f"{big_size / 1e6:.0f} MB: --check", {
                         "larkspan --check": ([tool, "--check", tree], None, (2,)),
                         "--exact --check": ([tool, "--exact", "--check", tree], None, (2,)),
                         "read floor": [floor, tree, os.devnull],
                     }, args.rounds)
    rewrites = compare("the same tree, rewritten (a fresh copy for every run)", {
        "larkspan": [tool, tree],
        "--exact": [tool, "--exact", tree],
        "link floor": [floor, tree, tree_changed, "--link"],
    }, args.rounds, prepare=lambda: fresh_copy(tree_source, tree))

    summarize_singles(singles)
    print(f" {len(chosen)} scripts of {big_size / 1e6:.0f} MB among {args.files} small files:")
    show_ratio("larkspan / link floor", ratio(rewrites, "larkspan", "link floor"))
    show_ratio("--exact / link floor", ratio(rewrites, "--exact", "link floor"))
    show_ratio("larkspan --check / read floor", ratio(checks, "larkspan --check", "read floor"))
    bound = big_size + 16 * MIB + READ_AHEAD
    for figures in (rewrites, checks):
        for name in figures:
            show_memory(name, figures[name], big_size, bound)


if __name__ == "__main__":
    main()
