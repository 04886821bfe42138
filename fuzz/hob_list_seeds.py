#!/usr/bin/env python3
"""Writes the seeds of hob_list_fuzzer into fuzz/corpus/hob_list_fuzzer/.

Each seed is a platform and up to three blocks of raw HOBs, in the target's
input format (see the comment at the top of hob_list_fuzzer.cpp): the
hostile lists that once made the module hang or write past a HOB, and
well-formed boots on each kind of hardware. The numbers below are the
target's choices (tests/fuzz/hob_list_seeds_test.py holds them to it, and
the committed seeds to what this script writes).
"""
import os
import struct

# Hardware (platform byte 0): sim::TpmHardware's numbers.
TIS, FIFO, CRB, CRB_ONLY, NONE = range(5)
# Name choices.
ACTIVE, CANDIDATE, PENDING, LOCALITY, PERF_LOG, OTHER = range(6)
# Device choices for a data area that starts with a device GUID.
DISCRETE, CRB_ONLY_DEVICE, ZERO, OTHER_DEVICE = range(4)
RAW_LENGTH = 15  # length choice: the raw 16-bit length as it is


def platform(hardware, crb_only=2, discrete=2, selection=0, submits=2):
    # crb_only / discrete: token choice 0, 1, or 2 (enabled when the
    # hardware is that TPM); selection 0 none, 5 discrete, 6 CRB-only.
    return bytes([hardware, 0, crb_only, discrete, selection, 0, 0, 0, 0, 0, submits << 6 | 7])


def hob(name, length, device=None, log_header=False, content=b"", cut=None):
    out = bytes([0, name, RAW_LENGTH]) + struct.pack("<H", length)
    out += bytes([7]) + struct.pack("<H", cut) if cut is not None else bytes([0])
    if device is not None:
        kind = 1 | device << 2
    elif log_header:
        kind = 2  # UsedBytes 0, Full 0
    else:
        kind = 0
    return out + bytes([kind, len(content)]) + content


def block(*hobs):
    return bytes([len(hobs)]) + b"".join(hobs)


# The hardware's faults after the HOB blocks (ReadFaults): the execution
# time choice, the late signals, then one response choice per command.
FIFO_SIGNALS = ["AccessValid", "AccessActiveLocality", "StsCommandReady", "StsValid", "StsExpectClear",
                "StsDataAvail", "BurstCountSend", "BurstCountReceive"]
CRB_SIGNALS = ["LocStateValid", "LocStateAssigned", "LocStsGranted", "CtrlReqCmdReadyClear", "CtrlReqGoIdleClear",
               "CtrlStsIdleClear", "CtrlStsIdleSet", "CtrlStartClear"]


def late(signals, signal, never=False, polls=0, times=1):
    # Signal index, kind (0 never, 2: `polls`, up to 40), skip 0, times.
    if never:
        return bytes([signals.index(signal), 0, 0, times - 1])
    return bytes([signals.index(signal), 2, polls, 0, times - 1])


def raw_response(data):
    return bytes([3, 1]) + struct.pack("<H", len(data)) + data


def header_response(tag_index, size_index, code_index, body=b""):
    # Tag and code from the target's tables, the size field from its table.
    return bytes([3, 0, 1, tag_index, len(body)]) + body + bytes([1, size_index, 1, code_index])


NO_RESPONSE = bytes([0])


def faults(lateness=(), responses=()):
    return bytes([0, len(lateness)]) + b"".join(lateness) + b"".join(responses)


EMPTY = block()

SEEDS = {
    # A CandidateDeviceHob of length 0 naming another device: the walk used
    # to return it again and again, and the entry never returned.
    "candidate-length-0-other-device": platform(CRB) + block(hob(CANDIDATE, 0, device=OTHER_DEVICE)) + EMPTY + EMPTY,
    # A PerformanceLogHob of length 0 left before the trigger: the CRB-only
    # device's first mark never returned.
    "log-length-0-before-trigger": platform(CRB_ONLY, crb_only=1, discrete=0)
    + EMPTY
    + block(hob(PERF_LOG, 0, log_header=True))
    + EMPTY,
    # PendingSelectionHobs with fewer than 16 data bytes before the entry:
    # the lockdown wrote the GUID over the next HOB's header.
    "pending-no-data": platform(CRB) + block(hob(PENDING, 24), hob(OTHER, 40)) + EMPTY + EMPTY,
    "pending-8-data-bytes": platform(FIFO)
    + block(hob(PENDING, 32, device=ZERO), hob(OTHER, 40))
    + EMPTY
    + EMPTY,
    # Device records' HOBs shorter than 48 bytes, read (and at
    # re-registration written) past their end.
    "active-40-bytes": platform(CRB, selection=5) + block(hob(ACTIVE, 40, device=DISCRETE), hob(OTHER, 40)) + EMPTY + EMPTY,
    "candidate-40-bytes": platform(TIS) + block(hob(CANDIDATE, 40, device=DISCRETE), hob(OTHER, 40)) + EMPTY + EMPTY,
    # HOBs shorter than their header, and a HOB running past the end.
    "length-7-before-entry": platform(CRB) + block(hob(OTHER, 7)) + EMPTY + EMPTY,
    "past-the-end-late": platform(CRB_ONLY, crb_only=1, discrete=0) + EMPTY + block(hob(OTHER, 0x4000, cut=16)) + EMPTY,
    # A HOB that runs one byte into the end-of-list HOB (40 bytes long, 39
    # given) before a CRB-only lockdown: no walk may step over it, so the
    # lockdown's marks find no log HOB and must create none.
    "one-byte-past-the-end-late": platform(CRB_ONLY, crb_only=1, discrete=0)
    + EMPTY
    + block(hob(OTHER, 40, cut=31))
    + EMPTY,
    # A GUID HOB of 9 bytes, the last of the list, when the CRB-only device
    # (selected) looks for its LocalityStateHob: its name would lie beyond
    # the end of the list. A log HOB with room comes first, so that the
    # command's start mark creates nothing after it.
    "short-guid-hob-at-the-end": platform(CRB_ONLY, crb_only=1, discrete=0, selection=6, submits=1)
    + block(hob(PERF_LOG, 36 + 58 * 3, log_header=True))
    + EMPTY
    + block(hob(OTHER, 9, cut=1)),
    # Well-formed lists: a boot on each hardware, a log HOB with room, a
    # LocalityStateHob.
    "well-formed-crb-only-log": platform(CRB_ONLY, crb_only=1, discrete=0)
    + block(hob(LOCALITY, 28, content=b"\x00\x00\x00\x00"))
    + block(hob(PERF_LOG, 36 + 58 * 3, log_header=True))
    + EMPTY,
}
# The same lockdowns on hardware that misbehaves: locality never granted,
# a burst count that comes late, a response of five raw bytes, a response
# larger than the HierarchyControl buffer (size 148), one larger than the
# CRB-only TPM's data buffer (3969).
THREE_EMPTY = EMPTY + EMPTY + EMPTY
SEEDS["late-locality-crb-only"] = platform(CRB_ONLY, crb_only=1, discrete=0) + THREE_EMPTY + faults(
    [late(CRB_SIGNALS, "LocStsGranted", never=True)])
SEEDS["late-burst-count-tis"] = platform(TIS) + THREE_EMPTY + faults([late(FIFO_SIGNALS, "BurstCountSend", polls=10)])
SEEDS["raw-startup-response-fifo"] = platform(FIFO) + THREE_EMPTY + faults(
    responses=[raw_response(b"\x80\x01\x00\x00\x00")])
SEEDS["oversized-hierarchy-response-crb"] = platform(CRB) + THREE_EMPTY + faults(
    responses=[NO_RESPONSE, header_response(0, 7, 0)])
SEEDS["oversized-response-crb-only"] = platform(CRB_ONLY, crb_only=1, discrete=0, submits=2) + THREE_EMPTY + faults(
    responses=[header_response(0, 10, 0)])
for hardware, name in ((TIS, "tis"), (FIFO, "fifo"), (CRB, "crb"), (CRB_ONLY, "crb-only"), (NONE, "none")):
    SEEDS["well-formed-" + name] = platform(hardware, crb_only=2, discrete=2) + EMPTY + EMPTY + EMPTY
    SEEDS["well-formed-selected-" + name] = (
        platform(hardware, crb_only=2, discrete=2, selection=6 if hardware == CRB_ONLY else 5, submits=3)
        + EMPTY
        + EMPTY
        + EMPTY
    )

DIRECTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "hob_list_fuzzer")


def main():
    os.makedirs(DIRECTORY, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(DIRECTORY, "seed-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
