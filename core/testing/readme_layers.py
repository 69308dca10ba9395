#!/usr/bin/python3
"""Checks the README's map of core/internal against the tree.

The "Working on qor" section lists every package once, each below the
packages it uses, with its main header and the first sentence of that
header's opening comment. A package added, moved, renamed, given a new
dependency or a new description without the map following fails here.

  readme_layers.py ROOT          check
  readme_layers.py ROOT --print  print the list as it should read
"""
import os
import re
import sys

KEYWORDS = {"NAME", "SOURCES", "DEPS", "TEST_DEPS", "TEST_SOURCES", "TEST_SHARDS", "EMBED"}
LINE = re.compile(r"^- `([a-z0-9_]+)` \(`([^`]+)`\): (.*)$")
MAX_README = 1 << 20


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def packages(root):
    """name -> (folder relative to core/internal, internal dependencies)."""
    base = os.path.join(root, "core", "internal")
    found = {}
    for folder, _, files in os.walk(base):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
            text = strip_comments(f.read())
        variables = {}
        for m in re.finditer(r"\b(set|list)\s*\(([^)]*)\)", text):
            words = m.group(2).split()
            if m.group(1) == "set" and words:
                variables[words[0]] = words[1:]
            elif m.group(1) == "list" and len(words) > 2 and words[0] == "APPEND":
                variables.setdefault(words[1], []).extend(words[2:])
        for m in re.finditer(r"\bqor_package\s*\(([^)]*)\)", text):
            words, deps, name, key = m.group(1).split(), [], None, None
            for w in words:
                if w in KEYWORDS:
                    key = w
                elif key == "NAME":
                    name = w
                elif key == "DEPS":
                    v = re.fullmatch(r"\$\{(\w+)\}", w)
                    deps.extend(variables.get(v.group(1), []) if v else [w])
            found[name] = (os.path.relpath(folder, base), deps)
    return {n: (folder, [d for d in deps if d in found and d != n]) for n, (folder, deps) in found.items()}


def main_header(root, folder, name):
    """The package's <name>.hpp, else <folder name>.hpp; None when neither
    exists, and the README then names one of the folder's headers."""
    for candidate in (name, os.path.basename(folder)):
        path = os.path.join(root, "core", "internal", folder, candidate + ".hpp")
        if os.path.exists(path):
            return os.path.join(folder, candidate + ".hpp")
    return None


def first_sentence(root, header):
    """The opening comment of a header up to its first full stop, on one line."""
    words = []
    with open(os.path.join(root, "core", "internal", header), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line.startswith("//"):
                break
            words.append(line[2:].strip())
    text = " ".join(w for w in words if w)
    m = re.search(r"\.(\s|$)", text)
    return text[: m.start() + 1] if m else text


def layer_order(pkgs):
    """Packages each after all it uses, ties in name order."""
    done, order = set(), []
    while len(order) < len(pkgs):
        ready = sorted(n for n, (_, deps) in pkgs.items() if n not in done and all(d in done for d in deps))
        if not ready:
            raise SystemExit("dependency cycle among: " + ", ".join(sorted(set(pkgs) - done)))
        done.update(ready)
        order.extend(ready)
    return order


def readme_entries(root):
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read(MAX_README)
    m = re.search(r"^## Working on qor$(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not m:
        raise SystemExit('README.md has no "## Working on qor" section')
    return [LINE.match(line).groups() for line in m.group(1).splitlines() if LINE.match(line)]


def main():
    root = sys.argv[1]
    pkgs = packages(root)
    if "--print" in sys.argv[2:]:
        for n in layer_order(pkgs):
            header = main_header(root, pkgs[n][0], n)
            print(f"- `{n}` (`{header}`): {first_sentence(root, header) if header else '?'}")
        return 0
    problems = []
    entries = readme_entries(root)
    listed = [e[0] for e in entries]
    for n in sorted(set(pkgs) - set(listed)):
        problems.append(f"{n} (core/internal/{pkgs[n][0]}) is not in the README")
    for n in sorted(set(listed) - set(pkgs)):
        problems.append(f"{n} is in the README but not a package of core/internal")
    for n in sorted({n for n in listed if listed.count(n) > 1}):
        problems.append(f"{n} is listed more than once")
    place = {n: i for i, n in enumerate(listed)}
    for name, header, text in entries:
        if name not in pkgs:
            continue
        folder, deps = pkgs[name]
        want = main_header(root, folder, name)
        if want is None:
            if os.path.dirname(header) == folder and os.path.exists(os.path.join(root, "core", "internal", header)):
                want = header
            else:
                problems.append(f"{name}: {header} is not a header of core/internal/{folder}")
                continue
        if header != want:
            problems.append(f"{name}: the main header is {want}, not {header}")
        elif text != first_sentence(root, want):
            problems.append(f"{name}: the line should read: {first_sentence(root, want)}")
        for d in deps:
            if place.get(d, -1) > place[name]:
                problems.append(f"{name} uses {d}, which is listed after it")
    for p in problems:
        print(p)
    if problems:
        print("the list as it should read: core/testing/readme_layers.py . --print")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
