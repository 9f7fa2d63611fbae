#!/usr/bin/env python3
"""Adds file:line to the call stacks of a server log, offline, with addr2line (binutils).

    scripts/symbolize.py EXECUTABLE [LOG ...]      (reads standard input without LOG)

Frame lines (" 3# function+0x1a in server [0x55d0c3a1b234 / offset 0x1b234]") get " at FILE:LINE"
and, below them, the calls inlined at that address. Offsets in EXECUTABLE are read against it;
those of a library against the file `ldd EXECUTABLE` names (Debian's -dbg packages give those
lines too). The log's build id (the start-up entry's "build_id") must be EXECUTABLE's: offsets of
another build point anywhere.
"""
import os
import re
import subprocess
import sys

FRAME = re.compile(r"^(\s*\d+# )(.*) in (\S+) \[0x[0-9a-f]+ / offset (0x[0-9a-f]+)\]$")
BUILD_ID = re.compile(r'"build_id": "([0-9a-f]+)"')


def build_id(path):
    out = subprocess.run(["readelf", "-n", path], capture_output=True, text=True).stdout
    m = re.search(r"Build ID: ([0-9a-f]+)", out)
    return m.group(1) if m else ""


def libraries(executable):
    """Library file name -> path, as the dynamic loader would find them."""
    out = subprocess.run(["ldd", executable], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m:
            found[m.group(1)] = m.group(2)
            found[os.path.basename(m.group(2))] = m.group(2)
    return found


def resolve(path, offsets):
    """offset -> [(function, file:line), ...], innermost inlined call first."""
    # Each frame's address is a return address; the call is the instruction before it.
    args = ["addr2line", "-e", path, "-a", "-f", "-C", "-i"] + ["0x%x" % (int(o, 16) - 1) for o in offsets]
    out = subprocess.run(args, capture_output=True, text=True).stdout.splitlines()
    result, current, i = {}, None, 0
    by_address = {int(o, 16) - 1: o for o in offsets}
    while i < len(out):
        line = out[i]
        if re.fullmatch(r"0x[0-9a-f]+", line):
            current = by_address.get(int(line, 16))
            result[current] = []
            i += 1
            continue
        if i + 1 < len(out) and current is not None:
            function, where = line, out[i + 1]
            if not where.startswith("??"):
                file, _, rest = re.sub(r" \(discriminator \d+\)$", "", where).rpartition(":")
                result[current].append((function, f"{os.path.normpath(file)}:{rest}"))
        i += 2
    return result


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    executable = sys.argv[1]
    text = "".join(open(p, errors="replace").read() for p in sys.argv[2:]) if len(sys.argv) > 2 else sys.stdin.read()
    lines = text.splitlines()

    ours = build_id(executable)
    logged = set(BUILD_ID.findall(text))
    if logged and ours not in logged:
        print(f"symbolize: the log is of build {', '.join(sorted(logged))}; {executable} is {ours or 'without a build id'}",
              file=sys.stderr)
        return 1
    if not logged:
        print("symbolize: no build id in the log; assuming it is of this executable", file=sys.stderr)

    wanted = {}  # module -> offsets
    for line in lines:
        m = FRAME.match(line)
        if m:
            wanted.setdefault(m.group(3), set()).add(m.group(4))
    libs = libraries(executable)
    resolved = {}
    for module, offsets in wanted.items():
        path = executable if module == os.path.basename(executable) else libs.get(module)
        if path:
            resolved[module] = resolve(path, sorted(offsets))

    for line in lines:
        m = FRAME.match(line)
        calls = resolved.get(m.group(3), {}).get(m.group(4)) if m else None
        if not calls:
            print(line)
            continue
        if m.group(2) == "??" and calls[-1][0] != "??":  # a library's own function, named by its debug file
            line = m.group(1) + calls[-1][0] + line[len(m.group(1)) + 2:]
        print(f"{line} at {calls[-1][1]}")
        for function, where in reversed(calls[:-1]):
            print(f"        inlined: {function} at {where}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
