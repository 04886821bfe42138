#!/usr/bin/env python3
"""Plants faults in a scratch copy of the tree and lets the fuzz targets find them.

Each fault is a small change to the module that a target must catch: the
script copies the tree to build/planted/src (never touching the sources it
runs from), plants one fault at a time, builds the target of the fault's
area (preset fuzz), runs it from the committed corpus for at most the
fault's bound of executions (one process, fixed seed) and takes the fault
back out. A fault counts as found when the target stops with a report: a
broken invariant, an AddressSanitizer or UndefinedBehaviorSanitizer report,
a crash or a libFuzzer time-out. The table at the end gives, for each fault,
the target, the bound and the executions it took.

  fuzz/plant_faults.py                 every fault
  fuzz/plant_faults.py NAME...         those faults
  fuzz/plant_faults.py --list          the faults and their bounds

PLANT_JOBS sets the build's parallel jobs (default 4).

Exit status: 0 when every fault was found within its bound, 1 otherwise, 2
for a bad argument.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRATCH = os.path.join(ROOT, "build", "planted", "src")

# name, what it does, file, the text it changes, what it becomes, target,
# bound (executions).
FAULTS = [
    ("records-at-half-offset", "records written at UsedBytes/2, over earlier records", "perf/perf_log.cpp",
     "*RecordSlot = header + LowestRecordAreaOffset + used;",
     "*RecordSlot = header + LowestRecordAreaOffset + used / 2;", "hob_list_fuzzer", 100000),
    ("chosen-guid-in-last-pending", "the chosen GUID written into the last PendingSelectionHob, not the first",
     "core/lockdown.cpp", "  EFI_GUID* pending = FindPendingSelection();\n",
     "  EFI_GUID* pending = nullptr;\n"
     "  for (EFI_HOB_GENERIC_HEADER* hob = NextGuidHobOfLength(&PendingSelectionHobGuid, PendingSelectionHobLength,\n"
     "                                                         GetHobListStart());\n"
     "       hob != nullptr; hob = NextGuidHobOfLength(&PendingSelectionHobGuid, PendingSelectionHobLength,\n"
     "                                                 reinterpret_cast<uint8_t*>(hob) + HobLengthOf(hob))) {\n"
     "    pending = static_cast<EFI_GUID*>(GuidHobData(hob));\n"
     "  }\n", "hob_list_fuzzer", 100000),
    ("name-read-past-short-hob", "a device's name read past a CandidateDeviceHob or ActiveDeviceHob shorter than "
     "its 48-byte layout (and the entry used)", "router/router.cpp",
     "return NextGuidHobOfLength(Name, ActiveDeviceHobLength, Start);",
     "return NextGuidHobOfLength(Name, GUID_HOB_DATA_OFFSET, Start);", "hob_list_fuzzer", 100000),
    ("end-of-list-off-by-one", "a HOB running one byte past the end-of-list HOB taken as a HOB of the list",
     "platform/hob.cpp", "length > end - here) {", "length > end - here + 1) {", "hob_list_fuzzer", 100000),
    ("zero-pending-names-a-device", "a zero pending selection naming a candidate that carries the zero GUID",
     "router/router.cpp", "  if (GuidEquals(DeviceGuid, &ZeroGuid)) {\n    return nullptr;\n  }\n", "",
     "hob_list_fuzzer", 100000),
    ("log-hob-behind-a-broken-walk", "a new log HOB created where no walk reaches it", "perf/perf_log.cpp",
     "  if (ReachableEndOfHobList(from) == nullptr) return EFI_OUT_OF_RESOURCES;\n", "", "hob_list_fuzzer",
     100000),
    ("response-size-check-dropped", "the CRB transport's check of the response size against the caller's buffer "
     "dropped", "dtpm/crb_transport.cpp", "  if (*OutputSize < responseSize) return FinalExit(EFI_BUFFER_TOO_SMALL);\n",
     "", "discrete_fuzzer", 100000),
    ("burst-count-wait-unbounded", "the FIFO's wait for a non-zero burst count without its bound",
     "dtpm/fifo_transport.cpp", "if (elapsed >= FifoBurstCountTimeout) return EFI_TIMEOUT;",
     "if (elapsed >= FifoBurstCountTimeout && PollStepMicroseconds == 0) return EFI_TIMEOUT;", "discrete_fuzzer",
     100000),
    ("locality-granted-inverted", "the CRB-only device's locality-granted test inverted", "crbonly/crbonly.cpp",
     "  return (Value & (TPM_LOC_STATE_VALID | TPM_LOC_STATE_ASSIGNED)) == (TPM_LOC_STATE_VALID | "
     "TPM_LOC_STATE_ASSIGNED) &&\n         (Value & TPM_LOC_STATE_ACTIVE_LOCALITY) == 0;",
     "  return !((Value & (TPM_LOC_STATE_VALID | TPM_LOC_STATE_ASSIGNED)) == (TPM_LOC_STATE_VALID | "
     "TPM_LOC_STATE_ASSIGNED) &&\n           (Value & TPM_LOC_STATE_ACTIVE_LOCALITY) == 0);", "crbonly_fuzzer",
     100000),
]
# The same fault, for the whole module's target: on a register model that
# keeps to its protocol the CRB-only lockdown must reach the TPM.
FAULTS.append(("locality-granted-inverted-in-a-boot",) + FAULTS[-1][1:5] + ("hob_list_fuzzer", 100000))

# Headers a planted fault needs besides the file's own.
EXTRA_INCLUDES = {"chosen-guid-in-last-pending": ('#include "platform/memory.h"\n',
                                                  '#include "platform/hob.h"\n#include "platform/memory.h"\n')}

REPORTS = ("fuzz invariant broken", "ERROR: AddressSanitizer", "runtime error:", "ERROR: libFuzzer",
           "ERROR: UndefinedBehaviorSanitizer")


def run(command, cwd, **kwargs):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, **kwargs)


def copy_tree():
    """The tree's files as they are now (tracked and new), into the scratch copy."""
    listed = run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], ROOT, check=True).stdout
    for path in filter(None, listed.split("\0")):
        source = os.path.join(ROOT, path)
        if not os.path.isfile(source):
            continue
        target = os.path.join(SCRATCH, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.exists(target) or open(source, "rb").read() != open(target, "rb").read():
            shutil.copy2(source, target)


def plant(fault):
    name, _, path, old, new, _, _ = fault
    target = os.path.join(SCRATCH, path)
    text = open(os.path.join(ROOT, path)).read()
    if text.count(old) != 1:
        raise SystemExit(f"plant_faults: {name}: the text to change is not in {path} exactly once")
    planted = text.replace(old, new)
    if name in EXTRA_INCLUDES:
        planted = planted.replace(*EXTRA_INCLUDES[name], 1)
    open(target, "w").write(planted)
    return text


def hunt(fault):
    """Executions until the target reported the fault, or None within the bound."""
    name, _, path, _, _, target, bound = fault
    original = plant(fault)
    try:
        built = run(["cmake", "--build", "build/fuzz", "--target", target, "-j", os.environ.get("PLANT_JOBS", "4")],
                    SCRATCH)
        if built.returncode != 0:
            raise SystemExit(f"plant_faults: {name}: the target does not build:\n{built.stdout[-3000:]}")
        with tempfile.TemporaryDirectory(prefix="planted-") as work:
            corpus = os.path.join(work, "corpus")
            shutil.copytree(os.path.join(ROOT, "fuzz", "corpus", target), corpus)
            result = run([os.path.join(SCRATCH, "build", "fuzz", "fuzz", target), f"-runs={bound}", "-seed=1",
                          "-timeout=10", "-rss_limit_mb=2048", "-print_final_stats=1",
                          f"-artifact_prefix={work}/", corpus], work)
        output = result.stdout + result.stderr
        if result.returncode == 0 or not any(report in output for report in REPORTS):
            return None, ""
        executed = re.search(r"stat::number_of_executed_units:\s*(\d+)", output)
        reason = next(line for line in output.splitlines() if any(report in line for report in REPORTS))
        return (int(executed.group(1)) if executed else None), reason.strip()
    finally:
        open(os.path.join(SCRATCH, path), "w").write(original)


def main(argv):
    if "--help" in argv or "-h" in argv:
        print(__doc__)
        return 0
    if "--list" in argv:
        for name, what, path, _, _, target, bound in FAULTS:
            print(f"{name:32} {target:16} {bound:>8}  {path}: {what}")
        return 0
    names = [f[0] for f in FAULTS]
    unknown = [a for a in argv if a not in names]
    if unknown:
        print(f"plant_faults: unknown fault {unknown[0]} (see --list)", file=sys.stderr)
        return 2
    chosen = [f for f in FAULTS if not argv or f[0] in argv]

    copy_tree()
    configured = run(["cmake", "--preset", "fuzz"], SCRATCH)
    if configured.returncode != 0:
        raise SystemExit(f"plant_faults: the fuzz preset does not configure:\n{configured.stdout[-3000:]}")

    rows, missed = [], 0
    for fault in chosen:
        name, what, _, _, _, target, bound = fault
        print(f"--- {name}: {what} ({target}, at most {bound:,} executions)", flush=True)
        executed, reason = hunt(fault)
        if reason:
            print(f"    found after {executed:,} executions: {reason}" if executed else f"    found: {reason}",
                  flush=True)
        else:
            missed += 1
            print("    NOT FOUND", flush=True)
        rows.append((what, target, bound, f"{executed:,}" if executed else ("found" if reason else "not found")))

    print()
    print("| fault | target | bound (executions) | executions to find |")
    print("|---|---|---|---|")
    for what, target, bound, found in rows:
        print(f"| {what} | `{target}` | {bound:,} | {found} |")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
