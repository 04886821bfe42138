#!/usr/bin/env python3
"""Reads tpmpei-run's --timeline files as any trace-event reader would.

An independent check of the format: the schema below is written from the
public description of the Trace Event Format (JSON object form: a
"traceEvents" array; each event's name, ph, pid, tid, ts in microseconds,
the phase's own fields; metadata events naming processes and threads), not
from the tool's code. On top of the schema, what a viewer needs to draw the
file as meant: every track named, complete events on one track nested and
never partly overlapping, instants on their own track.

Usage: trace_event_check.py TPMPEI_RUN   (runs the tool on a few boots)
"""
import json
import os
import subprocess
import sys
import tempfile

NUMBER = (int, float)

# Fields every event has, and the extra fields of each phase used here.
COMMON = {"name": str, "ph": str, "pid": int, "tid": int}
PHASES = {
    "X": {"required": {"ts": NUMBER, "dur": NUMBER}, "optional": {"cat": str, "args": dict}},
    "B": {"required": {"ts": NUMBER}, "optional": {"cat": str, "args": dict}},
    "E": {"required": {"ts": NUMBER}, "optional": {"cat": str, "args": dict}},
    "i": {"required": {"ts": NUMBER}, "optional": {"cat": str, "args": dict, "s": str}},
    "I": {"required": {"ts": NUMBER}, "optional": {"cat": str, "args": dict, "s": str}},
    "M": {"required": {"args": dict}, "optional": {"cat": str, "ts": NUMBER}},
}
INSTANT_SCOPES = {"g", "p", "t"}
METADATA = {
    "process_name": ("name", str),
    "process_labels": ("labels", str),
    "process_sort_index": ("sort_index", int),
    "thread_name": ("name", str),
    "thread_sort_index": ("sort_index", int),
}
TOP_LEVEL = {"traceEvents": list, "displayTimeUnit": str}


def is_type(value, kind):
    if kind is int or kind == NUMBER:
        if isinstance(value, bool):
            return False
    return isinstance(value, kind)


def check_schema(doc):
    errors = []
    if not isinstance(doc, dict):
        return ["the document is not an object"]
    for key, kind in TOP_LEVEL.items():
        if key in doc and not is_type(doc[key], kind):
            errors.append(f"{key} is not a {kind}")
    if "traceEvents" not in doc:
        errors.append("no traceEvents")
        return errors
    if doc.get("displayTimeUnit", "ms") not in ("ms", "ns"):
        errors.append("displayTimeUnit is neither ms nor ns")
    for n, event in enumerate(doc["traceEvents"]):
        where = f"event {n} ({event.get('name') if isinstance(event, dict) else event!r})"
        if not isinstance(event, dict):
            errors.append(f"{where}: not an object")
            continue
        for key, kind in COMMON.items():
            if not is_type(event.get(key), kind):
                errors.append(f"{where}: {key} missing or not {kind}")
        phase = PHASES.get(event.get("ph"))
        if phase is None:
            errors.append(f"{where}: phase {event.get('ph')!r} not one of {sorted(PHASES)}")
            continue
        for key, kind in phase["required"].items():
            if not is_type(event.get(key), kind):
                errors.append(f"{where}: {key} missing or not {kind}")
        for key, kind in phase["optional"].items():
            if key in event and not is_type(event[key], kind):
                errors.append(f"{where}: {key} is not {kind}")
        if event.get("ph") == "X" and is_type(event.get("dur"), NUMBER) and event["dur"] < 0:
            errors.append(f"{where}: negative duration")
        if event.get("ph") in ("i", "I") and event.get("s", "t") not in INSTANT_SCOPES:
            errors.append(f"{where}: instant scope {event.get('s')!r}")
        if event.get("ph") == "M":
            field = METADATA.get(event.get("name"))
            if field is None:
                errors.append(f"{where}: unknown metadata event")
            elif not is_type(event["args"].get(field[0]), field[1]):
                errors.append(f"{where}: args.{field[0]} missing or not {field[1]}")
    return errors


def check_tracks(doc):
    """What a viewer needs: named process and tracks, proper nesting."""
    errors = []
    events = doc["traceEvents"]
    meta = [e for e in events if e["ph"] == "M"]
    timed = [e for e in events if e["ph"] != "M"]
    if not any(e["name"] == "process_name" for e in meta):
        errors.append("the process has no name")
    named = {(e["pid"], e["tid"]) for e in meta if e["name"] == "thread_name"}
    for e in timed:
        if (e["pid"], e["tid"]) not in named:
            errors.append(f"{e['name']}: on an unnamed track {e['tid']}")
    # Viewers take the microseconds to whole nanoseconds; so does the check,
    # so that slices that meet are not seen to overlap by a rounding.
    tracks = {}
    for e in timed:
        if e["ph"] == "X":
            start = round(e["ts"] * 1000)
            tracks.setdefault((e["pid"], e["tid"]), []).append((start, start + round(e["dur"] * 1000), e["name"]))
    for track, slices in tracks.items():
        slices.sort(key=lambda s: (s[0], -s[1]))
        open_slices = []
        for start, end, name in slices:
            while open_slices and open_slices[-1][1] <= start:
                open_slices.pop()
            if open_slices and end > open_slices[-1][1]:
                errors.append(f"track {track[1]}: {name} overlaps {open_slices[-1][2]} without nesting")
            open_slices.append((start, end, name))
    return errors


def timeline(tool, args):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "timeline.json")
        run = subprocess.run([tool, "--timeline", path] + args, capture_output=True, text=True)
        if run.returncode != 0:
            raise SystemExit(f"{args}: exit {run.returncode}: {run.stderr}")
        with open(path) as f:
            return json.load(f)


def track_of(doc, name):
    for e in doc["traceEvents"]:
        if e["ph"] == "M" and e["name"] == "thread_name" and e["args"]["name"].startswith(name):
            return e["tid"]
    return None


def main():
    tool = sys.argv[1]
    failures = []
    scenarios = {
        "crb": [],
        "crb-only": ["--hardware", "crb-only", "--crb-only-enabled", "1"],
        "fifo-burst-0": ["--hardware", "fifo", "--burst-count", "0"],
        "first-boot": ["--interface-type-cache", "0xFF"],
        "tis": ["--hardware", "tis"],
    }
    docs = {}
    for name, args in scenarios.items():
        doc = docs[name] = timeline(tool, args)
        failures += [f"{name}: {e}" for e in check_schema(doc) + check_tracks(doc)]
    if failures:
        print("\n".join(failures))
        return 1

    def events(doc, **match):
        return [e for e in doc["traceEvents"] if all(e.get(k) == v for k, v in match.items())]

    # Each boot phase on a track of its own; a phase that took no virtual
    # time is an instant.
    for name, doc in docs.items():
        entry = events(doc, name="ModuleEntry")
        trigger = events(doc, name="LockdownTriggerGuid installed")
        if len(entry) != 1 or len(trigger) != 1 or entry[0]["tid"] == trigger[0]["tid"]:
            failures.append(f"{name}: the phases do not have a track each")
    entry = events(docs["crb"], name="ModuleEntry")[0]
    if entry["ph"] != "i":
        failures.append("crb: ModuleEntry took no time but is not an instant")

    # The performance marks: instants on the CRB-only device's track, each
    # inside one of that device's calls.
    doc = docs["crb-only"]
    device = track_of(doc, "CRB-only TPM device")
    calls = [e for e in events(doc, ph="X", tid=device)]
    marks = events(doc, cat="perf")
    if len(marks) != 8:
        failures.append(f"crb-only: {len(marks)} marks, not 8")
    for mark in marks:
        if mark["ph"] != "i" or mark["tid"] != device:
            failures.append(f"crb-only: {mark['name']} is not an instant on the device's track")
        elif not any(c["ts"] <= mark["ts"] <= c["ts"] + c["dur"] for c in calls):
            failures.append(f"crb-only: {mark['name']} at {mark['ts']} lies outside the device's calls")

    # The burst-count wait, which alternates between two registers, is there
    # with its 831 ms.
    waits = [e for e in events(docs["fifo-burst-0"], cat="wait") if e["ph"] == "X"]
    if not any("TPM_STS+1" in w["name"] and w["dur"] > 800000 for w in waits):
        failures.append("fifo-burst-0: no burst-count wait of over 800 ms: " + repr([w["name"] for w in waits]))

    if failures:
        print("\n".join(failures))
        return 1
    print(f"{len(docs)} timelines read and checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
