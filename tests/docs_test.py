#!/usr/bin/env python3
"""Runs the command blocks of README.md and docs/*.md in scratch trees.

  docs_test.py TOOL SOURCE_DIR

Every fenced block of commands (sh, console, yaml, groovy, bat, bash) must
follow a line "<!-- test: NAME -->", naming a scenario below that sets up a
tree, runs the block and checks what it did, or "<!-- not run: REASON -->".
A scenario fails when a command ends otherwise than the text says it does:
an example that passes where it should fail fails here.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

TOOL, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ENV = dict(os.environ, PATH=os.path.dirname(TOOL) + os.pathsep + os.environ["PATH"], LC_ALL="C.UTF-8",
           GIT_AUTHOR_NAME="docs", GIT_AUTHOR_EMAIL="docs@example.org", GIT_COMMITTER_NAME="docs",
           GIT_COMMITTER_EMAIL="docs@example.org", GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
BOM = b"\xef\xbb\xbf"
COMMAND_BLOCKS = {"sh", "bash", "console", "yaml", "groovy", "bat", "powershell"}
failures = []


def fail(scenario, what):
    failures.append(f"{scenario}: {what}")


def sh(command, cwd):
    run = subprocess.run(["bash", "-c", command], cwd=cwd, env=ENV, capture_output=True)
    return run.returncode, run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def read(path):
    with open(path, "rb") as data:
        return data.read()


def snapshot(top):
    files = {}
    for folder, _, names in os.walk(top):
        if ".git" in folder.split(os.sep):
            continue
        for name in names:
            path = os.path.join(folder, name)
            files[os.path.relpath(path, top)] = read(path)
    return files


# A legacy site: short tags PHP reads and textual rules miss, a script in
# Windows-1251, one run from the shell, one already modern.
CP1251 = "<? echo 'Привет'; ?>\n".encode("cp1251")


def legacy_site(top, encodings=True):
    write(os.path.join(top, "index.php"), "<?if ($user):?>\n<p><?=$user?></p>\n<?endif?>\n")
    write(os.path.join(top, "lib/tool.php"), "#!/usr/bin/env php\n<? echo 1; ?>\n")
    write(os.path.join(top, "modern.php"), "<?php echo 1;\n")
    write(os.path.join(top, "views/page.phtml"), "<div>\n  <? if ($user): ?><?= $user ?><? endif ?>\n</div>\n")
    if encodings:
        write(os.path.join(top, "news/old.php"), CP1251)


def commands(block):
    return [line for line in block.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def run_lines(scenario, block, cwd, statuses, after=None):
    lines = commands(block)
    if len(lines) != len(statuses):
        fail(scenario, f"{len(lines)} commands, the test knows {len(statuses)}")
        return
    for number, (line, status) in enumerate(zip(lines, statuses)):
        got, out, err = sh(line, cwd)
        if got != status:
            fail(scenario, f"{line!r} ended with {got}, not {status}:\n{out}{err}")
        if after:
            after(number, line, err)


def migration(block, scratch):
    site = os.path.join(scratch, "site")
    legacy_site(site)
    before = snapshot(site)
    patched = os.path.join(scratch, "patched")

    def after(number, line, err):
        if number in (0, 3) and "(.phtml 1); --ext=php,php3,phtml takes it in too." not in err:
            fail("migration", f"{line!r} does not name the template and how to take it in:\n{err}")
        if number == 1:  # the diff, applied to a copy
            shutil.copytree(site, patched)
            status, out, err = sh("patch -p1 --fuzz=0 -s < ../shorttags.patch", patched)
            if status != 0:
                fail("migration", f"the patch does not apply: {out}{err}")
        if number == 2:
            converted = snapshot(site)
            if converted != snapshot(patched):
                fail("migration", "the patch makes other files than the conversion")
            for name, data in converted.items():
                if data.startswith(BOM) or name.endswith(".bak"):
                    fail("migration", f"{name}: a byte order mark or a backup in the tree")
            if converted["news/old.php"] != CP1251.replace(b"<? ", b"<?php "):
                fail("migration", "the Windows-1251 script is not as it should be")
            if b"<?php if" not in converted["index.php"]:
                fail("migration", "<?if is left")
        if number == 4 and snapshot(site) != before:
            fail("migration", "the restore did not give the site back")

    run_lines("migration", block, site, [2, 2, 0, 0, 0], after)


def migration_git(block, scratch):
    site = os.path.join(scratch, "site")
    legacy_site(site)
    sh("git init -q && git add -A && git commit -qm legacy", site)
    run_lines("migration-git", block, site, [0, 0, 0])
    status, out, _ = sh("git status --porcelain --untracked-files=all", site)
    if "??" in out or "index.php" not in out:
        fail("migration-git", f"the work tree after it:\n{out}")


def preview_undo(block, scratch):
    site = os.path.join(scratch, "site")
    legacy_site(site, encodings=False)
    before = snapshot(site)

    def after(number, line, err):
        if number == 0:
            copy = os.path.join(scratch, "copy")
            shutil.copytree(site, os.path.join(copy, "site"))
            status, out, err = sh("git apply ../shorttags.patch", copy)
            if status != 0:
                fail("preview-undo", f"git apply: {out}{err}")
            preview_undo.applied = snapshot(os.path.join(copy, "site"))
        if number == 1:
            if snapshot(site) != preview_undo.applied:
                fail("preview-undo", "the patch makes other files than the conversion")
            if not os.path.exists(os.path.join(scratch, "site-backups/index.php")):
                fail("preview-undo", "no backup in site-backups")
        if number == 2 and snapshot(site) != before:
            fail("preview-undo", "the restore did not give the site back")

    run_lines("preview-undo", block, scratch, [2, 0, 0], after)


def two_folders(scratch):
    write(os.path.join(scratch, "site/a.php"), "<? echo 1; ?>\n")
    write(os.path.join(scratch, "lib/b.php"), "<p><?= 2 ?></p>\n")
    write(os.path.join(scratch, "lib/c.php"), "<?php echo 'Привет';\n".encode("cp1251"))


def github_actions(block, scratch):
    command = re.search(r"run: (.*)", block).group(1)
    two_folders(scratch)
    status, out, err = sh(command, scratch)
    if status == 0 or "file=site/a.php" not in out or "file=lib/b.php" not in out:
        fail("github-actions", f"passes or misses a folder ({status}):\n{out}{err}")
    sh("larkspan --exact --keep-encoding --no-backup site lib", scratch)
    status, out, err = sh(command, scratch)
    if status != 0:
        fail("github-actions", f"fails on converted folders ({status}):\n{out}{err}")


def jenkins(block, scratch):
    command = re.search(r"^sh '(.*)'$", block, re.M).group(1)
    two_folders(scratch)
    status, out, err = sh(command, scratch)
    report = read(os.path.join(scratch, "larkspan.xml")).decode()
    if status != 0 or '<file name="site/a.php">' not in report:
        fail("jenkins", f"status {status}, report:\n{report}{err}")
    status, _, _ = sh(command.replace(" site ", " missing "), scratch)
    if status == 0:
        fail("jenkins", "a check that could not run passes")


def hook(block, scratch):
    repo = os.path.join(scratch, "repo")
    os.makedirs(repo)
    sh("git init -q", repo)
    write(os.path.join(repo, ".git/hooks/pre-commit"), block)
    os.chmod(os.path.join(repo, ".git/hooks/pre-commit"), 0o755)

    # A legacy script without a short tag, and nothing staged: both pass.
    write(os.path.join(repo, "news/old.php"), "<?php echo 'Привет';\n".encode("cp1251"))
    status, out, err = sh("git add -A && git commit -qm legacy", repo)
    if status != 0:
        fail("hook", f"refuses a Windows-1251 script without a short tag:\n{out}{err}")
    if sh("git commit -q --allow-empty -m empty", repo)[0] != 0:
        fail("hook", "refuses a commit without scripts")

    # A staged short tag is refused, whatever the working copy holds.
    write(os.path.join(repo, "sub dir/a b.php"), "<? echo 1; ?>\n")
    sh("git add -A", repo)
    write(os.path.join(repo, "sub dir/a b.php"), "<?php echo 1; ?>\n")
    status, out, err = sh("git commit -qm tag", repo)
    if status == 0 or "sub dir/a b.php:1:1" not in err:
        fail("hook", f"lets a staged short tag through ({status}):\n{out}{err}")

    # Its hint, followed: no backup in the work tree, no byte order mark.
    write(os.path.join(repo, "sub dir/a b.php"), "<? echo 1; ?>\n")
    hint = re.search(r"(larkspan [^\"]*) FILE\.\.\.", block).group(1)
    status, out, err = sh(f"{hint} 'sub dir/a b.php'", repo)
    _, untracked, _ = sh("git status --porcelain --untracked-files=all", repo)
    if status != 0 or ".bak" in untracked or read(os.path.join(repo, "sub dir/a b.php")).startswith(BOM):
        fail("hook", f"the hint {hint!r} leaves a backup or a mark:\n{untracked}{err}")
    status, out, err = sh("git add -A && git commit -qm converted", repo)
    if status != 0:
        fail("hook", f"refuses the converted script:\n{out}{err}")


def pre_commit_framework(block, scratch):
    hooks = read(os.path.join(SOURCE, ".pre-commit-hooks.yaml")).decode()
    if re.search(r"id: (\S+)", block).group(1) != re.search(r"id: (\S+)", hooks).group(1):
        fail("pre-commit-framework", "the id is not the one .pre-commit-hooks.yaml offers")
    for entry in [re.search(r"entry: (.*)", hooks).group(1), re.search(r"# entry: (.*)", block).group(1)]:
        two_folders(scratch)
        for files, want in [("lib/c.php", 0), ("site/a.php lib/c.php", 2)]:
            status, out, err = sh(f"{entry} {files}", scratch)
            if status != want:
                fail("pre-commit-framework", f"{entry} {files}: {status}, not {want}:\n{out}{err}")


def exact_page(block, scratch, document):
    page = re.search(r"```php\n(.*?)```", document, re.S).group(1)
    write(os.path.join(scratch, "site/page.php"), page)
    # The text shows the check after a default run.
    sh("larkspan site", scratch)
    steps = re.split(r"^\$ ", block, flags=re.M)[1:]
    script = ""
    for step in steps:
        command = step.splitlines()[0]
        script += f"{command}\nstatus=$?; echo '-- end --'; (exit $status)\n"
    status, out, err = sh(script, scratch)
    got = out.split("-- end --\n")
    for step, output in zip(steps, got):
        want = "\n".join(step.splitlines()[1:]) + ("\n" if len(step.splitlines()) > 1 else "")
        if output != want:
            fail("exact-page", f"$ {step.splitlines()[0]}: printed\n{output}not\n{want}")


def completion(block, scratch):
    # Where the package puts the completion, and the line that loads it.
    installed = "/usr/share/bash-completion/completions/larkspan"
    rules = read(os.path.join(SOURCE, "packaging/install.cmake")).decode()
    if not re.search(r"larkspan\.bash\s+DESTINATION \$\{CMAKE_INSTALL_DATADIR\}/bash-completion/completions"
                     r" RENAME larkspan", rules):
        fail("completion", "install.cmake no longer installs the completion where README says")
    env = dict(ENV, HOME=scratch)
    run = subprocess.run(["bash", "-c", block], cwd=scratch, env=env, capture_output=True)
    bashrc = read(os.path.join(scratch, ".bashrc")).decode()
    if run.returncode != 0 or installed not in bashrc:
        fail("completion", f"the block does not add {installed} to ~/.bashrc: {run.stderr}")
        return
    # Loaded, as a shell loads ~/.bashrc, from the tree instead of the package.
    write(os.path.join(scratch, ".bashrc"), bashrc.replace(installed, os.path.join(SOURCE, "packaging/larkspan.bash")))
    run = subprocess.run(["bash", "-c", ". ~/.bashrc; complete -p larkspan"], env=env, capture_output=True)
    if b"-F _larkspan larkspan" not in run.stdout:
        fail("completion", f"~/.bashrc does not load the completion: {run.stdout}{run.stderr}")


def banner_agrees():
    # README names the banner as --version prints it.
    readme = read(os.path.join(SOURCE, "README.md")).decode()
    named = re.search(r"`(Larkspan version [^`]*)`", readme.replace("\n", " "))
    version = subprocess.run([TOOL, "--version"], capture_output=True).stdout.decode().strip()
    if not named or named.group(1) != version:
        fail("README", f"the banner README shows is not --version's: {named and named.group(1)!r}, {version!r}")


SCENARIOS = {
    "completion": completion,
    "migration": migration,
    "migration-git": migration_git,
    "preview-undo": preview_undo,
    "github-actions": github_actions,
    "jenkins": jenkins,
    "hook": hook,
    "pre-commit-framework": pre_commit_framework,
    "exact-page": exact_page,
}


def main():
    documents = [os.path.join(SOURCE, "README.md")]
    docs = os.path.join(SOURCE, "docs")
    documents += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    ran = set()
    for document in documents:
        text = read(document).decode("utf-8")
        name = os.path.relpath(document, SOURCE)
        for match in re.finditer(r"(?:^([^\n]*)\n)?^```(\w*)\n(.*?)^```$", text, re.M | re.S):
            marker, kind, block = match.group(1) or "", match.group(2), match.group(3)
            if kind not in COMMAND_BLOCKS:
                continue
            if re.fullmatch(r"<!-- not run: .+ -->", marker):
                continue
            test = re.fullmatch(r"<!-- test: (\S+) -->", marker)
            if not test or test.group(1) not in SCENARIOS:
                fail(name, f"a {kind} block that no test runs:\n{block[:200]}")
                continue
            scenario = test.group(1)
            ran.add(scenario)
            scratch = tempfile.mkdtemp(prefix="larkspan-docs-")
            try:
                if scenario == "exact-page":
                    exact_page(block, scratch, text)
                else:
                    SCENARIOS[scenario](block, scratch)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
    banner_agrees()
    for scenario in sorted(set(SCENARIOS) - ran):
        fail(scenario, "no block of the documents runs it")
    for failure in failures:
        print("FAIL", failure)
    print(f"{'ok  ' if not failures else 'FAIL'} {len(ran)} scenarios of the documents run, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
