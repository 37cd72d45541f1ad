#!/usr/bin/env python3
"""Times README's git pre-commit hook on many staged scripts.

  hook_bench.py --tool PATH [--scripts N] [--rounds R] [--work DIR]

Makes a git repository with N staged PHP scripts (legacy ones: a third in
Windows-1251, none with a short tag, so that the hook lets the commit pass),
takes the hook from README.md as it stands, and runs it R times. Prints the
median, lowest and highest seconds of one run of the hook.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def readme_hook():
    """The hook's text: README's sh block that starts "#!/bin/sh" and names
    pre-commit."""
    text = open(os.path.join(HERE, "..", "README.md"), encoding="utf-8").read()
    for block in re.findall(r"```sh\n(.*?)```", text, re.S):
        if block.startswith("#!/bin/sh\n# pre-commit"):
            return block
    raise SystemExit("README.md has no pre-commit hook")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--scripts", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="larkspan-hook-bench-")
    repo = os.path.join(work, "repo")
    shutil.rmtree(repo, ignore_errors=True)
    os.makedirs(repo)
    git = ["git", "-C", repo, "-c", "user.name=bench", "-c", "user.email=bench@example.org"]
    subprocess.run(git + ["init", "-q"], check=True)
    rng = random.Random(1)
    for i in range(args.scripts):
        folder = os.path.join(repo, f"module{i % 40}")
        os.makedirs(folder, exist_ok=True)
        body = "".join(f"<?php echo $row{j}; ?>\n<p>text {j}</p>\n" for j in range(rng.randint(5, 200)))
        data = body.encode("utf-8")
        if i % 3 == 0:
            data = "<?php // Привет\n".encode("cp1251") + data
        with open(os.path.join(folder, f"page{i}.php"), "wb") as out:
            out.write(data)
    subprocess.run(git + ["add", "-A"], check=True)
    hook = os.path.join(work, "pre-commit")
    with open(hook, "w") as out:
        out.write(readme_hook())
    os.chmod(hook, 0o755)
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(args.tool)) + os.pathsep + os.environ["PATH"])

    times = []
    for _ in range(args.rounds):
        start = time.perf_counter()
        subprocess.run([hook], cwd=repo, env=env, check=True, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(repo) if ".git" not in d for f in fs)
    print(f"{args.scripts} staged scripts, {size / 2**20:.1f} MiB; load average {os.getloadavg()[0]:.2f}")
    print(f"hook: median {statistics.median(times):.3f} s ({min(times):.3f}-{max(times):.3f}) over {args.rounds} runs")
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
