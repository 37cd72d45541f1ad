#!/usr/bin/env python3
"""Times larkspan over a generated site tree against the I/O floors and sed.

  tree_bench.py --tool PATH --floor PATH [--files N] [--mb M] [--rounds R] [--work DIR]
                [--no-cold] [--no-double]
  tree_bench.py --tool PATH --floor PATH --table [--site DIR] [--baseline PATH] [--files N] [--mb M]
                [--rounds R] [--work DIR]

The floors (bench/io_floor.cpp) do only what no converter can avoid: walk,
read every script, and for the files that change make a backup by hard link,
write and rename. The one-thread read floor and the parallel read floor (the
same reads on N threads) are the yardsticks of a run with nothing to change;
the one-thread link floor that of a run with everything to change.

Sections, each run alternately, one program after the other in every round:
nothing to change (larkspan with the default --jobs and with --jobs=1, 2, 4,
the same with --exact, the read floor on 1, 2, 4 threads and on as many as
the default --jobs, and sed -i); everything to change, on a fresh copy of a
tree with short tags for every run (larkspan, --exact, the link floor on one
thread and on as many as the default --jobs, sed -i); --check in the text
format against --format=json, the report to /dev/null and to a file; the
same on a cold cache, the page cache dropped before every run where
/proc/sys/vm/drop_caches can be written (said in the output either way); and
the tree twice against once. Then the ratios against their targets, and how
the figures go with 1, 2 and 4 threads. Medians with the lowest and highest
figure; a ratio is the median of the ratios within each round.

With --table, only the rows of bench/README.md's table against the floors
on one and on two threads, each section run alternately with another build
(--baseline, "before") beside it: the generated tree with nothing to change
(by default and with --exact), and where --site names a tree of real
scripts, that tree with nothing to change and with every "<?php" made "<?"
(then converted with --exact --keep-encoding against the link floor).
"""

import argparse
import os
import re
import statistics
import subprocess
import tempfile
import time

SED = ("find \"$0\" -type f \\( -iname '*.php' -o -iname '*.php3' \\) -exec sed -i{suffix} "
       "-e 's/<?\\([ \\r]\\|$\\)/<?php\\1/g' -e 's/<?=/<?php echo /g' {{}} +")

DROP_CACHES = "/proc/sys/vm/drop_caches"

# The default run with "--jobs" given as it is by default: an option of the
# tool's own, so that without --exact it counts for its note the scripts in
# which PHP finds other tags.
NOTED = "larkspan, --jobs given (note)"


def load():
    """The load averages, as uptime shows them."""
    return "load average {:.2f}, {:.2f}, {:.2f}".format(*os.getloadavg())


class Usage:
    """What the system counted of one run: seconds of processor time in the
    program and in the kernel, its peak resident kilobytes, and how often it
    gave up the processor to wait (voluntary context switches) or was made
    to (involuntary ones)."""

    def __init__(self, fields):
        self.user, self.system = float(fields[0]), float(fields[1])
        self.peak, self.waits, self.preempted = int(fields[2]), int(fields[3]), int(fields[4])


def run(command, output=None, statuses=(0,)):
    """Seconds and the Usage of one command, its standard output to
    /dev/null or to the file output. GNU time counts the peak memory: a
    child forked from this Python process would count Python's own memory as
    its peak."""
    with tempfile.NamedTemporaryFile("r") as report:
        target = open(output, "wb") if output else subprocess.DEVNULL
        try:
            start = time.perf_counter()
            done = subprocess.run(["/usr/bin/time", "-f", "%U %S %M %w %c", "-o", report.name] + command,
                                  stdout=target, stderr=subprocess.PIPE)
            elapsed = time.perf_counter() - start
        finally:
            if output:
                target.close()
        if done.returncode not in statuses:
            raise SystemExit(f"{' '.join(command)} ended with status {done.returncode}:\n"
                             f"{done.stderr.decode(errors='replace')}")
        return elapsed, Usage(report.read().split()[-5:])


def file_system(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip()


def cached_mib():
    for line in open("/proc/meminfo"):
        if line.startswith("Cached:"):
            return int(line.split()[1]) / 1024
    return 0.0


class PageCache:
    """Drops the page cache (and the cached folders and inodes) where the
    system lets this process."""

    def __init__(self, work):
        self.why_not = None
        self.shown = False
        if file_system(work) == "tmpfs":
            self.why_not = "the trees are on tmpfs, whose files live in the page cache and cannot be dropped"
        elif not os.access(DROP_CACHES, os.W_OK):
            self.why_not = f"{DROP_CACHES} is not writable here (not root, or a container)"
        else:
            try:
                self.drop()
            except OSError as error:
                self.why_not = f"writing {DROP_CACHES} failed: {error.strerror}"

    def drop(self):
        subprocess.run(["sync"], check=True)
        before = cached_mib()
        with open(DROP_CACHES, "w") as f:
            f.write("3\n")
        if not self.shown:
            self.shown = True
            print(f"dropping the page cache between runs: cached {before:.0f} MiB -> {cached_mib():.0f} MiB")


def generate(here, out, files, mb, clean):
    stamp = out + ".params"
    params = f"{files} {mb} {clean}"
    if os.path.exists(stamp) and open(stamp).read() == params:
        return
    subprocess.run(["rm", "-rf", out], check=True)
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
        subprocess.run(["rm", "-rf", target], check=True)
        subprocess.run(["cp", "-a", source, target], check=True)
    subprocess.run(["sync"], check=True)


class Figures:
    """The seconds and the Usage of each round of a program."""

    def __init__(self):
        self.times = []
        self.usages = []

    @property
    def median(self):
        return statistics.median(self.times)

    @property
    def peak(self):
        """Kilobytes."""
        return max(usage.peak for usage in self.usages)

    @property
    def processor(self):
        """The median seconds of processor time, in the program and the kernel."""
        return statistics.median(usage.user + usage.system for usage in self.usages)

    @property
    def waits(self):
        return statistics.median(usage.waits for usage in self.usages)


def compare(label, programs, rounds, prepare=None):
    """Runs programs alternately, rounds times each. A program is a command,
    or a (command, output file, allowed exit statuses) triple."""
    figures = {name: Figures() for name in programs}
    print(f"\n{label} ({rounds} rounds, alternating; {load()})", flush=True)
    for _ in range(rounds):
        for name, program in programs.items():
            command, output, statuses = program if isinstance(program, tuple) else (program, None, (0,))
            if prepare:
                prepare()
            seconds, usage = run(command, output, statuses)
            figures[name].times.append(seconds)
            figures[name].usages.append(usage)
    for name, f in figures.items():
        spread = f"{min(f.times):.3f}-{max(f.times):.3f}"
        print(f"  {name:27} median {f.median:6.3f} s ({spread})  processor {f.processor:6.3f} s  "
              f"waits {f.waits:6.0f}  peak {f.peak / 1024:6.1f} MiB")
    print(f"  ({load()})", flush=True)
    return figures


def ratio(figures, name, base):
    """The median and range of the ratio of two programs within each round."""
    values = [a / b for a, b in zip(figures[name].times, figures[base].times)]
    return statistics.median(values), min(values), max(values)


def show_ratio(what, value, target=None):
    median, low, high = value
    line = f"  {what:58} {median:5.2f}  ({low:.2f}-{high:.2f})"
    if target is not None:
        line += f"  target <= {target:.1f}: {'met' if median <= target else 'MISSED'}"
    print(line)


def note_only(tool, jobs, dirty, work, rounds, prepare):
    """The cost of the note's count: the default run (a command line of paths
    alone) against the same with --jobs given, on fresh copies of the tree
    with tags; by time and by processor time."""
    figures = compare("the note's count, everything to change", {
        "larkspan": [tool, work],
        NOTED: [tool, f"--jobs={jobs}", work],
    }, rounds, prepare=prepare)
    print(f"\nsummary; {load()}")
    show_ratio("the note's count / larkspan, time", ratio(figures, NOTED, "larkspan"), 1.1)
    show_ratio("the note's count / larkspan, processor time (medians)",
               (figures[NOTED].processor / figures["larkspan"].processor,) * 3, 1.1)


def short_tag_copy(site, out):
    """A copy of site with every "<?php" and its blank made "<?" and the
    blank, and the list of the scripts that changed, as the link floor takes
    it."""
    stamp = out + ".params"
    if os.path.exists(stamp) and open(stamp).read() == site:
        return out + ".changed"
    subprocess.run(["rm", "-rf", out], check=True)
    changed = []
    for folder, _, names in os.walk(site):
        target = os.path.join(out, os.path.relpath(folder, site))
        os.makedirs(target, exist_ok=True)
        for name in names:
            source = os.path.join(folder, name)
            if os.path.islink(source):
                continue
            data = open(source, "rb").read()
            if name.lower().endswith((".php", ".php3")):
                data, count = re.subn(rb"<\?php([ \t\r\n])", rb"<?\1", data)
                if count:
                    changed.append(os.path.relpath(os.path.join(target, name), out))
            open(os.path.join(target, name), "wb").write(data)
    open(out + ".changed", "w").write("".join(line + "\n" for line in changed))
    open(stamp, "w").write(site)
    return out + ".changed"


def table(args, tool, floor, here):
    """The rows of the README's table, each beside the other build."""
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    os.makedirs(args.work, exist_ok=True)
    generated = os.path.join(args.work, "generated-clean")
    generate(here, generated, args.files, args.mb, True)
    clean = os.path.join(args.work, "clean")
    fresh_copy(generated, clean)
    nothing = generated + ".changed"
    print(f"{os.cpu_count()} processors; in {args.work} ({file_system(args.work)}); {load()}")

    def still(tree, label):
        programs = {"larkspan": [tool, tree], "--exact": [tool, "--exact", tree]}
        if baseline:
            programs["before"] = [baseline, tree]
            programs["before --exact"] = [baseline, "--exact", tree]
        programs["read floor"] = [floor, tree, nothing]
        programs["read floor x2"] = [floor, tree, nothing, "--threads=2"]
        return compare(label, programs, args.rounds)

    results = [("generated tree, nothing to change", still(clean, f"generated tree ({args.files} files, "
                                                                    f"{args.mb:g} MB), nothing to change"))]
    if args.site:
        site = os.path.join(args.work, "site")
        fresh_copy(os.path.abspath(args.site), site)
        results.append(("the site, nothing to change", still(site, f"the site {args.site}, nothing to change")))
        short = os.path.join(args.work, "site-short")
        changed = short_tag_copy(os.path.abspath(args.site), short)
        work = os.path.join(args.work, "site-work")
        programs = {"larkspan": [tool, "--exact", "--keep-encoding", work]}
        if baseline:
            programs["before"] = [baseline, "--exact", "--keep-encoding", work]
        programs["link floor"] = [floor, work, changed, "--link"]
        programs["link floor x2"] = [floor, work, changed, "--link", "--threads=2"]
        results.append(("the site, every script to change (--exact --keep-encoding)",
                        compare(f"the site with short tags, {sum(1 for _ in open(changed))} scripts to change "
                                "(a fresh copy for every run)", programs, args.rounds,
                                prepare=lambda: fresh_copy(short, work))))
    print(f"\nsummary: ratios (median of the rounds, lowest-highest); {load()}")
    for heading, figures in results:
        print(f" {heading}:")
        base = "read floor" if "read floor" in figures else "link floor"
        for name in figures:
            if "floor" in name:
                continue
            show_ratio(f"{name} / {base}", ratio(figures, name, base))
            show_ratio(f"{name} / {base} x2", ratio(figures, name, base + " x2"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--mb", type=float, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default="/tmp/larkspan-bench")
    parser.add_argument("--no-cold", action="store_true", help="leave out the cold-cache pass")
    parser.add_argument("--no-double", action="store_true", help="leave out the tree twice against once")
    parser.add_argument("--table", action="store_true", help="only the rows of the README's table")
    parser.add_argument("--site", help="with --table: a tree of real scripts")
    parser.add_argument("--baseline", help="with --table: another build of larkspan, timed beside it")
    parser.add_argument("--note-only", action="store_true",
                        help="only the default run against the same with --jobs given (the note's count)")
    args = parser.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    tool, floor = os.path.abspath(args.tool), os.path.abspath(args.floor)
    if args.table:
        table(args, tool, floor, here)
        return
    rounds = args.rounds
    os.makedirs(args.work, exist_ok=True)
    dirty = os.path.join(args.work, "generated-dirty")
    generated_clean = os.path.join(args.work, "generated-clean")
    generate(here, dirty, args.files, args.mb, False)
    generate(here, generated_clean, args.files, args.mb, True)
    changed = dirty + ".changed"
    nothing = generated_clean + ".changed"
    clean = os.path.join(args.work, "clean")
    checked = os.path.join(args.work, "checked")
    fresh_copy(generated_clean, clean)
    fresh_copy(dirty, checked)
    largest = largest_script(dirty)
    # What --jobs is when not given: the processors, up to 16.
    jobs = min(os.cpu_count() or 1, 16)
    counts = sorted({1, 2, 4, jobs})
    print(f"tree: {args.files} files, {args.mb:g} MB, {sum(1 for _ in open(changed))} files to change, "
          f"largest script {largest / 2**20:.2f} MiB; in {args.work} ({file_system(args.work)}); "
          f"{os.cpu_count()} processors, default --jobs={jobs}; {load()}")

    def larkspan(n, *options):
        return [tool, *options] + ([] if n == jobs else [f"--jobs={n}"])

    def name(n, what="larkspan"):
        return f"{what} --jobs={n}" + (" (default)" if n == jobs else "")

    def floor_name(n, what="read floor"):
        return f"{what} x{n}" if n > 1 else what

    sed = lambda tree, suffix: ["sh", "-c", SED.format(suffix=suffix), tree]

    # Nothing to change: sed without a backup suffix still rewrites every file.
    def nothing_to_change(tree, label, with_sed, prepare=None):
        programs = {}
        for n in counts:
            programs[name(n)] = larkspan(n, tree)
        programs[NOTED] = [tool, f"--jobs={jobs}", tree]
        for n in counts:
            programs[name(n, "--exact")] = larkspan(n, "--exact", tree)
        for n in counts:
            programs[floor_name(n)] = [floor, tree, nothing] + ([f"--threads={n}"] if n > 1 else [])
        if with_sed:
            programs["sed -i"] = sed(tree, "")
        return compare(label, programs, rounds, prepare=prepare)

    work = os.path.join(args.work, "work")

    def everything_to_change(label, with_sed, prepare):
        programs = {}
        for n in counts:
            programs[name(n)] = larkspan(n, work)
        programs[name(jobs, "--exact")] = larkspan(jobs, "--exact", work)
        # An option of the tool's own without --exact: the run also counts the
        # scripts whose tags PHP finds otherwise, for its note.
        programs[NOTED] = [tool, f"--jobs={jobs}", work]
        programs["link floor"] = [floor, work, changed, "--link"]
        if jobs > 1:
            programs[f"link floor x{jobs}"] = [floor, work, changed, "--link", f"--threads={jobs}"]
        if with_sed:
            programs["sed -i"] = sed(work, ".bak")
        return compare(label, programs, rounds, prepare=prepare)

    if args.note_only:
        note_only(tool, jobs, dirty, work, rounds, lambda: fresh_copy(dirty, work))
        return

    cold = PageCache(args.work)
    still = nothing_to_change(clean, "nothing to change", True)
    moved = everything_to_change("everything to change (a fresh copy for every run)", True,
                                 lambda: fresh_copy(dirty, work))

    report = os.path.join(args.work, "check-report")
    check = lambda *options: ([tool, "--check", *options, checked], None, (2,))
    to_file = lambda *options: ([tool, "--check", *options, checked], report, (2,))
    formats = compare("--check on the tree with tags, text and JSON", {
        "text >/dev/null": check(),
        "json >/dev/null": check("--format=json"),
        "text >file": to_file(),
        "json >file": to_file("--format=json"),
    }, rounds)
    os.remove(report)

    cold_still = cold_moved = None
    if args.no_cold:
        pass
    elif cold.why_not:
        print(f"\ncold cache: not measured: {cold.why_not}")
    else:
        cold_still = nothing_to_change(clean, "nothing to change, cold cache", False, cold.drop)

        def copy_then_drop():
            fresh_copy(dirty, work)
            cold.drop()

        cold_moved = everything_to_change("everything to change, cold cache", False, copy_then_drop)

    scaled = scaled_moved = None
    if not args.no_double:
        # Twice the tree: two copies side by side, against one of them alone.
        double = os.path.join(args.work, "double")
        os.makedirs(double, exist_ok=True)
        fresh_copy(generated_clean, os.path.join(double, "a"), os.path.join(double, "b"))
        scaled = compare("nothing to change, the tree and twice the tree", {
            "single": [tool, os.path.join(double, "a")],
            "double": [tool, double],
        }, rounds)
        double_dirty = os.path.join(args.work, "double-dirty")

        def two_fresh_copies():
            os.makedirs(double_dirty, exist_ok=True)
            fresh_copy(dirty, os.path.join(double_dirty, "a"), os.path.join(double_dirty, "b"))

        scaled_moved = compare("everything to change, the tree and twice the tree", {
            "single": [tool, os.path.join(double_dirty, "a")],
            "double": [tool, double_dirty],
        }, rounds, prepare=two_fresh_copies)

    default = name(jobs)
    print(f"\nsummary: ratios (median of the rounds, lowest-highest); {load()}")
    for figures, heading in [(still, "hot cache"), (cold_still, "cold cache")]:
        if not figures:
            continue
        print(f" {heading}, nothing to change:")
        show_ratio(f"larkspan / read floor", ratio(figures, default, "read floor"), 0.8)
        show_ratio(f"larkspan / read floor x{jobs}", ratio(figures, default, floor_name(jobs)), 1.3)
        show_ratio(f"--exact / read floor", ratio(figures, name(jobs, "--exact"), "read floor"), 1.0)
        show_ratio(f"--exact / read floor x{jobs}", ratio(figures, name(jobs, "--exact"), floor_name(jobs)))
        show_ratio("the note's count (--jobs given) / larkspan", ratio(figures, NOTED, default), 1.1)
    for figures, heading in [(moved, "hot cache"), (cold_moved, "cold cache")]:
        if not figures:
            continue
        print(f" {heading}, everything to change:")
        show_ratio("larkspan / link floor", ratio(figures, default, "link floor"), 1.0)
        show_ratio("the note's count (--jobs given) / larkspan", ratio(figures, NOTED, default), 1.1)
        show_ratio("--exact / link floor", ratio(figures, name(jobs, "--exact"), "link floor"))
        if jobs > 1:
            show_ratio(f"larkspan / link floor x{jobs}", ratio(figures, default, f"link floor x{jobs}"))
    print(" --check, --format=json against text:")
    show_ratio("to /dev/null", ratio(formats, "json >/dev/null", "text >/dev/null"), 1.1)
    show_ratio("to a file", ratio(formats, "json >file", "text >file"), 1.1)
    print(f" sed -i / larkspan: {still['sed -i'].median / still[default].median:.1f} (nothing to change), "
          f"{moved['sed -i'].median / moved[default].median:.1f} (everything to change)")

    rows = [("nothing to change", still, "larkspan"), ("--exact, nothing to change", still, "--exact"),
            ("read floor", still, None), ("everything to change", moved, "larkspan")]
    if cold_still:
        rows += [("cold: nothing to change", cold_still, "larkspan"), ("cold: --exact", cold_still, "--exact"),
                 ("cold: read floor", cold_still, None), ("cold: everything to change", cold_moved, "larkspan")]
    for heading, value, against in [
            ("median seconds (speed-up over one thread)", lambda f: f.median, lambda one, n: one / n),
            ("processor seconds, program and kernel (times those of one thread)", lambda f: f.processor,
             lambda one, n: n / one)]:
        print(f"\nthreads: {heading}")
        print("  " + " " * 28 + "".join(f"{n:>16}" for n in counts))
        for label, figures, what in rows:
            cells = []
            for n in counts:
                key = floor_name(n) if what is None else name(n, what)
                if key not in figures:
                    cells.append(f"{'-':>16}")
                    continue
                one = value(figures[floor_name(1) if what is None else name(1, what)])
                cells.append(f"{value(figures[key]):8.3f} ({against(one, value(figures[key])):4.2f}x)")
            print(f"  {label:28}" + "".join(cells))

    peak = moved[default].peak * 1024
    bound = 2.5 * largest + 16 * 2**20
    print(f"\npeak memory: {peak / 2**20:.1f} MiB, {peak / largest:.2f} x the largest script "
          f"(bound 2.5 x largest + 16 MiB = {bound / 2**20:.1f} MiB)")
    if scaled:
        print(f"twice the tree: {scaled['double'].median / scaled['single'].median:.2f} x the time "
              f"(nothing to change), {scaled_moved['double'].median / scaled_moved['single'].median:.2f} x "
              f"(everything to change)")


if __name__ == "__main__":
    main()
