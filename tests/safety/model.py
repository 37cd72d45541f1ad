#!/usr/bin/env python3
"""Random sequences of runs against a model of what each may leave.

Each sequence makes a small site (scripts with and without tags, a second
name of a script outside the tree, a link to a script, sometimes a file of
the site's own at a backup's name; as root, sometimes a tree another
account owns, and that account's files at the names a run reads as its
own: a journal, a backup beside a script and one in the backup folder; now
and then on a nearly full file system), then runs conversions with random
options and backup places, restores, diffs and checks, while another
process appends to, replaces, renames or chmods a script, or the run is
stopped with SIGINT or SIGKILL. After every step:

- every script holds a text it had, or what a conversion makes of one, and
  keeps its owner;
- an append, a replacement or a chmod made by another process during a run
  survives, whenever it came;
- no file the runs did not make is changed or removed, but the scripts;
- every backup holds a text its script had;
- a restore that ends well, with nothing else going on, gives back what
  the backups held;
- a run with nothing else going on leaves the same with --jobs=1 and 8;
- after a stop, the next run of the same kind ends well and leaves no
  journal.

Usage: model.py LARKSPAN [--sequences N] [--seed S]. On a failure it prints
the seed, the step and the tree.
"""
import argparse
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree import snapshot  # noqa: E402

PIECES = ["<? echo 1; ?>", "<?= $a ?>", "<?php x(); ?>", "<?\n", "<?xml ?>", "text ", "\r\n", "\n",
          "'<? '", "// <? ?>\n", "<?if($a)?>", "é ", "<?=\t$b?>", "<? ", "?>", "<p>"]
RULES = [[], ["--exact"], ["-s"], ["--keep-encoding"], ["--exact", "--keep-encoding", "-s"]]


MARK = "user.larkspan.backup"
NOBODY = 65534


class Failure(Exception):
    pass


def remark(root, moved):
    """Marks the backups copied to root as a run would have marked them
    there: a copy bears the mark of the file it was copied from, which names
    that file and the script's place in the tree it came from."""
    for folder, dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            try:
                mark = os.getxattr(path, MARK, follow_symlinks=False).decode()
            except OSError:
                continue
            version, index, place = mark.split(" ", 2)
            for old, new in moved.items():
                if place.startswith(old + "/"):
                    place = new + place[len(old):]
            index = str(os.lstat(path).st_ino)
            os.setxattr(path, MARK, " ".join([version, index, place]).encode(), follow_symlinks=False)


class Sequence:
    def __init__(self, tool, seed, base):
        self.tool = tool
        self.random = random.Random(seed)
        self.seed = seed
        self.base = base
        self.root = os.path.join(base, "a")
        self.oracle = {}
        self.log = []

    # --- the site ------------------------------------------------------

    def text(self):
        return "".join(self.random.choice(PIECES) for _ in range(self.random.randint(0, 12))).encode()

    def make(self):
        os.makedirs(os.path.join(self.root, "site/lib"))
        os.makedirs(os.path.join(self.root, "outside"))
        self.scripts = []
        for i in range(self.random.randint(3, 8)):
            path = "site/%s%d.php" % (self.random.choice(["", "lib/"]), i)
            self.write(path, self.text())
            self.scripts.append(path)
        self.write("site/notes.txt", b"<? not a script ?>")
        if self.random.random() < 0.5:
            os.link(self.p(self.scripts[0]), self.p("outside/second.php"))
        if self.random.random() < 0.5:
            os.symlink(os.path.basename(self.scripts[-1]), self.p(os.path.dirname(self.scripts[-1]) + "/link.php"))
        self.users = {}
        if self.random.random() < 0.3:
            self.write(self.scripts[1] + ".bak", b"an older version of the page\n")
            self.users[self.scripts[1] + ".bak"] = b"an older version of the page\n"
        if os.geteuid() == 0:
            # A tree another account owns, which root converts.
            if self.random.random() < 0.3:
                for folder, dirs, files in os.walk(self.p("site")):
                    for name in dirs + files:
                        os.lchown(os.path.join(folder, name), NOBODY, NOBODY)
                os.chown(self.p("site"), NOBODY, NOBODY)
            # Files that account puts at the names a run reads as its own.
            if self.random.random() < 0.4 and not self.small:
                self.plant()
        self.owners = {path: os.lstat(self.p(path)).st_uid for path in self.scripts}
        # What each script has held, and the files the runs must not touch.
        self.history = {path: {self.read(path)} for path in self.scripts}
        self.fixed = {path: data for path, data in snapshot(self.root).items()
                      if path not in self.scripts and path != "outside/second.php"}

    def plant(self):
        """Another account's files at a journal's name, a backup's beside a
        script and one in the backup folder: each holding what would pass
        for the run's own (a journal's heading, the script's own bytes)."""
        path = self.random.choice(self.scripts)
        below = path[len("site/"):]
        places = {path + ".larkspan-undo": b"larkspan journal 1\nfile 0 0\nold 0 0 0 0 0 0\nnew 0 0\n\n",
                  path + ".bak": self.read(path), "bk/" + below: self.read(path)}
        for where, data in places.items():
            if where in self.users or self.random.random() < 0.3:
                continue
            os.makedirs(os.path.dirname(self.p(where)), exist_ok=True)
            self.write(where, data)
            os.chown(self.p(where), NOBODY, NOBODY)
            os.chmod(self.p(where), 0o666)
            self.users[where] = data

    def p(self, relative):
        return os.path.join(self.root, relative)

    def write(self, relative, data):
        with open(self.p(relative), "wb") as f:
            f.write(data)

    def read(self, relative):
        with open(self.p(relative), "rb") as f:
            return f.read()

    # --- running -------------------------------------------------------

    def converted(self, data, rules):
        key = (data, tuple(rules))
        if key not in self.oracle:
            result = subprocess.run([self.tool] + rules + ["-"], input=data, capture_output=True)
            self.oracle[key] = result.stdout if result.returncode == 0 else data
        return self.oracle[key]

    def run(self, arguments, cwd, meddle=None, stop=None):
        process = subprocess.Popen([self.tool] + arguments, cwd=cwd, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        meddler = threading.Thread(target=meddle) if meddle else None
        if meddler:
            meddler.start()
        if stop:
            time.sleep(stop[1])
            process.send_signal(stop[0])
        out, err = process.communicate(timeout=120)
        if meddler:
            meddler.join()
        return process.returncode, out, err

    def meddling(self):
        """Something another process does to a script during a run."""
        path = self.random.choice(self.scripts)
        kind = self.random.choice(["append", "replace", "chmod", "rename"])
        delay = self.random.random() * 0.02
        extra = self.text()

        done = []

        def meddle():
            time.sleep(delay)
            full = self.p(path)
            try:
                if kind == "append":
                    with open(full, "ab") as f:
                        f.write(extra)
                elif kind == "replace":
                    with open(full + ".new", "wb") as f:
                        f.write(extra)
                    os.rename(full + ".new", full)
                elif kind == "chmod":
                    os.chmod(full, 0o600)
                else:
                    os.rename(full, full + ".away")
                    time.sleep(0.005)
                    os.rename(full + ".away", full)
                done.append(kind)
            except OSError:
                pass  # gone meanwhile, or no room left
        return path, kind, extra, meddle, done

    # --- one step ------------------------------------------------------

    def step(self, number):
        mode = self.random.choice(["convert", "convert", "convert", "restore", "check", "diff"])
        rules = self.random.choice(RULES)
        place = self.random.choice(["beside", "folder", "other", "none"])
        places = {"beside": [], "folder": ["--backup-dir=bk"], "other": ["--backup-dir=shm/bk"],
                  "none": ["--no-backup"]}
        arguments = list(rules)
        if mode == "convert":
            arguments += places[place]
        elif mode == "restore":
            arguments += ["--restore"] + places[place if place != "none" else "beside"]
            # --force trusts the backup's place: not where a file of the site stands.
            if not self.users and self.random.random() < 0.3:
                arguments.append("--force")
        else:
            arguments.append("--" + mode)
        arguments += ["--", "site", self.random.choice(self.scripts)]
        acting = mode in ("convert", "restore")
        meddled = self.meddling() if acting and self.random.random() < 0.3 else None
        stop = None
        if acting and not meddled and self.random.random() < 0.3:
            stop = (self.random.choice([signal.SIGINT, signal.SIGKILL]), self.random.random() * 0.015)
        self.log.append("step %d: %s%s%s" % (number, " ".join(arguments),
                                             " while %s %s" % (meddled[1], meddled[0]) if meddled else "",
                                             " stopped by %s" % stop[0].name if stop else ""))

        before = {path: self.read(path) for path in self.scripts}
        backups = self.backups()
        # A restore gives a script its backup's owner: a backup a run made.
        owners = {path: {self.owners[path]} | {os.lstat(self.p(where)).st_uid for where in held
                                               if where not in self.users} if mode == "restore" else
                  {self.owners[path]} for path, held in backups.items()}
        quiet = not meddled and not stop
        if quiet and not self.small:
            twin = os.path.join(self.base, "b")
            shutil.rmtree(twin, ignore_errors=True)
            subprocess.run(["cp", "-a", self.root, twin], check=True)
            shutil.rmtree(self.shm + "-b", ignore_errors=True)
            subprocess.run(["cp", "-a", self.shm, self.shm + "-b"], check=True)
            os.remove(os.path.join(twin, "shm"))
            os.symlink(self.shm + "-b", os.path.join(twin, "shm"))
            remark(twin, {self.root: twin, self.shm: self.shm + "-b"})
            remark(self.shm + "-b", {self.root: twin, self.shm: self.shm + "-b"})
        status, out, err = self.run(["--jobs=8"] + arguments, self.root, meddled[3] if meddled else None, stop)
        self.log.append("  status %d\n%s%s" % (status, out.decode(errors="replace"), err.decode(errors="replace")))

        # What another program did meanwhile survives, whenever it came (but
        # for a --force restore, which puts a backup back over an edit it
        # saw).
        if meddled and meddled[4]:
            path, kind, extra = meddled[:3]
            now = self.read(path)
            forced = "--force" in arguments
            done = {self.converted(before[path], rules)} | set(backups.get(path, {}).values())
            if kind == "append":
                kept = {before[path] + extra, self.converted(before[path] + extra, rules)} | {
                    text + extra for text in done}
                if now not in kept and not forced:
                    raise Failure("the text appended to %s meanwhile is lost: %r" % (path, now))
                self.history[path] |= {before[path] + extra, now}
                # Met twice in the run (walked and given) and converted both
                # times: the append came between, to the first new text, which
                # the second conversion backed up with it.
                reported = [line for line in out.decode(errors="replace").splitlines() if line.startswith(path + "(")]
                if len(reported) > 1:
                    self.history[path] |= {text + extra for text in done}
            elif kind == "replace":
                if now not in (extra, self.converted(extra, rules)) and not forced:
                    raise Failure("%s, replaced meanwhile, holds %r" % (path, now))
                self.history[path].add(extra)
                owners.setdefault(path, {self.owners[path]}).add(
                    os.lstat(self.p(path)).st_uid if forced else os.getuid())
                if path == self.scripts[0] and os.path.exists(self.p("outside/second.php")):
                    os.remove(self.p("outside/second.php"))  # no longer a second name
            elif kind == "chmod":
                # A restore puts the original file back, with its own mode: a
                # chmod of the converted script made before the restore looked
                # at it went with that script. (One made after the look
                # leaves the script as it is.)
                restored = mode == "restore" and now != before[path] and now in set(backups.get(path, {}).values())
                if stat.S_IMODE(os.stat(self.p(path)).st_mode) != 0o600 and not forced and not restored:
                    raise Failure("the chmod of %s meanwhile is undone" % path)
        # Every script: a text it had, or a conversion of one, and its owner.
        for path in self.scripts:
            owner = os.lstat(self.p(path)).st_uid
            if owner not in owners.get(path, {self.owners[path]}):
                raise Failure("%s now belongs to %d" % (path, owner))
            self.owners[path] = owner
        for path in self.scripts:
            now = self.read(path)
            made = {self.converted(text, rules) for text in self.history[path]} if mode == "convert" else set()
            if now not in self.history[path] | made | set(backups.get(path, {}).values()):
                raise Failure("%s holds what it never held: %r" % (path, now))
            self.history[path].add(now)
        # Nothing else touched; every backup a text its script had; a second
        # name sees what the first does.
        self.check_fixed()
        if os.path.exists(self.p("outside/second.php")) and not os.path.samefile(self.p("outside/second.php"),
                                                                                 self.p(self.scripts[0])):
            raise Failure("outside/second.php is no longer a name of %s" % self.scripts[0])
        for path, held in self.backups().items():
            for where, data in held.items():
                if data not in self.history[path] and self.users.get(where) != data:
                    raise Failure("%s is no whole backup of %s: %r" % (where, path, data))
        if mode in ("check", "diff") and any(self.read(p) != before[p] for p in self.scripts):
            raise Failure("a %s changed a script" % mode)
        if mode == "restore" and quiet and status == 0:
            folder = {"folder": "bk/", "other": "shm/bk/"}.get(place)
            for path, held in backups.items():
                # The backups of the place restored from, the site's own files aside.
                mine = [data for where, data in held.items() if where not in self.users and
                        (where.startswith(folder) if folder else where.endswith(".bak"))]
                if mine and self.read(path) not in mine:
                    raise Failure("restore did not give %s back" % path)
        if quiet and not self.small:
            self.compare_twin(twin, ["--jobs=1"] + arguments, (status, out, err))
        if stop:
            again = self.run(arguments, self.root)
            self.log.append("  run again: status %d\n%s%s" % (again[0], again[1].decode(errors="replace"),
                                                             again[2].decode(errors="replace")))
            for path in self.scripts:
                self.history[path].add(self.read(path))
            if again[0] not in (0, 1, 2):
                raise Failure("the run after a stop ended with %d" % again[0])
            if any(name.endswith(".larkspan-undo") and name not in self.users for name in snapshot(self.root)):
                raise Failure("a journal is left after the run that follows a stop")

    def backups(self):
        """What stands at each script's backup places."""
        held = {}
        for path in self.scripts:
            below = path[len("site/"):]
            places = [path + ".bak"] + [folder + name for folder in ("bk/", "shm/bk/")
                                        for name in (below, path, os.path.basename(path))]
            for where in places:
                if os.path.isfile(self.p(where)) and not os.path.islink(self.p(where)):
                    held.setdefault(path, {})[where] = self.read(where)
        return held

    def check_fixed(self):
        now = snapshot(self.root)
        for path, data in self.fixed.items():
            if path.startswith(("bk/", "shm/")) or path in self.users:
                continue
            if now.get(path) != data:
                raise Failure("%s was changed or removed" % path)
        for path, data in self.users.items():
            if now.get(path) != data:
                raise Failure("the site's own %s was changed or removed" % path)

    def compare_twin(self, twin, arguments, result):
        def plain(run):
            status, out, err = run
            for path, name in ((self.shm + "-b", b"SHM"), (self.shm, b"SHM"), (twin, b"ROOT"), (self.root, b"ROOT")):
                out, err = out.replace(path.encode(), name), err.replace(path.encode(), name)
            return status, out, err
        other = plain(self.run(arguments, twin))
        result = plain(result)
        if other != result:
            raise Failure("--jobs=1 and 8 differ:\n%r\n%r" % (other, result))
        mine, theirs = snapshot(self.root), snapshot(twin)
        del mine["shm"], theirs["shm"]
        mine.update({"shm/" + k: v for k, v in snapshot(self.shm).items()})
        theirs.update({"shm/" + k: v for k, v in snapshot(self.shm + "-b").items()})
        if mine != theirs:
            raise Failure("--jobs=1 and 8 leave different trees: %s" % sorted(
                set(mine.items()) ^ set(theirs.items()), key=str)[:6])
        for path in self.scripts:
            if stat.S_IMODE(os.stat(self.p(path)).st_mode) != stat.S_IMODE(os.stat(os.path.join(twin, path)).st_mode):
                raise Failure("--jobs=1 and 8 leave %s with other permissions" % path)

    def go(self):
        # Another account reaches the tree.
        os.chmod(self.base, 0o755)
        self.shm = tempfile.mkdtemp(prefix="larkspan-model-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        # Now and then the site is on a file system with little room left.
        self.small = os.geteuid() == 0 and self.random.random() < 0.15
        if self.small:
            os.makedirs(self.root)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % self.random.choice([40, 48, 56]), "tmpfs",
                            self.root], check=True)
        try:
            self.make()
            os.symlink(self.shm, self.p("shm"))
            self.fixed = {k: v for k, v in snapshot(self.root).items() if k in self.fixed}
            for number in range(self.random.randint(3, 7)):
                self.step(number)
        finally:
            if self.small:
                subprocess.run(["umount", "-l", self.root])
            shutil.rmtree(self.shm, ignore_errors=True)
            shutil.rmtree(self.shm + "-b", ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--sequences", type=int, default=int(os.environ.get("LARKSPAN_MODEL_SEQUENCES", "150")))
    parser.add_argument("--seed", type=int, default=20261215)
    options = parser.parse_args()
    tool = os.path.abspath(options.tool)
    for n in range(options.sequences):
        seed = options.seed + n
        base = tempfile.mkdtemp(prefix="larkspan-model-")
        sequence = Sequence(tool, seed, base)
        try:
            sequence.go()
        except Failure as failure:
            print("FAILED at seed %d: %s" % (seed, failure))
            print("\n".join(sequence.log))
            subprocess.run(["ls", "-laR", base])
            for path, data in sorted(snapshot(sequence.root).items()):
                print("  %s: %r" % (path, data))
            return 1
        finally:
            shutil.rmtree(base, ignore_errors=True)
    print("%d passed, 0 failed (random sequences from seed %d)" % (options.sequences, options.seed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
