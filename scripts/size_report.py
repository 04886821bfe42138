#!/usr/bin/env python3
"""Flash footprint of the module per subsystem, from the firmware build's
objects: .text, .rodata, and the writable sections that must stay empty.
With a PE32 image path as second argument, its file size too."""
import glob
import os
import subprocess
import sys

SUBSYSTEMS = ["core", "platform", "router", "dtpm", "crbonly", "perf", "timer"]


def sections(obj):
    out = subprocess.run(["size", "-A", obj], capture_output=True, text=True, check=True).stdout
    totals = {"text": 0, "rodata": 0, "data": 0, "bss": 0}
    for line in out.splitlines()[2:]:
        parts = line.split()
        if len(parts) < 2 or not parts[1].isdigit():
            continue
        name, size = parts[0], int(parts[1])
        for kind in totals:
            if name == "." + kind or name.startswith("." + kind + "."):
                totals[kind] += size
    return totals


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/firmware"
    rows, total = [], {"text": 0, "rodata": 0, "data": 0, "bss": 0}
    for sub in SUBSYSTEMS:
        acc = {"text": 0, "rodata": 0, "data": 0, "bss": 0}
        for obj in glob.glob(os.path.join(build, "CMakeFiles/tpmpei.dir", sub, "*.o")):
            for k, v in sections(obj).items():
                acc[k] += v
        rows.append((sub, acc))
        for k in total:
            total[k] += acc[k]
    print(f"{'subsystem':<10} {'.text':>7} {'.rodata':>8} {'.data':>6} {'.bss':>5}")
    for sub, acc in rows:
        print(f"{sub:<10} {acc['text']:>7} {acc['rodata']:>8} {acc['data']:>6} {acc['bss']:>5}")
    code = total["text"] + total["rodata"]
    print(f"{'total':<10} {total['text']:>7} {total['rodata']:>8} {total['data']:>6} {total['bss']:>5}")
    print(f".text + .rodata = {code} bytes (target at most 6144: {'met' if code <= 6144 else 'missed by ' + str(code - 6144)});"
          f" .data + .bss = {total['data'] + total['bss']} (target 0)")
    if len(sys.argv) > 2 and os.path.exists(sys.argv[2]):
        print(f"PE32 module image {os.path.basename(sys.argv[2])}: {os.path.getsize(sys.argv[2])} bytes")


if __name__ == "__main__":
    main()
