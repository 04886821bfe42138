#!/usr/bin/env python3
"""Worst-case stack depth of the module's entry points.

Reads the call-graph files that gcc writes with -fcallgraph-info=su (one
.ci file per object of the firmware build), adds the known targets of the
module's indirect calls, and prints for each root the deepest path and its
bytes. A function's figure is gcc's static frame size (return address
included); "dynamic,bounded" frames are taken at their bound.

Indirect calls: the router and the lockdown reach the device operations
through the TpmDeviceEntry records, so an indirect call from a function of
core/ or router/ may reach any of them. Indirect calls from platform/ go to
the PEI foundation and the PCD service, which are outside the module: their
stack is the platform's and is not counted here.
"""
import glob
import os
import re
import sys

DEVICE_OPERATIONS = ["DiscreteSubmitCommand", "DiscreteRequestUse", "CrbOnlySubmitCommand", "CrbOnlyRequestUse"]


def parse(paths):
    nodes, edges, home = {}, {}, {}
    node_re = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
    edge_re = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
    for path in paths:
        folder = os.path.basename(os.path.dirname(path))
        for line in open(path):
            m = node_re.search(line)
            if m:
                title, label = m.groups()
                parts = label.split("\\n")
                size = None
                for p in parts:
                    s = re.match(r"(\d+) bytes", p)
                    if s:
                        size = int(s.group(1))
                if size is not None:
                    nodes[title] = (size, parts[0])
                    home[title] = folder
                continue
            m = edge_re.search(line)
            if m:
                edges.setdefault(m.group(1), []).append(m.group(2))
    return nodes, edges, home


def demangled_name(label):
    # "EFI_STATUS DiscreteSubmitCommand(uint32_t, ...)" -> "DiscreteSubmitCommand"
    m = re.search(r"([A-Za-z_][A-Za-z0-9_:]*)\(", label)
    return m.group(1).split("::")[-1] if m else label


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/firmware"
    files = glob.glob(os.path.join(build, "CMakeFiles/tpmpei.dir/*/*.ci"))
    if not files:
        sys.exit(f"no call-graph files under {build}: build the firmware preset first")
    nodes, edges, home = parse(files)
    by_name = {}
    for title, (size, label) in nodes.items():
        by_name.setdefault(demangled_name(label), title)
    device_ops = [by_name[n] for n in DEVICE_OPERATIONS if n in by_name]

    def callees(title):
        out = []
        for target in edges.get(title, []):
            if target == "__indirect_call":
                if home.get(title) in ("core", "router"):
                    out.extend(device_ops)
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

    limit = 512
    for root in ("ModuleEntry", "LockdownCallback"):
        if root not in by_name:
            print(f"{root}: not found in the call graph")
            continue
        depth, path = deepest(by_name[root])
        verdict = "within" if depth <= limit else "OVER"
        print(f"{root}: worst-case stack {depth} bytes ({verdict} the {limit}-byte target)")
        for t in path:
            name = demangled_name(nodes[t][1]) if t in nodes else t
            print(f"    {nodes[t][0] if t in nodes else '?':>5}  {name}")


if __name__ == "__main__":
    main()
