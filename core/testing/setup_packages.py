#!/usr/bin/python3
"""Checks that the README's set-up works on a bare Debian 12 and stays small.

A fresh Debian 12 has no make: the README's first command line must install
it (and git, to clone) before `make serve`. What the Makefile installs is
resolved by apt as if nothing were installed yet (a simulation against an
empty package status), so the check sees what a fresh machine would get:
building and running must not pull in the GUI and database stacks that only
other programs use (a header-only library's package once brought Qt, Poco,
Mesa, Vulkan, X11 and the MariaDB client), and the tests add none of their
development packages either.

  setup_packages.py ROOT
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

# Never installed by make serve / make build.
NOT_FOR_BUILD = re.compile(
    r"^(libqt5.*|qt5-.*|qtbase5-.*|libpoco.*|libmariadb.*|mariadb-.*|libgl1-mesa-dri|libglx-mesa0|"
    r"libvulkan.*|libx11-dev|libllvm15)$"
)
# Never installed by make test / make bench either: Chromium brings Mesa (and
# its LLVM) and Debian's ClickHouse its Poco and MariaDB client libraries,
# which the tests run; no development package of them is needed.
NOT_FOR_TESTS = re.compile(r"^(libqt5.*|qt5-.*|qtbase5-.*|libpoco-dev|libmariadb-dev.*|libvulkan-dev|libx11-dev)$")


def make_list(makefile, name):
    m = re.search(r"^%s :=((?:.*\\\n)*.*)$" % name, makefile, re.M)
    if not m:
        sys.exit("Makefile: no %s" % name)
    return m.group(1).replace("\\\n", " ").split()


def readme_commands_before_make(readme):
    """The indented command lines of the Commands section before the first make."""
    section = readme.split("## Commands", 1)[1].split("\n## ", 1)[0]
    lines = []
    for line in section.splitlines():
        if line.startswith("    ") and line.strip():
            if line.split()[0] == "make":
                break
            lines.append(line.split("#", 1)[0].split())
    return lines


def simulated_install(packages):
    """The packages apt would install on a machine that has none."""
    with tempfile.NamedTemporaryFile() as status:
        out = subprocess.run(
            ["apt-get", "-s", "-o", "Dir::State::status=" + status.name, "-o", "Debug::NoLocking=1",
             "install", "--no-install-recommends"] + packages,
            capture_output=True, text=True, env=dict(os.environ, LANG="C"))
    if out.returncode != 0:
        sys.exit("apt-get -s install failed:\n" + out.stdout[-2000:] + out.stderr[-2000:])
    return [line.split()[1] for line in out.stdout.splitlines() if line.startswith("Inst ")]


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    with open(os.path.join(root, "Makefile"), encoding="utf-8") as f:
        makefile = f.read()
    problems = []

    before = readme_commands_before_make(readme)
    if not any(w[:3] == ["apt-get", "install", "-y"] and "make" in w and "git" in w for w in before):
        problems.append("README: no `apt-get install -y make git` comes before the first make in Commands")

    if shutil.which("apt-get") is None:
        print("\n".join(problems) or "no apt-get here: the package checks are skipped")
        sys.exit(1 if problems else SKIP)
    build = make_list(makefile, "BUILD_PACKAGES")
    tests = make_list(makefile, "TEST_PACKAGES")
    for what, pkgs, bad in (("make serve", build, NOT_FOR_BUILD), ("make test", build + tests, NOT_FOR_TESTS)):
        pulled = sorted(p.split(":")[0] for p in simulated_install(pkgs) if bad.match(p.split(":")[0]))
        if pulled:
            problems.append("%s would install %s" % (what, " ".join(pulled)))
    if problems:
        print("\n".join(problems))
        sys.exit(1)


if __name__ == "__main__":
    main()
