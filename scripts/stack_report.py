#!/usr/bin/env python3
"""Worst-case stack depth of the module's entry points.

Reads the call graph that gcc writes with -fcallgraph-info=su: from the
module linked on its own (tpmpei_module.ltrans*.ci, the code that goes into
the image after whole-module optimisation) when the firmware build has it,
else one .ci file per object. For each root it prints the deepest path and
its bytes. A function's figure is gcc's frame size (return address
included); "dynamic,bounded" frames are taken at their bound.

Indirect calls are resolved by where the call is made (the call site's
source folder, which survives inlining):
  core/, router/  through a TpmDeviceEntry: any of the device operations;
  crbonly/        the CRB-only waits' condition tests (Shows*);
  platform/       the PEI foundation and the PCD service, outside the
                  module: their stack is the platform's, not counted here.

--figures FILE also writes "<root> <bytes>" lines for tpmpei-report.
"""
import argparse
import glob
import os
import re
import sys

DEVICE_OPERATIONS = ["DiscreteSubmitCommand", "DiscreteRequestUse", "CrbOnlySubmitCommand", "CrbOnlyRequestUse"]
LIMIT = 512


def current_link_files(build):
    """The call-graph files of the last link of tpmpei_module.elf (an older
    link may have left more partitions behind)."""
    elf = os.path.join(build, "tpmpei_module.elf")
    if not os.path.exists(elf):
        return []
    made = os.path.getmtime(elf)
    return sorted(p for p in glob.glob(os.path.join(build, "tpmpei_module.ltrans*.ci"))
                  if os.path.getmtime(p) >= made - 60)


def demangled_name(label):
    # "EFI_STATUS DiscreteSubmitCommand(uint32_t, ...)" or "DiscreteSubmitCommand"
    first = label.split("\\n")[0]
    m = re.search(r"([A-Za-z_][A-Za-z0-9_:]*)\(", first)
    name = m.group(1) if m else first.strip()
    return name.split("::")[-1]


def folder_of(location):
    m = re.search(r"/([a-z]+)/[^/]+\.(?:cpp|h):\d+", location)
    return m.group(1) if m else None


def parse(paths):
    nodes, edges = {}, {}
    node_re = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
    edge_re = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"(?: label: "([^"]*)")?')
    for path in paths:
        # An object's own call graph lies beside it, in tpmpei_<folder>.dir.
        m = re.search(r"tpmpei_([a-z0-9]+)\.dir", path)
        object_folder = m.group(1) if m else None
        for line in open(path):
            m = node_re.search(line)
            if m:
                title, label = m.groups()
                size = None
                for part in label.split("\\n"):
                    s = re.match(r"(\d+) bytes", part)
                    if s:
                        size = int(s.group(1))
                if size is not None:
                    nodes[title] = (size, label)
                continue
            m = edge_re.search(line)
            if m:
                source, target, site = m.groups()
                edges.setdefault(source, []).append((target, folder_of(site or "") or object_folder))
    return nodes, edges


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/firmware")
    parser.add_argument("--figures")
    args = parser.parse_args()
    linked = current_link_files(args.build)
    files = linked or glob.glob(os.path.join(args.build, "*/CMakeFiles/tpmpei_*.dir/*.ci"))
    if not files:
        sys.exit(f"no call-graph files under {args.build}: build the firmware preset first")
    print("call graph of " + ("the linked module" if linked else "the module objects"))
    nodes, edges = parse(files)
    by_name = {}
    for title, (size, label) in nodes.items():
        by_name.setdefault(demangled_name(label), []).append(title)
    device_ops = [t for n in DEVICE_OPERATIONS for t in by_name.get(n, [])]
    conditions = [t for n, ts in by_name.items() if n.startswith("Shows") for t in ts]

    def callees(title):
        out = []
        for target, site in edges.get(title, []):
            if target == "__indirect_call":
                if site in ("core", "router"):
                    out.extend(device_ops)
                elif site == "crbonly":
                    out.extend(conditions)
            elif target in nodes:
                out.append(target)
        return out

    memo = {}

    def deepest(title, stack=()):
        if title in stack:
            return (float("inf"), [title + " (recursion)"])
        if title in memo:
            return memo[title]
        best = (0, [])
        for c in callees(title):
            depth, path = deepest(c, stack + (title,))
            if depth > best[0]:
                best = (depth, path)
        result = (nodes[title][0] + best[0], [title] + best[1])
        memo[title] = result
        return result

    figures = []
    for root in ("ModuleEntry", "LockdownCallback"):
        if root not in by_name:
            print(f"{root}: not found in the call graph")
            continue
        depth, path = max(deepest(t) for t in by_name[root])
        verdict = "within" if depth <= LIMIT else f"OVER by {depth - LIMIT} bytes"
        print(f"{root}: worst-case stack {depth} bytes ({verdict}: target at most {LIMIT})")
        for t in path:
            name = demangled_name(nodes[t][1]) if t in nodes else t
            print(f"    {nodes[t][0] if t in nodes else '?':>5}  {name}")
        figures.append(f"{root} {depth}")
    if args.figures:
        with open(args.figures, "w") as out:
            out.write("\n".join(figures) + "\n")


if __name__ == "__main__":
    main()
