#!/usr/bin/env python3
"""Worst-case stack depth of the module's entry points and device operations.

Reads the call graph that gcc writes with -fcallgraph-info=su: from the
module linked on its own (tpmpei_module.ltrans*.ci, the code that goes into
the image after whole-module optimisation) when the firmware build has it,
else one .ci file per object. For each root it prints the deepest path and
its bytes. A function's figure is gcc's frame size (return address
included); "dynamic,bounded" frames are taken at their bound.

Indirect calls are resolved by what the call site's source line calls (the
site's location survives inlining):
  ...->SubmitCommand(...)  through a TpmDeviceEntry: either device's
                           SubmitCommand operation;
  ...->RequestUse()        either device's RequestUse operation;
  ...->NotifyPpi(...)      the PEI foundation, which delivers the
                           notification at once when the trigger PPI is
                           already installed: LockdownCallback runs inside
                           it. Its own frames are the platform's;
  Shows(...)               (crbonly/) the CRB-only waits' condition tests;
  anything else in platform/: the PEI foundation and the PCD service,
                           outside the module: their stack is the
                           platform's, not counted here.
A call site that fits none of these is reported, and counted as nothing.

Roots: ModuleEntry (with the callback inside NotifyPpi), LockdownCallback,
and each device operation on its own, which is what a later caller needs
besides its own frames.

--figures FILE also writes "<root> <bytes>" lines for tpmpei-report.
"""
import argparse
import glob
import os
import re
import sys

SUBMIT_OPERATIONS = ["DiscreteSubmitCommand", "CrbOnlySubmitCommand"]
REQUEST_USE_OPERATIONS = ["DiscreteRequestUse", "CrbOnlyRequestUse"]
ENTRY_POINTS = ["ModuleEntry", "LockdownCallback"]
LIMIT = 512
# Marks the PEI foundation's frames on a path: not counted.
FOUNDATION_NOTIFY = "NotifyPpi (the PEI foundation's frames: the platform's, not counted)"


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


def source_line(location):
    """The source line a call-site location ("path:line:column") names, or ""."""
    m = re.match(r"(.+\.(?:cpp|h)):(\d+)(?::\d+)?$", location)
    if not m or not os.path.exists(m.group(1)):
        return ""
    lines = open(m.group(1), errors="replace").read().splitlines()
    number = int(m.group(2))
    return lines[number - 1] if 0 < number <= len(lines) else ""


def indirect_kind(location, folder):
    """What an indirect call at `location` reaches (see the module doc)."""
    line = source_line(location)
    if re.search(r"->\s*SubmitCommand\s*\(", line):
        return "submit"
    if re.search(r"->\s*RequestUse\s*\(", line):
        return "request-use"
    if re.search(r"->\s*NotifyPpi\s*\(", line):
        return "notify"
    if folder == "crbonly" and re.search(r"\bShows\s*\(", line):
        return "condition"
    if folder == "platform":
        return "platform"
    return None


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
                edges.setdefault(source, []).append((target, site or "", folder_of(site or "") or object_folder))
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
    submit = [t for n in SUBMIT_OPERATIONS for t in by_name.get(n, [])]
    request_use = [t for n in REQUEST_USE_OPERATIONS for t in by_name.get(n, [])]
    callbacks = by_name.get("LockdownCallback", [])
    conditions = [t for n, ts in by_name.items() if n.startswith("Shows") for t in ts]
    unplaced = set()

    def callees(title):
        out = []
        for target, site, folder in edges.get(title, []):
            if target == "__indirect_call":
                kind = indirect_kind(site, folder)
                if kind == "submit":
                    out.extend(submit)
                elif kind == "request-use":
                    out.extend(request_use)
                elif kind == "notify":
                    out.append(FOUNDATION_NOTIFY)
                elif kind == "condition":
                    out.extend(conditions)
                elif kind is None:
                    unplaced.add(site or title)
            elif target in nodes:
                out.append(target)
        return out

    def frame(title):
        return 0 if title == FOUNDATION_NOTIFY else nodes[title][0]

    def children(title, notify):
        if title == FOUNDATION_NOTIFY:
            return callbacks if notify else []
        return callees(title)

    memo = {}

    # notify: whether the foundation runs the callback inside NotifyPpi.
    def deepest(title, stack=(), notify=True):
        if title in stack:
            return (float("inf"), [title + " (recursion)"])
        if (title, notify) in memo:
            return memo[(title, notify)]
        best = (0, [])
        for c in children(title, notify):
            depth, path = deepest(c, stack + (title,), notify)
            if depth > best[0]:
                best = (depth, path)
        result = (frame(title) + best[0], [title] + best[1])
        memo[(title, notify)] = result
        return result

    def show(root, depth, path, note=""):
        verdict = "within" if depth <= LIMIT else f"OVER by {depth - LIMIT} bytes"
        print(f"{root}: worst-case stack {depth} bytes ({verdict}: target at most {LIMIT}){note}")
        for t in path:
            if t == FOUNDATION_NOTIFY:
                print(f"    {'-':>5}  {t}")
                continue
            name = demangled_name(nodes[t][1]) if t in nodes else t
            print(f"    {nodes[t][0] if t in nodes else '?':>5}  {name}")

    figures = []
    for root in ENTRY_POINTS:
        if root not in by_name:
            print(f"{root}: not found in the call graph")
            continue
        depth, path = max(deepest(t) for t in by_name[root])
        note = ""
        if FOUNDATION_NOTIFY in path:
            note = ", with the trigger PPI installed before the entry (the callback inside NotifyPpi)"
        show(root, depth, path, note)
        figures.append(f"{root} {depth}")
        if FOUNDATION_NOTIFY in path:
            alone, alone_path = max(deepest(t, notify=False) for t in by_name[root])
            names = " > ".join(demangled_name(nodes[t][1]) for t in alone_path if t in nodes)
            print(f"  without the callback inside NotifyPpi: {alone} bytes ({names})")
            figures.append(f"{root}WithoutCallback {alone}")
    print("each device operation on its own, as a later caller reaches it (the caller's frames and the PCD")
    print("service's not counted):")
    for root in SUBMIT_OPERATIONS + REQUEST_USE_OPERATIONS:
        if root not in by_name:
            print(f"  {root}: not found in the call graph")
            continue
        depth, path = max(deepest(t) for t in by_name[root])
        names = " > ".join(demangled_name(nodes[t][1]) for t in path if t in nodes)
        print(f"  {root}: {depth} bytes ({names})")
        figures.append(f"{root} {depth}")
    for site in sorted(unplaced):
        print(f"warning: an indirect call at {site} reaches nothing this report knows: not counted")
    if args.figures:
        with open(args.figures, "w") as out:
            out.write("\n".join(figures) + "\n")


if __name__ == "__main__":
    main()
