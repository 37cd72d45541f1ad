#!/usr/bin/env python3
"""The layout follows the data path, and nothing includes what stands above it.

Each folder is a layer, lowest first: the platform layer, the walk, the
scan, what commits a change to disk (backups, journals, replacing,
restoring), the pipeline, the sinks, the command line. A file includes
only files of its own layer or of those below it, no two files include
each other round a circle, and only the platform layer knows which system
it is on.
"""
import pathlib
import re
import sys

LAYERS = ["platform", "walk", "scan", "pipeline", "sinks", "app"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(root):
    root = pathlib.Path(root)
    problems = []
    graph = {}
    for rank, layer in enumerate(LAYERS):
        for path in sorted((root / layer).glob("*.[ch]*")):
            name = f"{layer}/{path.name}"
            text = path.read_text(encoding="utf-8")
            graph[name] = []
            for included in INCLUDE.findall(text):
                folder = included.split("/")[0]
                if folder not in LAYERS:
                    continue  # generated headers
                graph[name].append(included)
                if LAYERS.index(folder) > rank:
                    problems.append(f"{name} includes {included}, which stands above it")
            if layer != "platform" and re.search(r"^\s*#\s*if.*_WIN32", text, re.M):
                problems.append(f"{name} asks which system it is on: only platform/ does")
    # A circle of includes, found depth first.
    state = {}

    def visit(name, trail):
        state[name] = "open"
        for included in graph.get(name, []):
            if state.get(included) == "open":
                problems.append("a circle: " + " -> ".join(trail[trail.index(included):] + [included]))
            elif included not in state:
                visit(included, trail + [included])
        state[name] = "done"

    for name in graph:
        if name not in state:
            visit(name, [name])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
