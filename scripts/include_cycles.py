#!/usr/bin/env python3
"""Reports include cycles inside one module, between its units (a .h/.cpp pair counts once) or,
with --folders, between its folders. In the folder view each unit at the module's top (its
wiring and shared pieces) counts on its own, and tests and their helpers (*_test.cpp,
*_testing.*) are left out: a test may take its fixtures from any area.

usage: scripts/include_cycles.py [--folders] <dir> [include prefix]
  e.g. scripts/include_cycles.py --folders services/bridge/internal/server
       scripts/include_cycles.py services/bridge
Without a prefix an #include "x/y.h" is looked for where the build finds it: beside the folder
(the folder's own name leads its includes: "server/..." for .../internal/server), in the folder
itself and in its internal/ folder; only files inside the folder count. With a prefix, only
#include "<prefix>/..." is read, as a path inside the folder.
Prints every set of units (or folders) that reach each other, with the includes that tie them,
and exits 1 when there is one."""
import os
import re
import sys

args = [a for a in sys.argv[1:] if a != '--folders']
folders = len(args) != len(sys.argv) - 1
if not args:
    sys.exit(__doc__)
root = args[0].rstrip('/')
if len(args) > 1:
    include = re.compile(r'^\s*#\s*include\s*"' + re.escape(args[1].rstrip('/') + '/') + r'([^"]+)\.h"')
    searched = None
else:
    include = re.compile(r'^\s*#\s*include\s*"([^"]+)\.h"')
    searched = [os.path.dirname(os.path.abspath(root)), root, os.path.join(root, 'internal')]


def target(name):
    """The unit an include names, relative to root; None when it lies outside."""
    if searched is None:
        return name
    for d in searched:
        path = os.path.join(d, name + '.h')
        if os.path.isfile(path):
            rel = os.path.relpath(os.path.abspath(path), os.path.abspath(root))
            return None if rel.startswith('..') else os.path.splitext(rel)[0]
    return None


def node(unit):
    return (os.path.dirname(unit) or unit) if folders else unit


def isTest(name):
    return re.search(r'_test\.cpp$|_testing\.(h|cpp)$', name) is not None


edges = {}
for d, _, files in os.walk(root):
    for f in files:
        if not f.endswith(('.h', '.cpp')) or (folders and isTest(f)):
            continue
        path = os.path.join(d, f)
        unit = os.path.splitext(os.path.relpath(path, root))[0]
        out = edges.setdefault(node(unit), {})
        with open(path, encoding='utf-8', errors='replace') as fh:
            for line in fh:
                m = include.match(line)
                to = target(m.group(1)) if m else None
                if to is None or (folders and isTest(to + '.h')):
                    continue
                if node(to) != node(unit):
                    out.setdefault(node(to), f'{os.path.relpath(path, root)} -> {to}.h')

# Tarjan's strongly connected components, without recursion.
index, low, on, stack, sets = {}, {}, set(), [], []
for start in sorted(edges):
    if start in index:
        continue
    work = [(start, iter(sorted(edges.get(start, {}))))]
    index[start] = low[start] = len(index)
    stack.append(start)
    on.add(start)
    while work:
        v, it = work[-1]
        w = next(it, None)
        if w is not None:
            if w not in index:
                index[w] = low[w] = len(index)
                stack.append(w)
                on.add(w)
                work.append((w, iter(sorted(edges.get(w, {})))))
            elif w in on:
                low[v] = min(low[v], index[w])
            continue
        work.pop()
        if work:
            low[work[-1][0]] = min(low[work[-1][0]], low[v])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                sets.append(sorted(group))

for group in sets:
    print('cycle:', ' '.join(group))
    for a in group:
        for b, why in sorted(edges[a].items()):
            if b in group:
                print(f'  {why}')
kind = 'folders' if folders else 'units'
print(f'{len(edges)} {kind}, {len(sets)} cycle(s)')
sys.exit(1 if sets else 0)
