#!/usr/bin/env python3
"""The module's coverage by the fuzz targets' corpora, from llvm-cov's lcov
exports (fuzz/fuzz.sh coverage makes them): per module file, the lines
with code that a corpus reaches and the branch outcomes it takes, for each
target and for all of them together; then every module line no corpus
reaches and every branch outcome none takes.

usage: fuzz_coverage.py --source DIR --folders FILE TARGET=LCOV...

Every target's binary holds the whole module, compiled once, so its lines
and branch outcomes are the same in each export: together is their union.
"""
import argparse
import os
import sys


def read_lcov(path, source, folders):
    """{module file: (lines {line: count}, branches {(line, block, branch): taken})}"""
    files = {}
    current = None
    prefixes = [os.path.join(source, folder) + os.sep for folder in folders]
    with open(path) as lcov:
        for raw in lcov:
            line = raw.strip()
            if line.startswith("SF:"):
                name = os.path.normpath(line[3:])
                current = None
                if any(name.startswith(p) for p in prefixes):
                    current = files.setdefault(os.path.relpath(name, source), ({}, {}))
            elif current is None:
                continue
            elif line.startswith("DA:"):
                number, count = line[3:].split(",")[:2]
                lines = current[0]
                lines[int(number)] = lines.get(int(number), 0) + int(count)
            elif line.startswith("BRDA:"):
                number, block, branch, taken = line[5:].split(",")
                key = (int(number), int(block), int(branch))
                branches = current[1]
                branches[key] = branches.get(key, 0) + (0 if taken == "-" else int(taken))
    return files


def union(exports):
    together = {}
    for files in exports:
        for name, (lines, branches) in files.items():
            t_lines, t_branches = together.setdefault(name, ({}, {}))
            for key, count in lines.items():
                t_lines[key] = t_lines.get(key, 0) + count
            for key, count in branches.items():
                t_branches[key] = t_branches.get(key, 0) + count
    return together


def counts(entry):
    lines, branches = entry
    return (sum(1 for c in lines.values() if c > 0), len(lines),
            sum(1 for c in branches.values() if c > 0), len(branches))


def percent(hit, found):
    return f"{100.0 * hit / found:5.1f}" if found else "    -"


def ranges(numbers):
    """1,2,3,7 -> 1-3, 7"""
    out = []
    start = previous = None
    for n in sorted(numbers):
        if previous is not None and n == previous + 1:
            previous = n
            continue
        if start is not None:
            out.append(f"{start}-{previous}" if previous != start else f"{start}")
        start = previous = n
    if start is not None:
        out.append(f"{start}-{previous}" if previous != start else f"{start}")
    return ", ".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True, help="the checkout")
    parser.add_argument("--folders", required=True, help="the module's folders, one a line")
    parser.add_argument("targets", nargs="+", metavar="TARGET=LCOV")
    args = parser.parse_args()
    source = os.path.realpath(args.source)
    with open(args.folders) as f:
        folders = [line.strip() for line in f if line.strip()]

    targets = []
    for target in args.targets:
        name, path = target.split("=", 1)
        targets.append((name, read_lcov(path, source, folders)))
    together = union(files for _, files in targets)
    if not together:
        sys.exit("error: no module file in the exports")
    files = sorted(together)

    short = [name.removesuffix("_fuzzer") for name, _ in targets]
    width = max(len(f) for f in files + ["all module files"]) + 2
    cell = 15
    print("Module coverage by the committed corpora (fuzz/corpus/<target>): lines with code")
    print("reached and branch outcomes taken, in per cent (clang source-based coverage).")
    print()
    print(" " * width + "".join(f"{s:>{cell}}" for s in short + ["together"]))
    print(" " * width + "".join(f"{'lines branches':>{cell}}" for _ in short + ["together"]))

    def row(label, entries):
        cells = []
        for entry in entries:
            lh, lf, bh, bf = entry
            cells.append(f"{percent(lh, lf)}  {percent(bh, bf)}".rjust(cell))
        print(f"{label:<{width}}" + "".join(cells))

    sums = [[0, 0, 0, 0] for _ in range(len(targets) + 1)]
    for f in files:
        entries = []
        for i, (_, data) in enumerate(targets + [("together", together)]):
            c = counts(data.get(f, ({}, {})))
            # A file with no code reached may be missing from an export.
            if f not in data:
                c = (0, counts(together[f])[1], 0, counts(together[f])[3])
            entries.append(c)
            sums[i] = [a + b for a, b in zip(sums[i], c)]
        row(f, entries)
    row("all module files", sums)
    lh, lf, bh, bf = sums[-1]
    print()
    print(f"Together: {lh} of {lf} lines, {bh} of {bf} branch outcomes.")

    print()
    print("Module lines no corpus reaches:")
    none = True
    for f in files:
        missed = [n for n, c in together[f][0].items() if c == 0]
        if missed:
            none = False
            print(f"  {f}: {ranges(missed)}")
    if none:
        print("  none")
    print()
    print("Branch outcomes no corpus takes (line: outcomes missed of that line's):")
    none = True
    for f in files:
        per_line = {}
        for (number, _, _), taken in together[f][1].items():
            missed, total = per_line.get(number, (0, 0))
            per_line[number] = (missed + (1 if taken == 0 else 0), total + 1)
        missed = [f"{n} ({m}/{t})" for n, (m, t) in sorted(per_line.items()) if m]
        if missed:
            none = False
            print(f"  {f}: {', '.join(missed)}")
    if none:
        print("  none")


if __name__ == "__main__":
    main()
