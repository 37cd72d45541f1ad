#!/usr/bin/env python3
"""Times larkspan over a generated site tree against the I/O floor and sed.

  tree_bench.py --tool PATH --floor PATH [--files N] [--mb M] [--rounds R] [--work DIR]

Runs, alternating in each round: the tool, the floor program (walk, read
every script, and for the files that change: a backup by hard link, write,
rename; as "copy floor" with a backup by copy) and `sed -i` with a short-tag
expression over the same files. First on a tree
with nothing to change, then on a fresh copy of a tree with short tags for
every run. Prints medians, the ratios, the tool's peak memory against the
largest script file, and the time on a tree twice as large.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

SED = ("find \"$0\" -type f \\( -iname '*.php' -o -iname '*.php3' \\) -exec sed -i{suffix} "
       "-e 's/<?\\([ \\r]\\|$\\)/<?php\\1/g' -e 's/<?=/<?php echo /g' {{}} +")


def run(command):
    """Seconds and peak resident kilobytes of one command. GNU time reports
    the peak: a child forked from this Python process would count Python's
    own memory as its peak."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + command, stdout=subprocess.DEVNULL,
                       check=True)
        elapsed = time.perf_counter() - start
        return elapsed, int(report.read().split()[-1])


def generate(here, out, files, mb, clean):
    stamp = out + ".params"
    params = f"{files} {mb} {clean}"
    if os.path.exists(stamp) and open(stamp).read() == params:
        return
    shutil.rmtree(out, ignore_errors=True)
    command = ["python3", os.path.join(here, "make_tree.py"), out, "--files", str(files), "--mb", str(mb)]
    subprocess.run(command + (["--clean"] if clean else []), check=True)
    open(stamp, "w").write(params)


def largest_script(tree):
    largest = 0
    for folder, _, names in os.walk(tree):
        for name in names:
            if name.lower().endswith((".php", ".php3")):
                largest = max(largest, os.path.getsize(os.path.join(folder, name)))
    return largest


def fresh_copy(source, *targets):
    """Copies of a generated tree, written out to disk before any timing, so
    that no run pays for an earlier one's writes. Every measured tree is such
    a copy: files written by cp read back faster than files written by the
    generator, so trees made alike are compared."""
    for target in targets:
        shutil.rmtree(target, ignore_errors=True)
        subprocess.run(["cp", "-a", source, target], check=True)
    subprocess.run(["sync"], check=True)


def compare(label, programs, rounds, prepare=None):
    """Median seconds (and peak kilobytes) of each program, run alternately."""
    times = {name: [] for name in programs}
    memory = {name: 0 for name in programs}
    for _ in range(rounds):
        for name, command in programs.items():
            if prepare:
                prepare()
            seconds, kilobytes = run(command)
            times[name].append(seconds)
            memory[name] = max(memory[name], kilobytes)
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"\n{label} ({rounds} rounds, alternating)")
    for name, median in medians.items():
        spread = f"{min(times[name]):.3f}-{max(times[name]):.3f}"
        print(f"  {name:10} median {median:7.3f} s  (range {spread} s)  peak {memory[name] / 1024:6.1f} MiB")
    return medians, memory


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--mb", type=float, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default="/tmp/larkspan-bench")
    args = parser.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    tool, floor = os.path.abspath(args.tool), os.path.abspath(args.floor)
    os.makedirs(args.work, exist_ok=True)
    dirty = os.path.join(args.work, "generated-dirty")
    generated_clean = os.path.join(args.work, "generated-clean")
    generate(here, dirty, args.files, args.mb, False)
    generate(here, generated_clean, args.files, args.mb, True)
    changed = dirty + ".changed"
    nothing = generated_clean + ".changed"
    clean = os.path.join(args.work, "clean")
    double = os.path.join(args.work, "double")
    os.makedirs(double, exist_ok=True)
    fresh_copy(generated_clean, clean, os.path.join(double, "a"), os.path.join(double, "b"))
    largest = largest_script(dirty)
    print(f"tree: {args.files} files, {args.mb:g} MB, {sum(1 for _ in open(changed))} files to change, "
          f"largest script {largest / 2**20:.2f} MiB")

    quiet = lambda command: ["sh", "-c", " ".join(f"'{c}'" for c in command) + " >/dev/null"]
    sed = lambda tree, suffix: ["sh", "-c", SED.format(suffix=suffix), tree]

    # Nothing to change: sed without a backup suffix still rewrites every file.
    still, _ = compare("nothing to change", {
        "larkspan": [tool, clean],
        "--exact": [tool, "--exact", clean],
        "floor": [floor, clean, nothing],
        "sed -i": sed(clean, ""),
    }, args.rounds)

    work = os.path.join(args.work, "work")
    moved, memory = compare("everything to change (a fresh copy for every run)", {
        "larkspan": [tool, work],
        "--exact": [tool, "--exact", work],
        "floor": [floor, work, changed, "--link"],
        "copy floor": [floor, work, changed],
        "sed -i": sed(work, ".bak"),
    }, args.rounds, prepare=lambda: fresh_copy(dirty, work))

    # Twice the tree: two copies side by side, against one of them alone.
    scaled, _ = compare("nothing to change, the tree and twice the tree", {
        "single": [tool, os.path.join(double, "a")],
        "double": [tool, double],
    }, args.rounds)
    double_dirty = os.path.join(args.work, "double-dirty")

    def two_fresh_copies():
        os.makedirs(double_dirty, exist_ok=True)
        fresh_copy(dirty, os.path.join(double_dirty, "a"), os.path.join(double_dirty, "b"))

    scaled_moved, _ = compare("everything to change, the tree and twice the tree", {
        "single": [tool, os.path.join(double_dirty, "a")],
        "double": [tool, double_dirty],
    }, args.rounds, prepare=two_fresh_copies)

    peak = memory["larkspan"] * 1024
    print("\nsummary")
    print(f"  nothing to change:    larkspan / floor = {still['larkspan'] / still['floor']:.2f}, "
          f"--exact / floor = {still['--exact'] / still['floor']:.2f}  "
          f"(sed / larkspan = {still['sed -i'] / still['larkspan']:.1f})")
    print(f"  everything to change: larkspan / floor = {moved['larkspan'] / moved['floor']:.2f}, "
          f"--exact / floor = {moved['--exact'] / moved['floor']:.2f}  "
          f"(sed / larkspan = {moved['sed -i'] / moved['larkspan']:.1f})")
    bound = 2.5 * largest + 16 * 2**20
    print(f"  peak memory: {peak / 2**20:.1f} MiB, {peak / largest:.2f} x the largest script "
          f"(bound 2.5 x largest + 16 MiB = {bound / 2**20:.1f} MiB)")
    print(f"  twice the tree: {scaled['double'] / scaled['single']:.2f} x the time (nothing to change), "
          f"{scaled_moved['double'] / scaled_moved['single']:.2f} x (everything to change)")


if __name__ == "__main__":
    main()
