#!/usr/bin/env python3
"""Prints every include that goes up the folder layers under velmora/ and
every include cycle between folders; exits 1 when it finds either.

The layers, lowest first (README, "Layers"). A folder may include its own
headers and those of lower layers. Folders of one layer may include each
other as long as no cycle forms. A folder not named here takes the layer of
its nearest named parent, or the layer of the later areas. Bindings (every
python/ folder) sit on top and are not checked.
"""

import os
import re
import sys

LAYERS = [
    ["utils", "."],  # "." is velmora/ itself (Version.h)
    ["archive", "logging", "telemetry"],
    ["hashing", "hashtable"],
    ["core"],
    ["core/sampling", "core/ops"],
    ["core/train"],
    ["compression", "text", "dataset", "data"],
    ["automl", "mach", "search", "generative", "seismic"],
]
LATER_AREAS = len(LAYERS) - 1
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]velmora/([^>"]+)[>"]')


def layer_of(folder):
    named = {f: i for i, names in enumerate(LAYERS) for f in names}
    probe = folder
    while True:
        if probe in named:
            return named[probe]
        if "/" not in probe:
            return LATER_AREAS
        probe = probe.rsplit("/", 1)[0]


def is_binding(folder):
    return "python" in folder.split("/")


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    velmora = os.path.normpath(os.path.join(root, "velmora"))
    edges = {}  # (from folder, to folder) -> every "file:line" that includes
    for dirpath, _, files in os.walk(velmora):
        folder = os.path.relpath(dirpath, velmora)
        if is_binding(folder):
            continue
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = os.path.dirname(m.group(1)) or "."
                    if target != folder:
                        where = f"velmora/{os.path.relpath(path, velmora)}:{number}"
                        edges.setdefault((folder, target), []).append(where)

    problems = []
    for (src, dst), places in sorted(edges.items()):
        for where in places:
            if is_binding(dst):
                problems.append(f"{where}: {src} includes bindings in {dst}")
            elif layer_of(dst) > layer_of(src):
                problems.append(f"{where}: {src} includes {dst}, a higher layer")

    # Cycles among folders (folders of one layer may include each other).
    graph = {}
    for src, dst in edges:
        graph.setdefault(src, set()).add(dst)
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                cycle = stack[stack.index(nxt):] + [nxt]
                problems.append("include cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
