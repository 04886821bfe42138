#!/usr/bin/env python3
"""The figures docs/integration.md quotes, from the build.

The guide holds them in blocks that this script writes:

    <!-- figures: NAME -->
    ...
    <!-- end of figures: NAME -->

  sizes        the module's .text + .rodata, linked on its own (firmware
               build), and its PEIM file in the board's flash image
  stack        the worst-case stack of the entry points and of each device
               operation (costs/stack_report.py on the firmware build)
  prompt-time, worst-case, never-answers, dead-timer, wait-bounds
               the time figures (tpmpei-report --guide-figures)

  guide_figures.py --check  --firmware DIR --layout FLASH_LAYOUT --report TPMPEI_REPORT [--guide FILE]
  guide_figures.py --update ...

The firmware build's module is brought up to date first (cmake --build
DIR --target module_elf). --check fails (exit status 1, with the
difference) when a block is not what the build gives; --update rewrites the
blocks. Exit status 77: the firmware build is
not there (CI=true makes that a failure).
"""
import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The cost report's size and stack scripts, which give the figures.
COSTS = os.path.join(SOURCE, "costs")
sys.path.insert(0, COSTS)
import size_report  # noqa: E402

BLOCK = re.compile(r"<!-- figures: ([a-z-]+) -->\n(.*?)<!-- end of figures: \1 -->\n", re.S)


def fail(message, status=1):
    print(f"guide_figures.py: {message}", file=sys.stderr)
    sys.exit(status)


def firmware_is_current(firmware):
    elf = os.path.join(firmware, "tpmpei_module.elf")
    if not os.path.exists(elf):
        if os.environ.get("CI") == "true":
            fail(f"no firmware build at {firmware} (cmake --preset firmware && cmake --build build/firmware)")
        print(f"skipped: no firmware build at {firmware}")
        sys.exit(77)
    # The build brings the linked module up to date with the sources (with
    # nothing to do when the firmware build ran first, as ./test.sh has it).
    built = subprocess.run(["cmake", "--build", firmware, "--target", "module_elf"], capture_output=True, text=True)
    if built.returncode != 0:
        fail(f"the firmware build failed:\n{built.stdout[-2000:]}{built.stderr[-2000:]}")


def size_block(firmware, layout):
    objects = size_report.module_objects(firmware)
    subsystems = list(dict.fromkeys(folder for folder, _ in objects))
    _, totals = size_report.linked_rows(firmware, os.path.join(firmware, "tpmpei_module.elf"), objects, subsystems)
    found = re.search(r"^# module: .*, file (\d+) bytes", open(layout).read(), re.M)
    if not found:
        fail(f"{layout} does not give the module's file size")
    code = totals["text"] + totals["rodata"]
    return (f"| what | bytes | target |\n|---|---:|---:|\n"
            f"| `.text + .rodata` of the module linked on its own (gcc `-Os`) | {code:,} | at most "
            f"{size_report.TARGET:,} |\n"
            f"| `.data + .bss` | {totals['data'] + totals['bss']} | 0 |\n"
            f"| the PEIM file in the board's flash (file header, TE image, dependency and "
            f"user-interface sections) | {int(found.group(1)):,} | at most {size_report.TARGET:,} |\n")


def stack_block(firmware):
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as figures:
        subprocess.run([sys.executable, os.path.join(COSTS, "stack_report.py"), firmware, "--figures",
                        figures.name], check=True, stdout=subprocess.DEVNULL)
        found = dict(line.split() for line in open(figures.name) if line.strip())
    need = ("ModuleEntry", "ModuleEntryWithoutCallback", "LockdownCallback", "DiscreteSubmitCommand",
            "CrbOnlySubmitCommand", "DiscreteRequestUse", "CrbOnlyRequestUse")
    missing = [n for n in need if n not in found]
    if missing:
        fail(f"costs/stack_report.py gave no figure for {', '.join(missing)}")
    f = {n: int(found[n]) for n in need}
    callback_path = f["ModuleEntry"] - f["LockdownCallback"]
    return (f"| entry point or operation | the module's frames at most |\n|---|---:|\n"
            f"| `ModuleEntry`, the trigger PPI not yet installed | {f['ModuleEntryWithoutCallback']} bytes |\n"
            f"| `ModuleEntry` with the trigger PPI installed before it: `LockdownCallback` runs inside "
            f"`NotifyPpi` | {callback_path} + {f['LockdownCallback']} = {f['ModuleEntry']} bytes, and the "
            f"foundation's `NotifyPpi` frames |\n"
            f"| `LockdownCallback` | {f['LockdownCallback']} bytes |\n"
            f"| `SubmitCommand`, discrete TPM | {f['DiscreteSubmitCommand']} bytes |\n"
            f"| `SubmitCommand`, CRB-only TPM | {f['CrbOnlySubmitCommand']} bytes |\n"
            f"| `RequestUse`, discrete TPM | {f['DiscreteRequestUse']} bytes |\n"
            f"| `RequestUse`, CRB-only TPM | {f['CrbOnlyRequestUse']} bytes |\n")


def time_blocks(report):
    out = subprocess.run([report, "--guide-figures"], capture_output=True, text=True)
    if out.returncode != 0:
        fail(f"{report} --guide-figures failed: {out.stderr.strip()}")
    blocks = {}
    for part in out.stdout.split("@@ ")[1:]:
        name, _, body = part.partition("\n")
        blocks[name.strip()] = body.rstrip("\n") + "\n"
    return blocks


def main():
    parser = argparse.ArgumentParser()
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--update", action="store_true")
    parser.add_argument("--firmware", default=os.path.join(SOURCE, "build", "firmware"))
    parser.add_argument("--layout", required=True, help="the board build's flash-layout.txt")
    parser.add_argument("--report", required=True, help="the tpmpei-report tool")
    parser.add_argument("--guide", default=os.path.join(SOURCE, "docs", "integration.md"))
    args = parser.parse_args()

    firmware_is_current(args.firmware)
    blocks = {"sizes": size_block(args.firmware, args.layout), "stack": stack_block(args.firmware)}
    blocks.update(time_blocks(args.report))

    text = open(args.guide).read()
    quoted = {m.group(1): m.group(2) for m in BLOCK.finditer(text)}
    problems = [f"the guide has no block {name!r}" for name in blocks if name not in quoted]
    problems += [f"the build gives no block {name!r}" for name in quoted if name not in blocks]
    if args.update:
        if problems:
            fail("; ".join(problems))
        text = BLOCK.sub(lambda m: f"<!-- figures: {m.group(1)} -->\n{blocks[m.group(1)]}"
                         f"<!-- end of figures: {m.group(1)} -->\n", text)
        with open(args.guide, "w") as out:
            out.write(text)
        return 0
    for name, body in blocks.items():
        if name in quoted and quoted[name] != body:
            diff = difflib.unified_diff(quoted[name].splitlines(), body.splitlines(), "the guide", "the build",
                                        lineterm="")
            problems.append(f"block {name!r} is not what the build gives:\n" + "\n".join(diff))
    if problems:
        for p in problems:
            print(p, file=sys.stderr)
        fail(f"{os.path.relpath(args.guide, SOURCE)} quotes figures the build does not give: "
             "docs/guide_figures.py --update --layout ... --report ... writes them")
    print(f"{len(blocks)} blocks of figures match the build")
    return 0


if __name__ == "__main__":
    sys.exit(main())
