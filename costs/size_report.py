#!/usr/bin/env python3
"""Flash footprint of the module per subsystem, from the firmware build.

The figure that counts is the module linked on its own
(tpmpei_module.elf: whole-module optimisation, unused code dropped), which
is what goes into flash; each of its functions is counted in the subsystem
folder of its source (from the call graph's locations, so an inline helper
counts where it is written, and code inlined into a caller counts in the
caller), each constant in the folder of the object that defines it. The
objects before linking are shown for comparison: they hold every function,
used or not, compiled one file at a time. The writable sections (.data,
.bss) must stay empty in both. With a PE32 image path as second argument,
its file size too."""
import glob
import os
import re
import subprocess
import sys

TARGET = 6144
KINDS = ("text", "rodata", "data", "bss")


def section_totals(path):
    out = subprocess.run(["size", "-A", path], capture_output=True, text=True, check=True).stdout
    totals = dict.fromkeys(KINDS, 0)
    for line in out.splitlines()[2:]:
        parts = line.split()
        if len(parts) < 2 or not parts[1].isdigit():
            continue
        name, size = parts[0], int(parts[1])
        for kind in KINDS:
            if name == "." + kind or name.startswith("." + kind + "."):
                totals[kind] += size
    return totals


def base_symbol(name):
    # LTO clones: foo.constprop.0, foo.isra.0, foo.part.0
    return re.sub(r"\.(constprop|isra|part|cold|lto_priv)\.\d+.*$", "", name)


def module_objects(build):
    """(folder, object) pairs from the manifest the build writes (the folder
    list is stated once, in CMakeLists.txt)."""
    manifest = os.path.join(build, "module_objects.txt")
    if not os.path.exists(manifest):
        sys.exit(f"no {manifest}: build the firmware preset first")
    pairs = []
    for line in open(manifest):
        folder, *objects = line.split()
        pairs += [(folder, o) for o in objects]
    return pairs


def symbol_folders(build, objects):
    """Mangled symbol -> subsystem folder: functions from the call-graph
    locations of the linked module, other symbols from the defining object."""
    folders = {}
    # By folder and file name: a constant that two objects define counts in
    # the first folder in that order.
    for folder, path in sorted(objects, key=lambda pair: (pair[0], os.path.basename(pair[1]))):
        out = subprocess.run(["nm", "--defined-only", path], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3:
                folders.setdefault(base_symbol(parts[2]), folder)
    node_re = re.compile(r'node: \{ title: "(?:[^":]*:)?([^"]+)" label: "[^"\\]*\\n[^"]*?/([a-z]+)/[^/"]+\.(?:cpp|h):')
    made = os.path.getmtime(os.path.join(build, "tpmpei_module.elf"))
    for ci in glob.glob(os.path.join(build, "tpmpei_module.ltrans*.ci")):
        if os.path.getmtime(ci) < made - 60:
            continue  # left by an older link
        for line in open(ci):
            m = node_re.search(line)
            if m:
                folders[base_symbol(m.group(1))] = m.group(2)
    return folders


def linked_rows(build, elf, objects, subsystems):
    folders = symbol_folders(build, objects)
    rows = {sub: dict.fromkeys(KINDS, 0) for sub in subsystems + ["(other)"]}
    out = subprocess.run(["nm", "-S", "--defined-only", elf], capture_output=True, text=True, check=True).stdout
    attributed = dict.fromkeys(KINDS, 0)
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 4:
            continue
        size, kind, name = int(parts[1], 16), parts[2].lower(), parts[3]
        kind = {"t": "text", "r": "rodata", "d": "data", "b": "bss"}.get(kind)
        if kind is None:
            continue
        folder = folders.get(base_symbol(name), "(other)")
        rows[folder if folder in rows else "(other)"][kind] += size
        attributed[kind] += size
    totals = section_totals(elf)
    # Padding between functions and string literals have no symbol.
    for kind in KINDS:
        rows["(other)"][kind] += totals[kind] - attributed[kind]
    return rows, totals


def print_table(rows, totals):
    print(f"  {'subsystem':<10} {'.text':>7} {'.rodata':>8} {'.data':>6} {'.bss':>5}")
    for sub, acc in rows.items():
        if sub == "(other)" and not any(acc.values()):
            continue
        print(f"  {sub:<10} {acc['text']:>7} {acc['rodata']:>8} {acc['data']:>6} {acc['bss']:>5}")
    print(f"  {'total':<10} {totals['text']:>7} {totals['rodata']:>8} {totals['data']:>6} {totals['bss']:>5}")


def peim_file_line(image):
    layout = os.path.join(os.path.dirname(image), "flash-layout.txt")
    found = re.search(r"^# module: .*, file (\d+) bytes", open(layout).read(), re.M) if os.path.exists(layout) else None
    if not found:
        return None
    size = int(found.group(1))
    verdict = "met" if size <= TARGET else f"missed by {size - TARGET}"
    return f"  PEIM file in flash = {size} bytes (target at most {TARGET}: {verdict})"


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/firmware"
    image = sys.argv[2] if len(sys.argv) > 2 and os.path.exists(sys.argv[2]) else None
    objects = module_objects(build)
    subsystems = list(dict.fromkeys(folder for folder, _ in objects))
    if not objects or not all(os.path.exists(o) for _, o in objects):
        sys.exit(f"no module objects under {build}: build the firmware preset first")

    elf = os.path.join(build, "tpmpei_module.elf")
    if os.path.exists(elf):
        rows, totals = linked_rows(build, elf, objects, subsystems)
        print("module linked on its own (what goes into flash):")
        print_table(rows, totals)
        code = totals["text"] + totals["rodata"]
        verdict = "met" if code <= TARGET else f"missed by {code - TARGET}"
        print(f"  .text + .rodata = {code} bytes (target at most {TARGET}: {verdict});"
              f" .data + .bss = {totals['data'] + totals['bss']} (target 0)")
        peim = peim_file_line(image) if image else None
        if peim:
            print(peim)

    rows = {sub: dict.fromkeys(KINDS, 0) for sub in subsystems}
    totals = dict.fromkeys(KINDS, 0)
    for sub, obj in objects:
        for kind, size in section_totals(obj).items():
            rows[sub][kind] += size
            totals[kind] += size
    print("module objects before linking (every function, one file at a time):")
    print_table(rows, totals)
    print(f"  .text + .rodata = {totals['text'] + totals['rodata']} bytes;"
          f" .data + .bss = {totals['data'] + totals['bss']}")
    if image:
        out = subprocess.run(["objdump", "-h", image], capture_output=True, text=True).stdout
        parts = []
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 3 and f[0].isdigit() and f[1].startswith("."):
                parts.append(f"{f[1]} {int(f[2], 16)}")
        print(f"PE32 module image {os.path.basename(image)} (board build, clang -Oz, whole-module optimisation):"
              f" {os.path.getsize(image)} bytes in the file; sections: {', '.join(parts) or 'unknown'}")


if __name__ == "__main__":
    main()
