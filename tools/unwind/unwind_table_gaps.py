#!/usr/bin/env python3
"""Code of a linked program that an exception cannot unwind through.

The unwinder finds a frame's unwind entry (FDE) through the search table of .eh_frame_hdr, one
entry an address. When two FDEs start at one address (an empty cold part of one function where
another function's cold part starts) and the table names the empty one, the other's code has no
unwind information: an exception thrown in it, or one whose cleanup runs there, ends the program.

  tools/unwind/unwind_table_gaps.py PROGRAM...    lists such code ranges; exits 1 when there are any

Needs readelf (binutils). Reads x86-64 ELF programs and shared libraries with the usual table
encoding (the one GNU ld and lld write).
"""
import re
import struct
import subprocess
import sys


def sections(path):
    out = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
        if m:
            found[m.group(1)] = tuple(int(m.group(i), 16) for i in (2, 3, 4))
    return found


def fdes(path):
    out = subprocess.run(["readelf", "--debug-dump=frames", path], capture_output=True, text=True).stdout
    pattern = r"^([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.([0-9a-f]+)"
    return [tuple(int(m.group(i), 16) for i in (1, 2, 3)) for m in re.finditer(pattern, out, re.M)]


def gaps(path):
    secs = sections(path)
    if ".eh_frame_hdr" not in secs or ".eh_frame" not in secs:
        return []
    addr, offset, size = secs[".eh_frame_hdr"]
    frame_addr = secs[".eh_frame"][0]
    with open(path, "rb") as f:
        f.seek(offset)
        hdr = f.read(size)
    version, _, count_enc, table_enc = hdr[0:4]
    if (version, count_enc, table_enc) != (1, 0x03, 0x3B):
        raise SystemExit(f"{path}: unexpected .eh_frame_hdr encoding")
    count = struct.unpack_from("<I", hdr, 8)[0]
    named = {}
    for i in range(count):
        pc, fde = struct.unpack_from("<ii", hdr, 12 + 8 * i)
        named[addr + pc] = addr + fde - frame_addr
    starts = {}
    for fde_offset, low, high in fdes(path):
        starts.setdefault(low, []).append((fde_offset, high))
    found = []
    for low, entries in sorted(starts.items()):
        chosen = [high for fde_offset, high in entries if fde_offset == named.get(low)]
        longest = max(high for _, high in entries)
        if chosen and chosen[0] < longest:
            found.append((low, chosen[0] - low, longest - low))
    return found


def main(argv):
    if not argv:
        print(__doc__.strip())
        return 2
    broken = 0
    for path in argv:
        for low, named, longest in gaps(path):
            broken += 1
            print(f"{path}: at {low:#x} the search table names an FDE of {named} bytes; {longest} bytes of code are there")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
