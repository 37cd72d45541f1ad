#!/usr/bin/env python3
"""A stop or a failure at every system call that changes the disk, tried
once each rather than hoped for with a timer.

For each mode, a run over a small tree (scripts with and without tags, one
with a second name outside the tree, one of 3 MB) is traced once to count
the calls it makes of each kind; then, for every k up to that count, the
run is made again with its k-th such call killed (SIGKILL) or failed
(ENOSPC, and EIO for writes and flushes). After each:

- every script is its old text or its new one (or, torn by a kill while
  written in place, has its journal beside it), and its other name sees
  the same;
- every backup holds the old text; no other file is changed;
- every line printed is true (a script reported is converted or restored);
- a run that ends with status 0 did all it had to;
- after a kill, the same command again finishes the work, and, where there
  are backups, a restore without --force gives every original back.

Runs with --jobs=1, which makes every call on one thread, so that each k
names one call. Usage: crashes.py LARKSPAN [MODE...]. Needs strace.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree import TRACED, Tree, snapshot  # noqa: E402

# The calls that change the disk, and those of them that write data.
CALLS = ["openat", "write", "pwrite64", "fallocate", "ftruncate", "fsync", "fdatasync", "syncfs", "rename",
         "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir", "fchmod",
         "fchown", "utimensat", "copy_file_range", "sendfile", "fsetxattr", "fremovexattr"]
WRITES = {"write", "pwrite64", "fsync", "fdatasync", "syncfs", "copy_file_range", "sendfile"}

SCRIPTS = {
    "site/a.php": b"<? echo 1; ?>\n<?= $a ?>\n",
    "site/linked.php": b"<? echo 'two names'; ?>\n",
    "site/lib/large.php": (b"<? echo 2; ?>" + b"x" * 90 + b"\n") * 30000,
    "site/plain.php": b"<?php echo 'nothing to do'; ?>\n",
}
OTHERS = {"site/notes.txt": b"<? not a script ?>\n", "outside/keep.txt": b"kept\n"}
SECOND = "outside/second.php"  # another name of site/linked.php

MODES = {
    "beside": (["site"], None),
    "folder": (["--backup-dir=bk", "site"], None),
    "no backup": (["--no-backup", "site"], None),
    "exact, kept encoding": (["--exact", "--keep-encoding", "site"], None),
    "restore beside": (["--restore", "site"], ["site"]),
    "restore folder": (["--restore", "--backup-dir=bk", "site"], ["--backup-dir=bk", "site"]),
}


class Failure(Exception):
    pass


class Case:
    def __init__(self, tool, base, name):
        self.tool = tool
        self.base = base
        self.name = name
        self.arguments, self.before = MODES[name]
        self.restores = "--restore" in self.arguments
        self.rules = [a for a in self.arguments if a in ("--exact", "--keep-encoding", "-s")]
        self.new = {path: self.convert(data) for path, data in SCRIPTS.items()}

    def convert(self, data):
        result = subprocess.run([self.tool] + self.rules + ["-"], input=data, capture_output=True)
        return result.stdout if result.returncode == 0 else data

    def make(self, root):
        t = Tree(root)
        for path, data in {**SCRIPTS, **OTHERS}.items():
            t.write(path, data)
        os.link(t.path("site/linked.php"), t.path(SECOND))
        if self.before:
            done = subprocess.run([self.tool, "--jobs=1"] + self.before, cwd=root, capture_output=True)
            if done.returncode != 0:
                raise Failure("the conversion before the restore failed: %r" % done)
        return t

    def run(self, root, inject=None):
        command = [self.tool, "--jobs=1"] + self.arguments
        if inject:
            command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + inject[0], "-e",
                       "inject=%s:%s:when=%d" % inject] + command
        return subprocess.run(command, cwd=root, capture_output=True, env=TRACED)

    def counts(self, root):
        trace = os.path.join(self.base, "trace")
        subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + ",".join(CALLS), self.tool, "--jobs=1"] +
                       self.arguments, cwd=root, capture_output=True, env=TRACED)
        counts = {}
        with open(trace) as f:
            for line in f:
                call = line.split(None, 1)[1].split("(", 1)[0] if " " in line else ""
                if call in CALLS:
                    counts[call] = counts.get(call, 0) + 1
        return counts

    # --- what may stand after a run ----------------------------------------

    def check(self, root, result, where):
        state = snapshot(root)
        out = result.stdout.decode(errors="replace").splitlines()
        reported = {line.rsplit("(", 1)[0] for line in out if line.endswith(")")}
        complete = result.returncode == 0
        for path, old in SCRIPTS.items():
            now = state.get(path)
            new = self.new[path]
            original = old
            if self.restores:
                old, new = new, original  # a restore makes the original of the converted text
            journal = path + ".larkspan-undo"
            if now not in (old, new):
                if journal not in state or not state[journal].startswith(b"larkspan journal 1\n"):
                    raise Failure("%s: %s holds neither its old nor its new text" % (where, path))
                complete = False
            if path in reported and now != new:
                raise Failure("%s: %s was reported but is not done" % (where, path))
            if result.returncode == 0 and now != new:
                raise Failure("%s: the run ended with 0 but %s is not done" % (where, path))
            for backup in (path + ".bak", "bk/" + path[len("site/"):]):
                if backup in state and state[backup] != original and not self.restores:
                    raise Failure("%s: the backup %s is not whole" % (where, backup))
        if state.get(SECOND) != state.get("site/linked.php"):
            raise Failure("%s: %s no longer sees what site/linked.php holds" % (where, SECOND))
        for path, data in OTHERS.items():
            if state.get(path) != data:
                raise Failure("%s: %s was changed" % (where, path))
        return complete

    def finish(self, root, where):
        """After a kill: the same command finishes, a restore undoes."""
        again = self.run(root)
        if again.returncode != 0:
            raise Failure("%s: the run after the kill ended with %d: %s" % (where, again.returncode, again.stderr))
        self.check(root, again, where + ", run again")
        state = snapshot(root)
        if any(name.endswith(".larkspan-undo") for name in state):
            raise Failure("%s: a journal is left after the next run" % where)
        if self.restores or "--no-backup" in self.arguments:
            return
        undo = subprocess.run([self.tool, "--restore"] + [a for a in self.arguments if a.startswith("--backup-dir")] +
                              ["site"], cwd=root, capture_output=True)
        if undo.returncode != 0:
            raise Failure("%s: the restore after it ended with %d: %s" % (where, undo.returncode, undo.stdout))
        state = snapshot(root)
        for path, data in SCRIPTS.items():
            if state.get(path) != data:
                raise Failure("%s: the restore did not give %s back" % (where, path))

    def go(self):
        template = os.path.join(self.base, "counted")
        self.make(template)
        counts = self.counts(template)
        shutil.rmtree(template)
        tried = 0
        for call, count in sorted(counts.items()):
            actions = ["signal=SIGKILL", "error=ENOSPC"] + (["error=EIO"] if call in WRITES else [])
            for k in range(1, count + 1):
                for action in actions:
                    root = os.path.join(self.base, "tree")
                    shutil.rmtree(root, ignore_errors=True)
                    self.make(root)
                    result = self.run(root, (call, action, k))
                    where = "%s, %s at %s #%d" % (self.name, action, call, k)
                    self.check(root, result, where)
                    if action == "signal=SIGKILL":
                        self.finish(root, where)
                    tried += 1
        print("%s: %d stops and failures at %s" % (self.name, tried,
                                                  ", ".join("%d %s" % (n, c) for c, n in sorted(counts.items()))))


def main():
    if not shutil.which("strace"):
        print("skipped: needs strace")
        return 0
    if os.environ.get("LARKSPAN_SANITIZED"):
        # The runtime's own calls would take the counted places.
        print("skipped: a sanitizer's runtime makes system calls of its own")
        return 0
    tool = os.path.abspath(sys.argv[1])
    for name in sys.argv[2:] or list(MODES):
        base = tempfile.mkdtemp(prefix="larkspan-crashes-")
        try:
            Case(tool, base, name).go()
        except Failure as failure:
            print("FAILED: %s" % failure)
            return 1
        finally:
            shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
