#!/usr/bin/env python3
"""`./run.sh qemu`: boots the module in QEMU's q35 machine from the reset
vector, against QEMU's own TPM device models backed by a fresh swtpm, and
reports what happened, as a simulator run does: the verdict, the module's
device calls, the TPM's hierarchies read back, the router HOBs, the PCD
tokens, the performance records. Everything is read from the board's
debug console (board/README.md: the result line).

Options take the simulator's names and values where they apply; see --help.
Exit status: 0 when the boot ran, whatever the TPM's state; 2 for a bad
option; 1 when the run could not be set up or the board failed; 3 when
--expect was given and the outcome differs.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

PASS_STATUS = (0x5A << 1) | 1  # the board's codes through isa-debug-exit
UNEXPECTED_STATUS = (0x33 << 1) | 1
FAIL_STATUS = (0x2D << 1) | 1
RUN_LIMIT_SECONDS = 60  # a boot takes well under a second

DEVICE_GUIDS = {
    "none": "00000000-0000-0000-0000-000000000000",
    "discrete": "286BF25A-C2C3-408C-B3B4-25E6758B7317",
    "crb-only": "93D66F66-55DA-4F03-9B5F-32CF9E543B3A",
}
HARDWARE = {
    # option value: (QEMU device, interface, presence register device, default interface type cache)
    "fifo": ("tpm-tis", "PTP FIFO", False, 1),
    "crb": ("tpm-crb", "PTP CRB", False, 2),
    "crb-only": ("tpm-crb", "CRB (the CRB-only TPM)", True, 0xFF),
    "none": (None, "nothing", False, 0xFF),
}
INTERFACE_TYPES = {0: "TIS", 1: "PTP FIFO", 2: "PTP CRB", 3: "absent", 0xFF: "not yet detected"}
PERF_MEANINGS = {
    0x3400: "start of a CRB-only command",
    0x3401: "end: success",
    0x3403: "end: bad arguments",
    0x3404: "end: the command could not be sent",
    0x3405: "end: the response could not be received",
}
EFI_STATUS_CODES = {
    "EFI_SUCCESS": 0, "EFI_INVALID_PARAMETER": 0x80000002, "EFI_UNSUPPORTED": 0x80000003,
    "EFI_BUFFER_TOO_SMALL": 0x80000005, "EFI_NOT_READY": 0x80000006, "EFI_DEVICE_ERROR": 0x80000007,
    "EFI_OUT_OF_RESOURCES": 0x80000009, "EFI_NOT_FOUND": 0x8000000E, "EFI_ACCESS_DENIED": 0x8000000F,
    "EFI_TIMEOUT": 0x80000012,
}
RESPONSE_CODES = {
    "TPM_RC_SUCCESS": 0x000, "TPM_RC_BAD_TAG": 0x01E, "TPM_RC_VALUE": 0x084, "TPM_RC_HIERARCHY": 0x085,
    "TPM_RC_AUTH_FAIL": 0x08E, "TPM_RC_BAD_AUTH": 0x0A2, "TPM_RC_INITIALIZE": 0x100, "TPM_RC_FAILURE": 0x101,
    "TPM_RC_SEQUENCE": 0x103, "TPM_RC_DISABLED": 0x120, "TPM_RC_AUTH_MISSING": 0x125, "TPM_RC_REBOOT": 0x130,
    "TPM_RC_COMMAND_SIZE": 0x142, "TPM_RC_COMMAND_CODE": 0x143, "TPM_RC_LOCALITY": 0x907,
    "TPM_RC_YIELDED": 0x908, "TPM_RC_CANCELED": 0x909, "TPM_RC_TESTING": 0x90A, "TPM_RC_LOCKOUT": 0x921,
    "TPM_RC_RETRY": 0x922, "TPM_RC_NV_UNAVAILABLE": 0x923,
}
GUID_RE = re.compile(r"^\{?([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})\}?$")


class OptionError(Exception):
    pass


# The simulator's options that have no counterpart here, and why.
SIMULATOR_ONLY = {
    "--idle-bypass": "QEMU's tpm-crb model has its own idle-bypass capability",
    "--burst-count": "QEMU's tpm-tis model has its own burst count",
    "--presence": "the presence register is there with --hardware crb-only and absent otherwise",
    "--tpm-state": "each run starts a fresh swtpm",
    "--tpm-server": "each run starts its own swtpm behind QEMU's TPM device",
    "--trace": "QEMU's register accesses are not recorded",
    "--timeline": "a QEMU run has no virtual time axis",
}


def refuse_simulator_only(argv):
    for arg in argv:
        name = arg.split("=", 1)[0]
        if name in SIMULATOR_ONLY:
            raise OptionError(f"{name} does not apply to a QEMU run: {SIMULATOR_ONLY[name]}")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise OptionError(message)


def number(limit):
    """Decimal or 0x-prefixed hexadecimal; leading zeros are decimal."""
    def parse(text):
        if not re.fullmatch(r"0[xX][0-9A-Fa-f]+|[0-9]+", text):
            raise argparse.ArgumentTypeError(f"'{text}' is not a number (decimal or 0x-prefixed hexadecimal)")
        value = int(text, 16) if text[:2].lower() == "0x" else int(text, 10)
        if value > limit:
            raise argparse.ArgumentTypeError(f"{text} is larger than {limit:#x}")
        return value
    return parse


def boolean(text):
    value = number(1)(text)
    return value


def selection(text):
    if text in DEVICE_GUIDS:
        return text
    match = GUID_RE.match(text)
    if not match or (text.startswith("{") != text.endswith("}")):
        raise argparse.ArgumentTypeError(f"'{text}' is neither none, discrete, crb-only nor a GUID in registry format")
    return match.group(1).upper()


def hardware(text):
    if text == "tis":
        raise argparse.ArgumentTypeError("tis is not available in QEMU: its tpm-tis device presents the PTP FIFO "
                                         "interface (use --hardware fifo)")
    if text not in HARDWARE:
        raise argparse.ArgumentTypeError(f"'{text}' is not one of fifo, crb, crb-only, none")
    return text


def parse_options(argv):
    parser = Parser(prog="./run.sh qemu", add_help=False, allow_abbrev=False, description=(
        "Boots the module in QEMU (q35, from the reset vector) against QEMU's TPM device models backed by a "
        "fresh swtpm, and reports the verdict, the module's device calls, the TPM's hierarchies read back, "
        "the router HOBs, the PCD tokens and the performance records. Numbers are decimal or 0x-prefixed "
        "hexadecimal."))
    parser.add_argument("--hardware", type=hardware, default="crb", metavar="fifo|crb|crb-only|none",
                        help="what answers at 0xFED40000: QEMU's tpm-tis (the PTP FIFO interface), tpm-crb, "
                        "tpm-crb as the CRB-only TPM with its presence register (a PCI device at 00:16.0), or "
                        "nothing (default crb; tis is refused: QEMU's tpm-tis presents the PTP FIFO interface)")
    parser.add_argument("--select", type=selection, default="none", metavar="none|discrete|crb-only|GUID",
                        help="token 208 TpmDeviceSelection (default none)")
    parser.add_argument("--discrete-enabled", type=boolean, default=1, metavar="0|1",
                        help="token 35 DiscreteTpmEnabled (default 1)")
    parser.add_argument("--crb-only-enabled", type=boolean, default=0, metavar="0|1",
                        help="token 48 CrbOnlyTpmEnabled (default 0)")
    parser.add_argument("--interface-type-cache", type=number(0xFF), metavar="N",
                        help="token 3 InterfaceTypeCache before the boot (default: fifo 1, crb 2, 0xFF for "
                        "crb-only and none)")
    parser.add_argument("--idle-bypass-cache", type=number(0xFF), default=0xFF, metavar="N",
                        help="token 25 IdleBypassCache before the boot (default 0xFF)")
    parser.add_argument("--boot-mode", choices=("normal", "s3"), default="normal",
                        help="the boot mode the PEI foundation reports (default normal)")
    parser.add_argument("--locality-hob", type=number(0xFFFFFFFF), metavar="VALUE",
                        help="create a LocalityStateHob holding VALUE before the module runs (0: nothing "
                        "recorded yet); default: no such HOB")
    parser.add_argument("--expect", choices=("locked", "open"),
                        help="exit status 3 when the TPM does not end so")
    parser.add_argument("--json", action="store_true", help="print one JSON document instead of the summary")
    parser.add_argument("--flash", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--help", action="store_true", help="this text")
    options = parser.parse_args(argv)
    if options.interface_type_cache is None:
        options.interface_type_cache = HARDWARE[options.hardware][3]
    return options, parser


# --- the run


def boot(options, flash, work):
    console = os.path.join(work, "console.txt")
    qemu = [shutil.which("qemu-system-i386") or "qemu-system-i386", "-M", "q35", "-accel", "tcg", "-bios", flash,
            "-no-reboot", "-display", "none", "-nodefaults", "-debugcon", "file:" + console, "-device",
            "isa-debug-exit"]
    swtpm = None
    listener = None
    device, _, presence, _ = HARDWARE[options.hardware]
    if device is not None:
        state = os.path.join(work, "state")
        os.mkdir(state)
        path = os.path.join(work, "ctrl.sock")
        # Listening before swtpm starts (it inherits the socket): QEMU can
        # connect at once.
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(1)
        swtpm_program = shutil.which("swtpm")
        if swtpm_program is None:
            raise RuntimeError("swtpm is not installed (scripts/install-deps.sh installs it)")
        swtpm = subprocess.Popen([swtpm_program, "socket", "--tpm2", "--tpmstate", f"dir={state}", "--ctrl",
                                  f"type=unixio,fd={listener.fileno()}", "--terminate", "--log",
                                  "file=" + os.path.join(work, "swtpm.log")], pass_fds=(listener.fileno(),),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        listener.close()
        qemu += ["-chardev", f"socket,id=chrtpm,path={path}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device",
                 f"{device},tpmdev=tpm0"]
    if presence:
        qemu += ["-device", "edu,bus=pcie.0,addr=0x16"]
    for key, value in settings(options):
        qemu += ["-fw_cfg", f"name=opt/tpmpei/{key},string={value}"]
    try:
        run = subprocess.run(qemu, capture_output=True, text=True, timeout=RUN_LIMIT_SECONDS)
    except FileNotFoundError:
        raise RuntimeError("qemu-system-i386 is not installed (scripts/install-deps.sh installs it)")
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"QEMU did not end within {RUN_LIMIT_SECONDS} s")
    finally:
        if swtpm is not None:
            swtpm.terminate()  # it ends by itself once QEMU has gone (--terminate)
            swtpm.wait()
    text = open(console, errors="replace").read() if os.path.exists(console) else ""
    return run.returncode, text, run.stderr, qemu


def settings(options):
    pairs = [("scenario", "run-sh-qemu"), ("bootmode", options.boot_mode),
             ("pcd3", str(options.interface_type_cache)), ("pcd25", str(options.idle_bypass_cache)),
             ("pcd35", str(options.discrete_enabled)), ("pcd48", str(options.crb_only_enabled)),
             ("pcd208", options.select)]
    if options.locality_hob is not None:
        pairs.append(("localityhob", str(options.locality_hob)))
    # The board's pass code then means "locked as expected"; without --expect
    # either outcome is a completed run.
    pairs.append(("expect", options.expect or "locked"))
    return pairs


# --- what the console says


def parse_console(console):
    fields, calls, dispatch, stamps = None, [], [], []
    for line in console.splitlines():
        if line.startswith("result "):
            fields = dict(word.split("=", 1) for word in line.split()[1:] if "=" in word)
        elif line.startswith("board: call "):
            words = line.split()[2:]
            call = {"device": words[0], "step": words[1], "status": words[2] if len(words) > 2 else None,
                    "response_code_name": words[3] if len(words) > 3 else None}
            calls.append(call)
        elif line.startswith("board: PEIM "):
            dispatch.append(line[len("board: PEIM "):])
        elif line.startswith("board: perf "):
            words = line.split()
            stamps.append((int(words[2], 16), int(words[3], 16)))
    return fields, calls, dispatch, stamps


def bit(fields, key):
    value = fields.get(key, "-")
    return None if value == "-" else value == "1"


def hex_of(names, name):
    return f" ({names[name]:#x})" if name in names else ""


def selection_text(options):
    if options.select in DEVICE_GUIDS:
        return options.select
    return options.select


def verdict_of(fields, options):
    verdict = fields.get("verdict", "open:unknown")
    if verdict == "locked":
        return {"outcome": "locked", "reason": None, "detail": None}
    reason = verdict.split(":", 1)[1] if ":" in verdict else "unknown"
    enabled = [name for key, name in (("ph", "platform"), ("sh", "owner"), ("eh", "endorsement"))
               if fields.get(key) == "1"]
    if reason == "no-tpm-enabled":
        detail = (f"no TPM is enabled (DiscreteTpmEnabled {fields.get('pcd35')}, "
                  f"CrbOnlyTpmEnabled {fields.get('pcd48')})")
    elif reason == "device-selected":
        name = fields.get("pcd208")
        detail = (f"a device is selected (TpmDeviceSelection {options.select if name == 'other' else name}), "
                  "so the lockdown is left to it")
    elif reason == "interface-type-not-cached":
        value = int(fields.get("pcd3", "0xff"), 16)
        detail = (f"the discrete TPM's interface type is not cached yet (InterfaceTypeCache {value:#04X}"
                  f"{': the first boot' if value == 0xFF else ''})").replace("0X", "0x")
    elif reason == "crb-only-absent":
        detail = f"the CRB-only TPM is absent (presence register {fields.get('presence')})"
    elif reason == "no-device":
        detail = "no device could be reached: the chosen TPM is not a candidate"
    elif reason == "step-failed":
        parts = fields.get("failed", "?:?").split(":")
        detail = f"{parts[0]} failed with {parts[1]}"
        if len(parts) > 2:
            detail += f" and response code {parts[2]}{hex_of(RESPONSE_CODES, parts[2])}"
    elif reason == "not-triggered":
        detail = "the lockdown never ran: the module was not dispatched, so its trigger callback was never armed"
    elif reason == "hierarchies-enabled":
        detail = f"the TPM reports {', '.join(enabled) or 'a hierarchy'} enabled after the boot"
    elif reason == "hierarchies-unread":
        detail = f"the TPM's hierarchies could not be read back after the boot (rc {fields.get('rc')})"
    else:
        detail = verdict
    return {"outcome": "open", "reason": reason, "detail": detail}


def router_of(fields):
    router = fields.get("router", "empty")
    guid = lambda name: DEVICE_GUIDS.get(name, name)
    if router.startswith("active:"):
        return {"active": guid(router[7:]), "pending_selection": None, "candidates": []}
    if router.startswith("pending:"):
        pending, _, candidates = router[8:].partition(";candidates:")
        return {"active": None, "pending_selection": None if pending == "-" else guid(pending),
                "candidates": [guid(c) for c in candidates.split(",") if c]}
    return {"active": None, "pending_selection": None, "candidates": []}


def document(options, fields, calls, dispatch, stamps, status, engine):
    pcd_before = {
        "interface_type_cache": options.interface_type_cache,
        "idle_bypass_cache": options.idle_bypass_cache,
        "discrete_enabled": bool(options.discrete_enabled),
        "crb_only_enabled": bool(options.crb_only_enabled),
        "selection": DEVICE_GUIDS.get(options.select, options.select),
    }
    selected = fields.get("pcd208", "none")
    pcd = {
        "interface_type_cache": int(fields.get("pcd3", "0x0"), 16),
        "idle_bypass_cache": int(fields.get("pcd25", "0x0"), 16),
        "discrete_enabled": fields.get("pcd35") == "1",
        "crb_only_enabled": fields.get("pcd48") == "1",
        "selection": DEVICE_GUIDS.get(selected, pcd_before["selection"] if selected == "other" else selected),
    }
    locality = fields.get("locstate", "-")
    return {
        "verdict": verdict_of(fields, options),
        "platform": {"machine": "qemu q35", "hardware": options.hardware, "device": HARDWARE[options.hardware][0],
                     "presence": fields.get("presence"), "boot_mode": options.boot_mode, "engine": engine},
        "dispatched": fields.get("dispatched", "none").split(",") if fields.get("dispatched") != "none" else [],
        "dispatch_log": dispatch,
        "commands": [{"device": c["device"], "code": c["step"], "status": c["status"],
                      "response_code": RESPONSE_CODES.get(c["response_code_name"]) if c["response_code_name"] else None,
                      "response_code_name": c["response_code_name"]} for c in calls],
        "tpm": {"ph_enable": bit(fields, "ph"), "sh_enable": bit(fields, "sh"), "eh_enable": bit(fields, "eh"),
                "started_by_board": fields.get("startup") not in ("none", "-", None),
                "query": {"device": fields.get("device"), "request_use": fields.get("use"),
                          "response_code": fields.get("rc")}},
        "router": router_of(fields),
        "pcd_before": pcd_before,
        "pcd": pcd,
        "interface_id": fields.get("ifid"),
        "interface_selector_locked": fields.get("lock") == "1",
        "crb_idle": bit(fields, "crbidle"),
        "locality_state_hob": None if locality == "-" else int(locality, 16),
        "perf_records": [{"id": record_id, "timestamp_ns": stamp, "meaning": PERF_MEANINGS.get(record_id, "other")}
                         for record_id, stamp in stamps],
        "expect": options.expect,
        "board_exit_status": status,
    }


def on_off(value):
    return "-" if value is None else ("enabled" if value else "disabled")


def pcd_text(p):
    interface = INTERFACE_TYPES.get(p["interface_type_cache"], "unknown")
    selection = {v: k for k, v in DEVICE_GUIDS.items()}.get(p["selection"], p["selection"])
    return (f"selection {selection}, discrete enabled {int(p['discrete_enabled'])}, CRB-only enabled "
            f"{int(p['crb_only_enabled'])}, interface type {p['interface_type_cache']:#04x} ({interface}), "
            f"idle bypass {p['idle_bypass_cache']:#04x}").replace("0X", "0x")


def summary(doc):
    v = doc["verdict"]
    names = {v2: k for k, v2 in DEVICE_GUIDS.items()}
    router = doc["router"]
    lines = [f"verdict: {'locked' if v['outcome'] == 'locked' else 'open: ' + v['detail']}",
             f"Platform:  QEMU q35, {doc['platform']['device'] or 'no TPM device'} ({doc['platform']['hardware']}); "
             f"TPM engine: {doc['platform']['engine']}; boot mode {doc['platform']['boot_mode']}",
             f"PCD in:    {pcd_text(doc['pcd_before'])}",
             f"Dispatch:  {'; '.join(doc['dispatch_log']) or 'nothing'}",
             "Calls:" if doc["commands"] else "Calls:     none"]
    for c in doc["commands"]:
        rc = f", {c['response_code_name']}" if c["response_code_name"] else ""
        lines.append(f"  {c['device']:<9} {c['code']:<36} {c['status']}{rc}")
    tpm = doc["tpm"]
    lines.append(f"TPM:       platform {on_off(tpm['ph_enable'])}, owner {on_off(tpm['sh_enable'])}, endorsement "
                 f"{on_off(tpm['eh_enable'])} (read back by a later TPM user through the {tpm['query']['device']} "
                 f"record: RequestUse {tpm['query']['request_use']}, rc {tpm['query']['response_code']}"
                 f"{'; it had to start the TPM' if tpm['started_by_board'] else ''})")
    lines.append(f"Router:    active {names.get(router['active'], router['active'] or 'none')}; pending selection "
                 f"{names.get(router['pending_selection'], router['pending_selection'] or 'no HOB')}; candidates "
                 f"{', '.join(names.get(c, c) for c in router['candidates']) or 'none'}")
    lines.append(f"PCD out:   {pcd_text(doc['pcd'])}")
    lines.append(f"Selector:  interface selector {'locked' if doc['interface_selector_locked'] else 'not locked'} "
                 f"(TPM_INTERFACE_ID {doc['interface_id']})")
    locality = doc["locality_state_hob"]
    lines.append(f"Locality:  {'no LocalityStateHob' if locality is None else f'LocalityStateHob holds {locality:#x}'}")
    perf = doc["perf_records"]
    lines.append("Perf log:" if perf else "Perf log:  no records")
    for p in perf:
        lines.append(f"  {p['id']:#06x} at {p['timestamp_ns'] / 1e6:9.3f} ms  {p['meaning']}")
    return "\n".join(lines)


def main(argv):
    try:
        refuse_simulator_only(argv)
        options, parser = parse_options(argv)
    except OptionError as error:
        print(f"./run.sh qemu: {error}", file=sys.stderr)
        return 2
    if options.help:
        parser.print_help()
        return 0
    flash = options.flash or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "host", "board",
                                          "flash.bin")
    if not os.path.exists(flash):
        print(f"./run.sh qemu: no flash image at {flash}", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="tpmpei-qemu-") as work:
        try:
            status, console, qemu_errors, command = boot(options, flash, work)
        except (RuntimeError, OSError) as error:
            print(f"./run.sh qemu: {error}", file=sys.stderr)
            return 1
    fields, calls, dispatch, stamps = parse_console(console)
    if status not in (PASS_STATUS, UNEXPECTED_STATUS) or fields is None:
        failure = next((l for l in console.splitlines() if l.startswith("board: fail") or "exception" in l), None)
        reason = failure or (qemu_errors.strip().splitlines() or [f"QEMU exit status {status}"])[-1]
        print(f"./run.sh qemu: the boot did not complete: {reason}", file=sys.stderr)
        return 1
    engine = "swtpm via QEMU " + HARDWARE[options.hardware][0] if HARDWARE[options.hardware][0] else "none"
    doc = document(options, fields, calls, dispatch, stamps, status, engine)
    if options.json:
        print(json.dumps(doc, indent=2))
    else:
        print(summary(doc))
    if options.expect is not None and doc["verdict"]["outcome"] != options.expect:
        print(f"./run.sh qemu: expected {options.expect}, the TPM ended {doc['verdict']['outcome']}", file=sys.stderr)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
