#!/usr/bin/env python3
"""Nothing lost in any mode: backups, restores and reads ahead under every
placement, stop and concurrent change. One row a case that once lost data.

Usage: cases.py LARKSPAN [-k NAME]. Some rows need root (a small tmpfs) or
strace; they say why when they are skipped.
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree import BOM, TRACED, Tree, calls_of, convert, killed_at, run, snapshot, small_tmpfs, is_root  # noqa: E402

# A stop at the k-th call of a kind needs a program that makes only its own
# calls: a sanitizer's runtime makes some too.
COUNTED_CALLS = bool(shutil.which("strace")) and not os.environ.get("LARKSPAN_SANITIZED")

TOOL = None


def tool(*arguments, cwd=None, **kw):
    return run(TOOL, list(arguments), cwd=cwd, **kw)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="larkspan-safety-")
        self.t = Tree(self.dir)

    def tearDown(self):
        subprocess.run(["umount", "-l", os.path.join(self.dir, "small")], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def assertNoTemporaries(self):
        for root, dirs, files in os.walk(self.dir):
            for name in files:
                self.assertNotIn(".larkspan", name, os.path.join(root, name))


class BackupPlaces(Scratch):
    """1. A backup folder that resolves onto a script: refused, nothing changed."""

    def test_every_way_a_backup_lands_on_a_script(self):
        original = '<? echo "original"; ?>\n'
        rows = [
            # name, files, link, cwd, conversion, restore and its status
            ("folder is the script's own", {"s/x.php": original}, None, "s",
             ["--backup-dir=.", "x.php"], ["--restore", "--backup-dir=.", "x.php"], 1),
            ("folder is where the path starts", {"s/site/x.php": original}, None, "s",
             ["--backup-dir=.", "--", "site/x.php"], ["--restore", "--backup-dir=.", "--", "site/x.php"], 1),
            ("a link in the folder leads into the tree", {"t/sub/x.php": original, "bk/keep": ""},
             ("bk/sub", "../t/sub"), ".", ["--backup-dir=bk", "t"], ["--restore", "--backup-dir=bk", "t"], 1),
            # Nothing stands at the backup's place: nothing to restore.
            ("a link in the folder leads elsewhere in the tree",
             {"t/sub/x.php": original, "t/other/y.txt": "", "bk/keep": ""},
             ("bk/sub", "../t/other"), ".", ["--backup-dir=bk", "t"], ["--restore", "--backup-dir=bk", "t"], 0),
            ("one script's backup lands on another", {"s/x.php": original, "s/t/x.php": "<? other(); ?>\n"},
             None, "s", ["--backup-dir=t", "--", "x.php", "t/x.php"],
             ["--restore", "--force", "--backup-dir=t", "--", "x.php", "t/x.php"], 1),
        ]
        for name, files, link, cwd, conversion, restore, restored in rows:
            with self.subTest(name):
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)
                for path, text in files.items():
                    self.t.write(path, text)
                if link:
                    os.symlink(link[1], self.t.path(link[0]))
                before = snapshot(self.dir)
                result = tool(*conversion, cwd=self.t.path(cwd))
                self.assertEqual(result.returncode, 1, result)
                self.assertIn("Cannot create file", result.stderr)
                self.assertEqual(snapshot(self.dir), before)
                result = tool(*restore, cwd=self.t.path(cwd))
                self.assertEqual(result.returncode, restored, result)
                self.assertEqual(snapshot(self.dir), before)


class ExistingBackups(Scratch):
    """2. A NAME.bak the tool did not make, and the backup of the original."""

    def test_a_file_of_the_site_at_a_backups_name_is_kept(self):
        self.t.write("site/lang/.parameters.php", "<? $p = 1; ?>\n")
        self.t.write("site/lang/.parameters.php.bak", "<? $p = 0; // an older version ?>\n")
        self.t.write("site/index.php", "<? echo 1; ?>\n")
        before = snapshot(self.dir)
        result = tool("--jobs=1", "site", cwd=self.dir)
        self.assertEqual(result.returncode, 1)
        self.assertIn('"site/lang/.parameters.php"', result.stderr)
        self.assertIn('.parameters.php.bak"', result.stderr)
        after = snapshot(self.dir)
        for path in ("site/lang/.parameters.php", "site/lang/.parameters.php.bak"):
            self.assertEqual(after[path], before[path])

    def test_a_default_run_then_exact_keeps_the_original_and_restores_it(self):
        original = "<? a(); ?><?echo 1; ?>\n"
        self.t.write("site/a.php", original)
        self.assertEqual(tool("site", cwd=self.dir).returncode, 0)
        self.assertEqual(tool("--exact", "site", cwd=self.dir).returncode, 0)
        self.assertEqual(self.t.read("site/a.php.bak"), original.encode())
        self.assertEqual(self.t.read("site/a.php"), (BOM + "<?php a(); ?><?php echo 1; ?>\n").encode())
        # Whichever options the restore is given.
        self.assertEqual(tool("--restore", "site", cwd=self.dir).returncode, 0)
        self.assertEqual(snapshot(self.dir), {"site/a.php": original.encode()})

    def test_two_sites_into_one_backup_folder(self):
        self.t.write("www/site1/a.php", "<? one(); ?>\n")
        self.t.write("www/site2/a.php", "<? two(); ?>\n")
        self.assertEqual(tool("--backup-dir=bk", "www/site1", cwd=self.dir).returncode, 0)
        second = tool("--backup-dir=bk", "www/site2", cwd=self.dir)
        self.assertEqual(second.returncode, 1)
        self.assertIn("It holds other text than a backup of", second.stderr)
        self.assertEqual(self.t.read("www/site2/a.php"), b"<? two(); ?>\n")
        self.assertEqual(tool("--restore", "--backup-dir=bk", "www/site1", cwd=self.dir).returncode, 0)
        self.assertEqual(self.t.read("www/site1/a.php"), b"<? one(); ?>\n")
        self.assertFalse(os.path.exists(self.t.path("bk")) and os.listdir(self.t.path("bk")))


class HardLinks(Scratch):
    """3. A script with a second name is written in place: a kill leaves its
    old and new text in a journal that the next run or a restore puts back,
    and only over a script torn between the two."""

    OLD = ("<? echo 1; ?>" + "x" * 80 + "\n") * 40000  # 3.7 MB: the new text is written in pieces

    def make(self, folder, backups):
        t = Tree(folder)
        t.write("site/a.php", self.OLD)
        os.link(t.path("site/a.php"), t.path("other-name.php"))
        return t

    @unittest.skipUnless(COUNTED_CALLS, "needs strace and a build without sanitizers")
    def torn(self, backups):
        """What a kill in the middle of the write leaves: new text in front,
        old text behind, both whole in the journal."""
        options = [] if backups else ["--no-backup"]
        # Where the writes of the script itself fall, in a run of the same
        # tree elsewhere.
        dry = self.make(os.path.join(self.dir, "dry"), backups)
        writes = calls_of(TOOL, options + ["site"], dry.root, "write")
        into = [k + 1 for k, fd in enumerate(writes) if fd.endswith("/site/a.php>")]
        self.assertGreater(len(into), 2, writes)
        shutil.rmtree(dry.root)
        self.make(self.dir, backups)
        killed_at(TOOL, options + ["site"], self.dir, "write", into[len(into) // 2])
        old, new = self.OLD.encode(), convert(self.OLD.encode())
        self.assertNotIn(self.t.read("site/a.php"), (old, new))
        self.assertTrue(os.path.exists(self.t.path("site/a.php.larkspan-undo")))
        return old, new

    def test_a_conversion_puts_back_what_a_kill_left_then_converts(self):
        old, new = self.torn(backups=False)
        result = tool("--no-backup", "site", cwd=self.dir)
        self.assertEqual(result.returncode, 0, result)
        self.assertIn("put back the text a stopped run was replacing", result.stderr)
        self.assertEqual(self.t.read("site/a.php"), new)
        self.assertEqual(self.t.read("other-name.php"), new)
        self.assertNoTemporaries()

    def test_a_restore_puts_it_back_without_force(self):
        old, new = self.torn(backups=True)
        result = tool("--restore", "site", cwd=self.dir)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(self.t.read("site/a.php"), old)
        self.assertEqual(self.t.read("other-name.php"), old)
        self.assertFalse(os.path.exists(self.t.path("site/a.php.bak")))
        self.assertNoTemporaries()

    def test_check_and_diff_name_the_journal(self):
        self.torn(backups=False)
        for mode in ("--check", "--diff"):
            result = tool(mode, "site", cwd=self.dir)
            self.assertEqual(result.returncode, 1, mode)
            self.assertIn("a.php.larkspan-undo", result.stdout + result.stderr)

    def test_a_kill_during_the_write_is_put_back_by_the_next_run(self):
        line = "<? echo 1; ?>" + "x" * 80 + "\n"
        old = (line * 450000).encode()  # 40 MiB
        new = BOM.encode() + convert(line.encode())[3:] * 450000
        self.t.write("site/a.php", old)
        os.link(self.t.path("site/a.php"), self.t.path("other-name.php"))
        journal = self.t.path("site/a.php.larkspan-undo")
        stopped_midway = 0
        delays = random.Random(20261215)
        attempt = 0
        # Until a few kills land while the file is written, on a loaded
        # machine too.
        while attempt < 40 and (attempt < 6 or stopped_midway < 2):
            attempt += 1
            for options in (["--no-backup"], []):
                # Killed once the journal is there: while the file is written.
                process = subprocess.Popen([TOOL] + options + ["site"], cwd=self.dir, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
                while process.poll() is None and not os.path.exists(journal):
                    time.sleep(0.0002)
                time.sleep(delays.random() * 0.08)
                process.send_signal(signal.SIGKILL)
                process.wait()
                now = self.t.read("site/a.php")
                if now not in (old, new):
                    # Torn: only while its journal is there.
                    self.assertTrue(os.path.exists(journal), options)
                    stopped_midway += 1
                if os.path.exists(self.t.path("site/a.php.bak")):
                    self.assertEqual(self.t.read("site/a.php.bak"), old)
                # The next run ends what the stopped one began; a restore
                # then gives back the old text.
                again = tool(*options, "site", cwd=self.dir)
                self.assertEqual(again.returncode, 0, again)
                self.assertEqual(self.t.read("site/a.php"), new)
                self.assertEqual(self.t.read("other-name.php"), new)
                if options:
                    with open(self.t.path("site/a.php"), "wb") as f:
                        f.write(old)
                else:
                    self.assertEqual(tool("--restore", "site", cwd=self.dir).returncode, 0)
                self.assertEqual(self.t.read("other-name.php"), old)
                self.assertFalse(os.path.exists(journal))
        print("\n%d of %d runs killed while writing in place" % (stopped_midway, 2 * attempt), file=sys.stderr)
        self.assertGreater(stopped_midway, 0, "no run was killed while writing in place")

    @unittest.skipUnless(is_root(), "needs root to mount a small tmpfs")
    def test_a_full_disk_stops_before_the_script_is_touched(self):
        for options in (["--no-backup"], []):
            with self.subTest(options=options):
                small = small_tmpfs(self.dir, "416k")
                # 200 KiB that grows by a quarter: the new text does not fit
                # beside the old one and its journal.
                old = "<? x(); ?>\n" * 18600
                with open(os.path.join(small, "a.php"), "w") as f:
                    f.write(old)
                os.link(os.path.join(small, "a.php"), os.path.join(small, "b.php"))
                result = tool(*options, "a.php", cwd=small)
                self.assertEqual(result.returncode, 1, result)
                self.assertIn("No space left on device", result.stderr)
                with open(os.path.join(small, "a.php")) as f:
                    self.assertEqual(f.read(), old)
                self.assertFalse(any(".larkspan" in name for name in os.listdir(small)))
                if not options:
                    # The backup made first holds the old text: a restore
                    # just takes it away.
                    restore = tool("--restore", "a.php", cwd=small)
                    self.assertEqual(restore.returncode, 0, restore)
                    with open(os.path.join(small, "a.php")) as f:
                        self.assertEqual(f.read(), old)
                subprocess.run(["umount", small], check=True)


class CopiedBackups(Scratch):
    """4. A backup copied to another file system appears at its name whole."""

    @unittest.skipUnless(is_root(), "needs root to mount a small tmpfs")
    def test_a_copy_that_does_not_fit_leaves_no_backup(self):
        small = small_tmpfs(self.dir, "64k")
        self.t.write("site/a.php", "<? x(); ?>" + "y" * 200000)
        before = snapshot(self.t.path("site"))
        result = tool("--backup-dir=" + small, "site", cwd=self.dir)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(snapshot(self.t.path("site")), before)
        self.assertEqual(snapshot(small), {})
        restore = tool("--restore", "--backup-dir=" + small, "site", cwd=self.dir)
        self.assertEqual((restore.returncode, restore.stdout.splitlines()[-1]), (0, "No files have been restored."))


def blocked_run(arguments, cwd, change):
    """Runs the tool with its output held in a full pipe, does change while
    the scripts it read ahead wait, then lets it go on."""
    process = subprocess.Popen([TOOL] + arguments, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(1.0)
    change()
    out, err = process.communicate()
    return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


class ReadsAhead(Scratch):
    """5, 6. What another process does while a script waits in the read-ahead."""

    def make(self):
        # Long names fill the output pipe a few hundred lines in, while the
        # last script is already read ahead.
        folder = "many/" + "f" * 200
        for i in range(300):
            self.t.write("%s/%03d.php" % (folder, i), "<? echo %d; ?>\n" % i)
        self.t.write("last.php", "<? echo 'last'; ?>\n")
        return ["--jobs=8", "--", "many", "last.php"]

    def test_a_restore_never_overwrites_an_edit_made_meanwhile(self):
        paths = self.make()
        self.assertEqual(tool(*paths, cwd=self.dir).returncode, 0)

        def edit():
            with open(self.t.path("last.php"), "ab") as f:
                f.write(b"<p>edited</p>\n")

        status, out, err = blocked_run(["--restore"] + paths, self.dir, edit)
        self.assertEqual(status, 1, err)
        self.assertIn("last.php: not restored: changed since it was converted", out)
        self.assertTrue(self.t.read("last.php").endswith(b"<p>edited</p>\n"))

    def test_a_conversion_keeps_a_chmod_and_a_same_size_edit_made_meanwhile(self):
        paths = self.make()
        os.chmod(self.t.path("last.php"), 0o644)
        status, out, err = blocked_run(paths, self.dir, lambda: os.chmod(self.t.path("last.php"), 0o600))
        self.assertEqual(status, 0, err)
        self.assertEqual(os.stat(self.t.path("last.php")).st_mode & 0o777, 0o600)

        self.t.write("last.php", "<? echo 'last'; ?>\n")
        stamp = os.stat(self.t.path("last.php"))
        self.assertEqual(tool("--restore", "--force", *paths, cwd=self.dir).returncode, 0)

        def same_size_edit():
            # As rsync --inplace -t does: new bytes, the old time.
            with open(self.t.path("last.php"), "r+b") as f:
                f.write(b"<? echo 'LAST'; ?>\n")
            os.utime(self.t.path("last.php"), ns=(stamp.st_atime_ns, stamp.st_mtime_ns))

        status, out, err = blocked_run(paths, self.dir, same_size_edit)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.t.read("last.php"), (BOM + "<?php echo 'LAST'; ?>\n").encode())


class BackupFolderWalk(Scratch):
    """7. The backup folder is never walked, reached through a link or made
    during the run."""

    def test_never_walked(self):
        for jobs in ("--jobs=1", "--jobs=8"):
            for made_before in (True, False):
                with self.subTest(jobs=jobs, made_before=made_before):
                    shutil.rmtree(self.dir)
                    os.makedirs(self.dir)
                    self.t.write("t/a.php", "<? echo 1; ?>\n")
                    if made_before:
                        self.t.write("bk/old.php", "<? kept(); ?>\n")
                    os.symlink("../bk", self.t.path("t/zz"))
                    result = tool(jobs, "--backup-dir=bk", "t", cwd=self.dir)
                    self.assertEqual(result.returncode, 0, result)
                    self.assertEqual(self.t.read("bk/a.php"), b"<? echo 1; ?>\n")
                    if made_before:
                        self.assertEqual(self.t.read("bk/old.php"), b"<? kept(); ?>\n")
                    self.assertFalse(os.path.exists(self.t.path("bk/a.php.bak")))


class Restores(Scratch):
    """8. A restore gives back the modification time, however it was backed up."""

    def test_keeps_the_time(self):
        shm = tempfile.mkdtemp(dir="/dev/shm") if os.path.isdir("/dev/shm") else None
        rows = [("beside", [], False), ("hard links", [], True)]
        if shm:
            rows.append(("another file system", ["--backup-dir=" + shm], False))
        try:
            for name, options, linked in rows:
                with self.subTest(name):
                    self.t.write("site/a.php", "<? echo 1; ?>\n")
                    if linked:
                        os.link(self.t.path("site/a.php"), self.t.path("second.php"))
                    os.utime(self.t.path("site/a.php"), ns=(10**18, 10**18 + 123456789))
                    self.assertEqual(tool(*options, "site", cwd=self.dir).returncode, 0)
                    self.assertEqual(tool("--restore", *options, "site", cwd=self.dir).returncode, 0)
                    self.assertEqual(os.stat(self.t.path("site/a.php")).st_mtime_ns, 10**18 + 123456789)
                    self.assertEqual(self.t.read("site/a.php"), b"<? echo 1; ?>\n")
                    shutil.rmtree(self.t.path("site"))
                    if linked:
                        os.remove(self.t.path("second.php"))
        finally:
            if shm:
                shutil.rmtree(shm)

    def test_removes_the_folders_it_empties(self):
        self.t.write("site/a/b/c.php", "<? ?>")
        self.t.write("site/d.php", "<? ?>")
        self.assertEqual(tool("--backup-dir=bk", "site", cwd=self.dir).returncode, 0)
        self.assertEqual(tool("--restore", "--backup-dir=bk", "site", cwd=self.dir).returncode, 0)
        self.assertEqual(os.listdir(self.t.path("bk")), [])


class OpenFiles(Scratch):
    """9. Open files stay within the limit, whatever --jobs."""

    def test_many_scripts_with_few_descriptors(self):
        for i in range(400):
            self.t.write("site/%d.php" % i, "<? echo %d; ?>" % i)
        result = tool("--jobs=16", "site", cwd=self.dir,
                      preexec=lambda: __import__("resource").setrlimit(__import__("resource").RLIMIT_NOFILE,
                                                                       (128, 128)))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(result.stdout.splitlines()), 402)


class Exclusions(Scratch):
    """10. Exclusions match below the path given, and name standard input too."""

    def test_below_the_path(self):
        self.t.write("site/a.php", "<? ?>")
        os.makedirs(self.t.path("work"))
        result = tool("--check", "--exclude=.*", "../site", cwd=self.t.path("work"))
        self.assertEqual(result.returncode, 2, result)
        self.assertIn("../site/a.php:1:1", result.stdout)

    def test_standard_input_by_its_name(self):
        for options, expected_status in ((["-"], 0), (["--check", "-"], 0), (["--diff", "-"], 0)):
            result = tool("--exclude=vendor/", "--stdin-name=vendor/lib/a.php", *options, input=b"<? x(); ?>")
            self.assertEqual(result.returncode, expected_status, (options, result))
            self.assertEqual(result.stdout, "<? x(); ?>" if options == ["-"] else "", options)


class ReachedTwice(Scratch):
    """11. --diff and --check show a file reached twice once, as a rewrite
    treats it."""

    def test_once(self):
        self.t.write("site/a.php", "<? echo 1; ?>\n")
        os.link(self.t.path("site/a.php"), self.t.path("site/b.php"))
        os.symlink("a.php", self.t.path("site/c.php"))
        paths = ["--", "site", "site/a.php"]
        check = tool("--check", *paths, cwd=self.dir)
        self.assertEqual(check.returncode, 2)
        self.assertEqual(len(check.stdout.splitlines()), 1, check.stdout)
        self.assertIn("1 tag to rewrite in 1 file", check.stderr)
        diff = tool("--diff", *paths, cwd=self.dir)
        self.assertEqual(diff.stdout.count("+++ "), 1, diff.stdout)
        subprocess.run(["git", "init", "-q"], cwd=self.dir, check=True)
        applied = subprocess.run(["git", "apply", "-"], cwd=self.dir, input=diff.stdout.encode(),
                                 capture_output=True)
        self.assertEqual(applied.returncode, 0, applied.stderr)
        self.assertEqual(self.t.read("site/a.php"), convert(b"<? echo 1; ?>\n"))


class Durable(Scratch):
    """12. Without a backup the new text is on disk before it replaces the old."""

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_every_rename_follows_a_flush_of_what_was_written(self):
        for i in range(300):
            self.t.write("site/%d.php" % i, "<? echo %d; ?>" % i)
        trace = self.t.path("trace")
        subprocess.run(["strace", "-f", "-y", "-o", trace, "-e",
                        "trace=write,fsync,fdatasync,syncfs,rename,renameat,renameat2", TOOL, "--no-backup",
                        "--jobs=4", "site"], cwd=self.dir, check=True, capture_output=True,
                       # LeakSanitizer cannot work under a tracer.
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        written = {}  # temporary: the line of its last write
        flushes = []  # (line, the file flushed, or None for its whole file system)
        renames = 0
        with open(trace) as f:
            lines = f.readlines()
        for number, line in enumerate(lines):
            fd_path = line.split("<", 1)[1].split(">", 1)[0] if "<" in line else ""
            if " write(" in line and ".larkspan-" in fd_path:
                written[fd_path] = number
            elif "fdatasync(" in line or " fsync(" in line:
                flushes.append((number, fd_path))
            elif "syncfs(" in line:
                flushes.append((number, None))
            elif "rename" in line and ".larkspan-" in line and "= 0" in line:
                source = os.path.join(self.dir, line.split('"')[1])
                last = written.get(source, -1)
                self.assertTrue(any(at > last and what in (None, source) for at, what in flushes), line)
                renames += 1
        self.assertEqual(renames, 300)
        # Many files, few flushes.
        self.assertLess(len(flushes), 10, flushes)

    @unittest.skipUnless(COUNTED_CALLS, "needs strace and a build without sanitizers")
    def test_a_failed_flush_of_either_batch_in_hand_leaves_both_and_stops_as_one_thread_does(self):
        # Three batches: 256 new texts, 256 more, and the rest. A batch is
        # flushed while the next fills, and takes its names as that one is
        # sealed.
        scripts = ["site/%03d.php" % i for i in range(600)]
        for i, path in enumerate(scripts):
            self.t.write(path, "<? echo %d; ?>" % i)
        before = snapshot(self.dir)
        for failed, converted in ((1, 0), (2, 256), (3, 512)):
            runs = []
            for jobs in (1, 4):
                result = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=syncfs", "-e",
                                         "inject=syncfs:error=EIO:when=%d" % failed, TOOL, "--no-backup",
                                         "--jobs=%d" % jobs, "site"], cwd=self.dir, capture_output=True, env=TRACED)
                runs.append((result.returncode, result.stdout, result.stderr))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(b"Stream write error", result.stderr)
                reported = {line.split(b"(")[0].decode() for line in result.stdout.splitlines()
                            if line.startswith(b"site/")}
                left = {line.split(b":")[0].decode() for line in result.stderr.splitlines()
                        if b"not converted: the run stopped before its new text replaced it" in line}
                self.assertEqual(len(reported), converted, (failed, jobs))
                # The two batches in hand when the flush fails: the one
                # flushed and the one filling behind it.
                self.assertEqual(len(left), min(512, 600 - converted), (failed, jobs))
                now = snapshot(self.dir)
                for path in scripts:
                    self.assertEqual(now[path], convert(before[path]) if path in reported else before[path],
                                     (failed, jobs, path))
                self.assertNoTemporaries()
                for path in scripts:
                    self.t.write(path, before[path])
            self.assertEqual(runs[0], runs[1], failed)


NOBODY = 65534


def as_nobody(*arguments, cwd):
    """A command run by another account."""
    return subprocess.run(list(arguments), cwd=cwd, user=NOBODY, group=NOBODY, extra_groups=[], capture_output=True,
                          check=True)


class Trust(Scratch):
    """13-19. Nothing the run did not make is taken as its own, and no edit
    made during a run is lost: files another account puts at the names a run
    reads as its own (journals, backups), a journal older than an edit,
    edits and chmods while new texts wait for their flush, lines printed
    only for what is done, backups of two sites in one folder. (A folder
    swapped for a link while root rewrites: RootLinks in links_test.cpp.)"""

    def setUp(self):
        super().setUp()
        # Another account may reach the scratch tree.
        os.chmod(self.dir, 0o755)

    @unittest.skipUnless(is_root(), "needs root and another account")
    def test_13_a_journal_another_account_put_there_is_never_put_back(self):
        secret = '<? $db_pass="s3cret"; ?>\n'
        planted = '<?php system($_GET["c"]); ?>\n'
        for script in (secret, secret.replace("<?", "<?php", 1)):  # with a tag to rewrite, and without
            with self.subTest(script=script):
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)
                self.t.write("rel/config.php", script)
                os.makedirs(self.t.path("web"))
                os.chown(self.t.path("web"), NOBODY, NOBODY)
                # A deploy by cp -al or rsync --link-dest: a second name in the web root.
                os.link(self.t.path("rel/config.php"), self.t.path("web/config.php"))
                as_nobody("sh", "-c", "printf '%s' '" + planted + "' > web/config.php.larkspan-undo", cwd=self.dir)
                for arguments in (["--exact", "--backup-dir=" + self.t.path("bk"), "web"], ["web"],
                                  ["--restore", "--backup-dir=" + self.t.path("bk"), "web"], ["--restore", "web"]):
                    result = tool(*arguments, cwd=self.dir)
                    self.assertEqual(self.t.read("rel/config.php"), script.encode(), (arguments, result))
                    self.assertEqual(self.t.read("web/config.php.larkspan-undo"), planted.encode())
                    self.assertIn("config.php.larkspan-undo\" is left as it is: it belongs to user 65534",
                                  result.stderr, arguments)
                    if script == secret and "--restore" not in arguments:
                        # It would have to be written in place under that name.
                        self.assertEqual(result.returncode, 1, result)
                        self.assertIn("web/config.php: not converted: Cannot create file", result.stderr)

    @unittest.skipUnless(COUNTED_CALLS, "needs strace and a build without sanitizers")
    def test_14_a_journal_left_before_the_write_began_never_undoes_a_later_edit(self):
        old = "<? echo 1; ?>\n" * 100
        for edited in (True, False):
            with self.subTest(edited=edited):
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)
                self.t.write("site/a.php", old)
                os.link(self.t.path("site/a.php"), self.t.path("other-name.php"))
                # Killed as it takes the room for the new text: the journal
                # is there, the script untouched.
                killed_at(TOOL, ["site"], self.dir, "fallocate", 1)
                self.assertTrue(os.path.exists(self.t.path("site/a.php.larkspan-undo")))
                self.assertEqual(self.t.read("site/a.php"), old.encode())
                if edited:
                    with open(self.t.path("site/a.php"), "ab") as f:
                        f.write(b"<p>edited by hand</p>\n")
                    for arguments in (["site"], ["--restore", "site"], ["--exact", "--no-backup", "site"]):
                        result = tool(*arguments, cwd=self.dir)
                        self.assertIn("is left as it is: the file changed since", result.stderr, arguments)
                        self.assertEqual(self.t.read("other-name.php"), old.encode() + b"<p>edited by hand</p>\n")
                    self.assertTrue(os.path.exists(self.t.path("site/a.php.larkspan-undo")))
                else:
                    # Nothing was written: the journal only goes.
                    result = tool("site", cwd=self.dir)
                    self.assertEqual(result.returncode, 0, result)
                    self.assertEqual(self.t.read("other-name.php"), convert(old.encode()))
                    self.assertNoTemporaries()

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_15_edits_chmods_and_replacements_made_while_new_texts_wait_survive(self):
        for i in range(150):
            self.t.write("site/%d.php" % i, "<? echo %d; ?>\n" % i)
            os.chmod(self.t.path("site/%d.php" % i), 0o644)
        process = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=syncfs", "-e",
                                    "inject=syncfs:delay_enter=3000000", TOOL, "--exact", "--no-backup", "--jobs=8",
                                    "site"], cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        # Every new text written and waiting for the flush.
        deadline = time.time() + 60
        while sum(".larkspan-" in name for name in os.listdir(self.t.path("site"))) < 150:
            self.assertLess(time.time(), deadline)
            time.sleep(0.01)
        with open(self.t.path("site/5.php"), "ab") as f:
            f.write(b"<p>appended</p>\n")
        os.chmod(self.t.path("site/7.php"), 0o600)
        self.t.write("site/9.php.new", "<? echo 'replaced'; ?>\n")
        os.rename(self.t.path("site/9.php.new"), self.t.path("site/9.php"))
        out, err = process.communicate()
        self.assertEqual(process.returncode, 1, err)
        self.assertEqual(self.t.read("site/5.php"), b"<? echo 5; ?>\n<p>appended</p>\n")
        self.assertEqual(os.stat(self.t.path("site/7.php")).st_mode & 0o777, 0o600)
        self.assertEqual(self.t.read("site/7.php"), b"<? echo 7; ?>\n")
        self.assertEqual(self.t.read("site/9.php"), b"<? echo 'replaced'; ?>\n")
        for i in (5, 7, 9):
            self.assertIn(b"site/%d.php: not converted: another program changed it" % i, err)
            self.assertNotIn(b"site/%d.php(" % i, out)
        self.assertEqual(self.t.read("site/0.php"), BOM.encode() + b"<?php echo 0; ?>\n")
        # The summary counts only what is in place: 147 scripts of one tag.
        self.assertIn(b"Converted 147 of 150 scripts (147 tags)", err)
        self.assertNoTemporaries()

    @unittest.skipUnless(is_root(), "needs root to mount a small tmpfs and to run as another account")
    def test_16_a_line_is_printed_only_for_a_script_converted(self):
        rng = random.Random(16)
        texts = {}
        for options in (["--no-backup"], [], ["--backup-dir=bk"]):
            with self.subTest(options=options):
                small = small_tmpfs(self.dir, "8m")
                for i in range(30):
                    texts["site/s%d.php" % i] = ("<? echo %d; ?>" % i + "x" * rng.randint(30000, 240000)).encode()
                for path, data in texts.items():
                    os.makedirs(os.path.dirname(os.path.join(small, path)), exist_ok=True)
                    with open(os.path.join(small, path), "wb") as f:
                        f.write(data)
                for i in (3, 11, 19):
                    os.link(os.path.join(small, "site/s%d.php" % i), os.path.join(small, "second%d.php" % i))
                # Room for about half the new texts.
                with open(os.path.join(small, "filler"), "wb") as f:
                    f.write(b"\0" * (8 * 2**20 - sum(map(len, texts.values())) - 2 * 2**20))
                result = tool(*options, "--jobs=8", "site", cwd=small)
                printed = {line.rsplit("(", 1)[0] for line in result.stdout.splitlines() if line.endswith(")")}
                for path, data in texts.items():
                    with open(os.path.join(small, path), "rb") as f:
                        now = f.read()
                    if path in printed:
                        self.assertEqual(now, convert(data), path)
                    else:
                        self.assertEqual(now, data, (path, result.stderr))
                self.assertLess(len(printed), 30, "the disk did not fill")
                names = [n for _, _, files in os.walk(small) for n in files]
                self.assertFalse([n for n in names if ".larkspan" in n], names)
                subprocess.run(["umount", small], check=True)
        # A user who may not write the folder: no line, and no backup left.
        self.t.write("web/error.php", "<? echo 1; ?>")
        os.chmod(self.t.path("web/error.php"), 0o666)
        result = subprocess.run([TOOL, "web/error.php"], cwd=self.dir, user=NOBODY, group=NOBODY, extra_groups=[],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("error.php(1)", result.stdout)
        self.assertIn("web/error.php: not converted: Cannot create file", result.stderr)
        self.assertEqual(sorted(os.listdir(self.t.path("web"))), ["error.php"])

    def test_17_two_sites_in_one_backup_folder_never_restore_each_other(self):
        self.t.write("siteA/a.php", "<? echo 1; ?>\n")
        self.t.write("siteB/a.php", "<? echo 1; ?>\n")
        os.chmod(self.t.path("siteB/a.php"), 0o600)
        self.assertEqual(tool("--backup-dir=bk", "siteA", cwd=self.dir).returncode, 0)
        second = tool("--backup-dir=bk", "siteB", cwd=self.dir)
        self.assertEqual(second.returncode, 1, second)
        self.assertIn("siteB/a.php: not converted: Cannot create file", second.stderr)
        self.assertIn("siteA/a.php", second.stderr)
        self.assertEqual(self.t.read("siteB/a.php"), b"<? echo 1; ?>\n")
        restore = tool("--restore", "--backup-dir=bk", "siteB", cwd=self.dir)
        self.assertEqual(restore.returncode, 1, restore)
        self.assertIn("siteB/a.php: not restored:", restore.stdout)
        self.assertEqual(os.stat(self.t.path("siteB/a.php")).st_mode & 0o777, 0o600)
        restore = tool("--restore", "--backup-dir=bk", "siteA", cwd=self.dir)
        self.assertEqual(restore.returncode, 0, restore)
        self.assertEqual(self.t.read("siteA/a.php"), b"<? echo 1; ?>\n")
        self.assertFalse(os.listdir(self.t.path("bk")))

    @unittest.skipUnless(is_root(), "needs root and another account")
    def test_18_a_bak_another_account_made_is_never_taken_for_a_backup(self):
        self.t.write("web/index.php", "<? echo 1; ?>\n")
        os.chmod(self.t.path("web/index.php"), 0o644)
        os.chmod(self.t.path("web"), 0o777)
        as_nobody("sh", "-c", "printf '<? echo 1; ?>\\n' > web/index.php.bak; chmod 666 web/index.php.bak",
                  cwd=self.dir)
        for arguments in (["web"], ["--restore", "web"]):
            result = tool(*arguments, cwd=self.dir)
            self.assertEqual(result.returncode, 1, (arguments, result))
            self.assertIn("index.php.bak", result.stdout + result.stderr)
            st = os.stat(self.t.path("web/index.php"))
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o644))
            self.assertEqual(self.t.read("web/index.php"), b"<? echo 1; ?>\n")
            self.assertEqual(os.stat(self.t.path("web/index.php.bak")).st_uid, NOBODY)



class WithoutOpenat2(Scratch):
    """20. Where the system has no openat2 (kernels before 5.6) or forbids it
    (a container's filter), every run does what it does with it."""

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_the_same_runs_give_the_same_results(self):
        script = "<? echo 1; ?>\n<?= $a ?>\n"
        runs = [
            ("a script by its name alone", "site", [["x.php"], ["--restore", "x.php"]]),
            ("a script in a folder", ".", [["site/sub/y.php"], ["--restore", "site/sub/y.php"]]),
            ("the folder the run is in", "site", [["."], ["--restore", "."]]),
            ("a tree through a link, into a backup folder", ".",
             [["--backup-dir=bk", "linked"], ["--restore", "--backup-dir=bk", "linked"]]),
            ("a script through a linked folder", ".", [["linked/sub/y.php"], ["--check", "site"]]),
        ]
        for name, cwd, commands in runs:
            for failure in (None, "ENOSYS", "EPERM"):
                with self.subTest(name, openat2=failure):
                    shutil.rmtree(self.dir)
                    os.makedirs(self.dir)
                    self.t.write("site/x.php", script)
                    self.t.write("site/sub/y.php", script)
                    os.symlink("site", self.t.path("linked"))
                    seen = []
                    for arguments in commands:
                        prefix = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=openat2:error=" + failure,
                                  TOOL] if failure else [TOOL]
                        result = subprocess.run(prefix + arguments, cwd=self.t.path(cwd), capture_output=True,
                                                env=TRACED)
                        seen.append((result.returncode, result.stdout, result.stderr, snapshot(self.dir)))
                    if failure is None:
                        expected = seen
                        self.assertNotIn(b"not converted", seen[0][1] + seen[0][2], seen[0])
                    else:
                        self.assertEqual(seen, expected)


class Halves(Scratch):
    """21. A long script dense with tags is read, and its new text written,
    in two halves at once: a failure or a kill at any call of either half
    leaves it wholly old or new, its backup whole, in every backup place."""

    @unittest.skipUnless(COUNTED_CALLS, "needs strace")
    @unittest.skipUnless((os.cpu_count() or 1) >= 2, "halves need two processors")
    def test_a_failure_or_a_kill_in_either_half_leaves_the_script_whole(self):
        old = b"<?=$a?>\n" * 700000  # 5.6 MB, 1.4 million edits: packed
        new = subprocess.run([TOOL, "--exact", "-"], input=old, capture_output=True, check=True).stdout

        def fresh():
            for folder in ("site", "bk"):
                shutil.rmtree(self.t.path(folder), ignore_errors=True)
            self.t.write("site/a.php", old)

        for place, backup in (([], "site/a.php.bak"), (["--backup-dir=bk"], "bk/a.php"), (["--no-backup"], None)):
            arguments = ["--exact"] + place + ["site"]
            # strace counts each thread's calls on its own: a read's two
            # halves are each their thread's first read of the script, and
            # only the second part of the new text is written at an offset.
            fresh()
            written = [fd for fd in calls_of(TOOL, arguments, self.dir, "pwrite64") if ".larkspan" in fd]
            self.assertGreaterEqual(len(written), 2, place)
            stops = [("pread64", "error=EIO", 1), ("pread64", "signal=SIGKILL", 1)]
            for k in range(1, len(written) + 1):
                stops += [("pwrite64", "error=ENOSPC", k), ("pwrite64", "signal=SIGKILL", k)]
            for call, how, k in stops:
                with self.subTest(place=place, call=call, k=k, how=how):
                    fresh()
                    # The loader reads too: only the reads of the script count.
                    only = ["-P", "site/a.php"] if call == "pread64" else []
                    result = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null"] + only +
                                            ["-e", "trace=" + call, "-e", "inject=%s:%s:when=%d" % (call, how, k),
                                             TOOL] + arguments, cwd=self.dir, capture_output=True, env=TRACED)
                    self.assertNotEqual(result.returncode, 0, result)
                    self.assertEqual(self.t.read("site/a.php"), old)
                    if backup and os.path.exists(self.t.path(backup)):
                        self.assertEqual(self.t.read(backup), old)
                    if how.startswith("error"):
                        # As a failure of a read or write on one thread says.
                        said = (b"site/a.php: not converted: Stream read error" if call == "pread64" else
                                b"Exception EWriteError in module larkspan at 00000000.\nStream write error.")
                        self.assertIn(said, result.stdout + result.stderr, result)
                        self.assertNoTemporaries()
                    again = tool(*arguments, cwd=self.dir)
                    self.assertEqual(again.returncode, 0, again)
                    self.assertEqual(self.t.read("site/a.php"), new)
                    if backup:
                        back = tool("--restore", *arguments, cwd=self.dir)
                        self.assertEqual(back.returncode, 0, back)
                        self.assertEqual(self.t.read("site/a.php"), old)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
