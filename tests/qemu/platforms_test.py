#!/usr/bin/env python3
"""The same scenarios on both platforms of tpmpei-run: the simulator and the
QEMU board. Each document validates against tools/run_report.schema.json
with every field present or named absent; the fields both carry agree
(except those the schema marks platform-specific); each scenario's own
expectations hold on both, and the QEMU board's own account where only it
gives one. The options are refused alike, with the same messages.

  platforms_test.py TPMPEI_RUN FLASH_IMAGE
"""
import concurrent.futures
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import run_report  # noqa: E402

TOOL = None
FLASH = None
DISCRETE = "286BF25A-C2C3-408C-B3B4-25E6758B7317"
CRB_ONLY = "93D66F66-55DA-4F03-9B5F-32CF9E543B3A"
ZERO = "00000000-0000-0000-0000-000000000000"
LOCKDOWN = ["TPM2_Startup", "TPM2_HierarchyControl", "TPM2_HierarchyControl", "TPM2_HierarchyControl"]


def run(platform, args):
    words = ["qemu", "--flash", FLASH] if platform == "qemu" else []
    done = subprocess.run([TOOL, *words, *args], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def get(doc, path):
    """"a.b", and "a[].b" for the list of b over the array a."""
    head, _, rest = path.partition(".")
    if head.endswith("[]"):
        return [get(item, rest) if rest else item for item in doc[head[:-2]]]
    return get(doc[head], rest) if rest else doc[head]


# name, arguments, expected on both platforms, expected on the QEMU board
# alone, whether the shared fields are compared (the simulator's CRB model
# takes a platform's idle-bypass cache at its word, QEMU's does not).
SCENARIOS = [
    ("CrbLockdown", [], {
        "verdict.outcome": "locked", "commands[].code": LOCKDOWN + ["TPM2_Shutdown"],
        "commands[].hierarchy": [None, "endorsement", "owner", "platform", None],
        "router.candidates": [DISCRETE, CRB_ONLY], "router.pending_selection": ZERO, "pcd.interface_type_cache": 2,
    }, {"dispatched": ["BoardPcd", "TpmPei"], "tpm.started_by_board": False, "platform.device": "tpm-crb"}, True),
    ("FifoLockdownWithBytes", ["--hardware", "fifo", "--bytes"], {
        "verdict.outcome": "locked", "pcd.interface_type_cache": 1,
        "commands[].command_bytes": ["80010000000C000001440000",
                                     "80020000002000000121400000" "0C000000094000000900000000004000000B00",
                                     "80020000002000000121400000" "0C000000094000000900000000004000000100",
                                     "80020000002000000121400000" "0C000000094000000900000000004000000C00",
                                     "80010000000C000001450000"],
    }, {"platform.device": "tpm-tis", "crb_idle": None}, True),
    # The CRB-only TPM fitted is the one enabled (the discrete TPM is not):
    # Startup and three HierarchyControl, each with a start and an end mark.
    ("CrbOnlyLockdownOnS3Resume", ["--hardware", "crb-only", "--locality-hob", "0", "--boot-mode", "s3"], {
        "verdict.outcome": "locked", "commands[].code": LOCKDOWN, "commands[].device": ["crb-only"] * 4,
        "pcd_before.discrete_enabled": False, "pcd_before.crb_only_enabled": True,
        "perf_records[].id": [0x3400, 0x3401] * 4, "perf_records[].meaning":
            ["start of a CRB-only command", "end: success"] * 4, "platform.boot_mode": "s3",
    }, {
        # QEMU's TPM reports itself established (0x81), and during an S3
        # resume the CRB-only device sends it idle after each command.
        "locality_state_hob": 0x81, "crb_idle": True,
    }, True),
    ("FirstBoot", ["--interface-type-cache", "0xFF"], {
        "verdict.reason": "interface-type-not-cached", "verdict.detail":
            "the discrete TPM's interface type is not cached yet (InterfaceTypeCache 0xFF: the first boot)",
        "request_use[].status": ["EFI_NOT_FOUND"], "pcd.interface_type_cache": 0xFF,
    }, {}, True),
    ("NumbersAreDecimalOrHexadecimal", ["--interface-type-cache", "010", "--idle-bypass-cache", "0x01",
                                        "--discrete-enabled", "01"], {
        "pcd_before.interface_type_cache": 10, "pcd.interface_type_cache": 10, "pcd_before.idle_bypass_cache": 1,
    }, {}, True),
    ("NoTpmEnabled", ["--discrete-enabled", "0"], {
        "verdict.reason": "no-tpm-enabled", "commands": [],
    }, {"tpm.started_by_board": True}, True),
    ("DiscreteSelected", ["--select", "discrete", "--hardware", "fifo"], {
        "verdict.reason": "device-selected", "router.active": DISCRETE, "tpm.started": False,
        "pcd.interface_type_cache": 1,
    }, {"tpm.started_by_board": True, "tpm.query.startup_response_code": 0}, True),
    ("ForeignDeviceSelected", ["--select", "{01234567-89ab-CDEF-0123-456789ABCDEF}"], {
        "verdict.reason": "device-selected", "verdict.detail":
            "TpmDeviceSelection names a device this module does not have (01234567-89AB-CDEF-0123-456789ABCDEF): "
            "neither of its TPMs is registered, and the lockdown is left to that device",
        "router.active": None, "router.pending_selection": None, "router.candidates": [],
    }, {"tpm.query.device": None}, True),
    ("CrbOnlyAbsent", ["--crb-only-enabled", "1"], {
        "verdict.reason": "crb-only-absent",
        "verdict.detail": "the CRB-only TPM is absent (presence register 0xFFFFFFFF)",
        "platform.presence": None,
    }, {}, True),
    ("TriggerNeverInstalled", ["--no-trigger"], {
        "verdict.reason": "not-triggered", "verdict.detail": "the lockdown trigger was not installed",
        "faults[].option": ["--no-trigger"], "commands": [], "trigger_status": "EFI_SUCCESS",
    }, {}, True),
    ("IdleBypassCacheTakenAtItsWord", ["--idle-bypass-cache", "1"], {"pcd.idle_bypass_cache": 1},
     {"verdict.outcome": "locked", "crb_idle": False}, False),
    ("IdleWithoutIdleBypass", ["--idle-bypass-cache", "0"], {"verdict.outcome": "locked"}, {"crb_idle": True}, True),
    # With no TPM device QEMU's register block reads 0, not all ones: the
    # discrete TPM never grants the locality.
    ("NoTpmDevice", ["--hardware", "none", "--interface-type-cache", "1"], {"verdict.reason": "step-failed"},
     {"verdict.detail": "RequestUse failed with EFI_TIMEOUT", "interface_id": "0x00000000"}, False),
]


class Platforms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        jobs = [(name, platform, args) for name, args, *_ in SCENARIOS for platform in ("simulator", "qemu")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = pool.map(lambda job: run(job[1], ["--json", *job[2]]), jobs)
            cls.docs = {(name, platform): result for (name, platform, _), result in zip(jobs, results)}

    def test_scenarios(self):
        for name, args, both, qemu_only, compare in SCENARIOS:
            with self.subTest(scenario=name):
                docs = {}
                for platform in ("simulator", "qemu"):
                    status, out, err = self.docs[(name, platform)]
                    self.assertEqual(status, 0, f"{platform}: {err}")
                    docs[platform] = json.loads(out)
                    run_report.check(docs[platform])
                    for path, value in both.items():
                        self.assertEqual(get(docs[platform], path), value, f"{platform}: {path}")
                for path, value in qemu_only.items():
                    self.assertEqual(get(docs["qemu"], path), value, f"qemu: {path}")
                self.assertEqual(docs["qemu"]["platform"]["machine"], "qemu q35")
                self.assertEqual(docs["qemu"]["board_exit_status"], 181)
                self.assertRegex(docs["qemu"]["module_image"]["sha256"], "^[0-9a-f]{64}$")
                if compare:
                    self.assertEqual(run_report.shared_differences(docs["simulator"], docs["qemu"]), [])

    def test_expect_gates_the_exit_status_alike(self):
        args = ["--interface-type-cache", "0xFF", "--expect", "locked"]
        outcomes = {platform: run(platform, args) for platform in ("simulator", "qemu")}
        for platform, (status, out, err) in outcomes.items():
            self.assertEqual(status, 3, platform)
            self.assertTrue(out.startswith("verdict: open: the discrete TPM's interface type is not cached yet"), out)
        self.assertEqual(outcomes["simulator"][2], outcomes["qemu"][2])
        self.assertEqual(outcomes["qemu"][2], "tpmpei-run: expected locked, but verdict: open: the discrete TPM's "
                         "interface type is not cached yet (InterfaceTypeCache 0xFF: the first boot)\n")

    def test_summaries_agree_but_for_what_only_one_platform_sees(self):
        outs = {platform: run(platform, [])[1].splitlines() for platform in ("simulator", "qemu")}
        shared = ("verdict:", "PCD in:", "Entry:", "Calls:", "  discrete", "Router:", "HOB list:", "PCD out:")
        for prefix in shared:
            lines = {p: [line for line in outs[p] if line.startswith(prefix)] for p in outs}
            self.assertEqual(lines["simulator"], lines["qemu"], prefix)

    def test_options_are_refused_alike(self):
        # No boot: every one of these stops at the options.
        for args in (["--hardware", "lpc"], ["--interface-type-cache", "256"], ["--interface-type-cache", "1A"],
                     ["--discrete-enabled", "2"], ["--select", "{286BF25A-C2C3-408C-B3B4-25E6758B7317"],
                     ["--boot-mode", "s4"], ["--no-such-option"], ["--hard", "crb"], ["--json=1"], ["--expect"],
                     ["--no-trigger=1"]):
            with self.subTest(args=args):
                results = [run(platform, args) for platform in ("simulator", "qemu")]
                for status, out, _ in results:
                    self.assertEqual(status, 2)
                    self.assertEqual(out, "")
                self.assertEqual(results[0][2], results[1][2])
        for args, message in ((["--trace"], "QEMU's register accesses are not recorded"),
                              (["--hardware", "tis"], "its tpm-tis device presents the PTP FIFO interface"),
                              (["--fault-late", "start-clear:1ms"], "QEMU's TPM models have no fault knobs"),
                              (["--tpm-server", "tcp:localhost:2321"], "each run starts its own swtpm")):
            with self.subTest(args=args):
                status, out, err = run("qemu", args)
                self.assertEqual(status, 2)
                self.assertIn("does not apply to a QEMU run: " + message, err)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    FLASH = sys.argv.pop(1)
    unittest.main(verbosity=2)
