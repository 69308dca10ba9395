#!/usr/bin/python3
"""Writes text_order.txt: the functions of qor that `qor serve` runs from its
start until it rests with every built-in connector on, in the order of the
release binary that was profiled. The release link puts them side by side at
the front of the text, so a resting serve keeps about 3 MB of the program's
code resident instead of nearly all of it (each page fault maps the 64 KiB
around it, and the code serve runs is spread over the whole text).

Making the profile (valgrind's callgrind, a release build):
  1. Put a wrapper script at the built qor's path that runs
     `valgrind --tool=callgrind --demangle=no --callgrind-out-file=OUT.%p
     <real qor> "$@"` for `serve` and execs the real qor otherwise.
  2. Run `IDLE_SERVE_BENCH_SECS=60 core/bench/idle_serve_bench` and, once it
     has gone quiet (about 45 s under valgrind), `callgrind_control -d PID`:
     OUT.PID.1 holds start-up and the first passes, not the shutdown.
  3. text_order.py OUT.PID.1 <real qor> > core/cmd/qor/text_order.txt
  4. valgrind does not see all a native run executes (the JPEG codec's
     SIMD routines were missing), so relink with the list and run the bench natively
     with serve under `perf record -e page-faults -c 1 -d -o PF`; a page
     fault outside the front names a function the list lacks. Add them
     (text_order.py OUT.PID.1 <qor> PF... > text_order.txt) and repeat until
     the faults outside the front are only the PLT's.

A stale list only costs memory: names no longer in the program are skipped
by the linker, and functions missing from it stay where they were.
"""
import bisect
import re
import subprocess
import sys


def executed(profile, binary_name):
    """Mangled names of the functions callgrind saw run in binary_name."""
    objects, functions, names = {}, {}, set()
    current = None

    def resolve(table, text):
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1))

    with open(profile, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                current = resolve(objects, line[3:])
            elif line.startswith("cob="):
                resolve(objects, line[4:])
            elif line.startswith("fn="):
                name = resolve(functions, line[3:])
                if current and current.endswith("/" + binary_name) and name:
                    # callgrind marks recursion levels as name'2.
                    names.add(re.sub(r"'\d+$", "", name))
            elif line.startswith("cfn="):
                resolve(functions, line[4:])
    return names


def faulted(perf_data):
    """Mangled names of the functions of the program (not of a shared
    library) that took a page fault in a native run
    (`perf record -e page-faults -c 1 -d`)."""
    out = subprocess.run(["perf", "script", "-i", perf_data, "-F", "ip,sym,dso", "--no-demangle"],
                         capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and ".so" not in parts[2] and "[" not in parts[2]:
            names.add(parts[1])
    return names


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: text_order.py CALLGRIND_OUT QOR_BINARY [PERF_DATA...]")
    profile, binary = sys.argv[1], sys.argv[2]
    binary_name = binary.rsplit("/", 1)[-1]
    names = executed(profile, binary_name)
    for perf_data in sys.argv[3:]:
        names |= faulted(perf_data)
    nm = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
    symbols = []
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            symbols.append((parts[2], int(parts[0], 16)))
    # Code with no symbol size (assembly) is named by the address of a block
    # inside it: take the symbol at or before that address.
    symbols.sort(key=lambda s: s[1])
    starts = [addr for _, addr in symbols]
    for n in [n for n in names if re.fullmatch(r"0x[0-9a-f]+", n)]:
        i = bisect.bisect_right(starts, int(n, 16)) - 1
        if i >= 0:
            names.add(symbols[i][0])
    # Where valgrind's CPU ran an SSE2 routine, a real one may pick its AVX2
    # twin.
    names |= {n.replace("_sse2", "_avx2") for n in names if "_sse2" in n}
    address = {}
    for name, addr in symbols:
        if name in names:
            address.setdefault(name, addr)
    for name in sorted(address, key=address.get):
        print(name)


if __name__ == "__main__":
    main()
