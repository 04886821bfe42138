#!/usr/bin/env python3
"""`./run.sh qemu` (scripts/qemu_run.py) on the board's flash image: its
options, summary, JSON document, verdicts and exit statuses.

  run_qemu_test.py FLASH_IMAGE
"""
import json
import os
import subprocess
import sys
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "qemu_run.py")
FLASH = None
DISCRETE = "286BF25A-C2C3-408C-B3B4-25E6758B7317"
CRB_ONLY = "93D66F66-55DA-4F03-9B5F-32CF9E543B3A"


def run(*args):
    done = subprocess.run([sys.executable, SCRIPT, "--flash", FLASH, *args], capture_output=True, text=True,
                          timeout=120)
    return done.returncode, done.stdout, done.stderr


def run_json(*args):
    status, out, err = run("--json", *args)
    return status, json.loads(out) if out.strip() else None, err


class Verdicts(unittest.TestCase):
    def test_fifo_and_crb_end_locked(self):
        for hardware in ("fifo", "crb"):
            with self.subTest(hardware=hardware):
                status, out, err = run("--hardware", hardware)
                self.assertEqual(status, 0, err)
                self.assertEqual(out.splitlines()[0], "verdict: locked")

    def test_open_verdicts_name_their_reason(self):
        cases = [
            (["--interface-type-cache", "0xFF"], "interface-type-not-cached",
             "the discrete TPM's interface type is not cached yet (InterfaceTypeCache 0xFF: the first boot)"),
            (["--discrete-enabled", "0"], "no-tpm-enabled", "no TPM is enabled (DiscreteTpmEnabled 0, CrbOnlyTpmEnabled 0)"),
            (["--select", "discrete"], "device-selected",
             "a device is selected (TpmDeviceSelection discrete), so the lockdown is left to it"),
            (["--select", "{01234567-89ab-CDEF-0123-456789ABCDEF}"], "device-selected",
             "a device is selected (TpmDeviceSelection 01234567-89AB-CDEF-0123-456789ABCDEF), so the lockdown is "
             "left to it"),
            (["--hardware", "crb", "--crb-only-enabled", "1"], "crb-only-absent",
             "the CRB-only TPM is absent (presence register 0xffffffff)"),
            (["--hardware", "none", "--interface-type-cache", "1"], "step-failed", "RequestUse failed with EFI_TIMEOUT"),
        ]
        for args, reason, detail in cases:
            with self.subTest(args=args):
                status, doc, err = run_json(*args)
                self.assertEqual(status, 0, err)
                self.assertEqual(doc["verdict"], {"outcome": "open", "reason": reason, "detail": detail})

    def test_expect_gates_the_exit_status(self):
        self.assertEqual(run("--expect", "locked")[0], 0)
        status, out, err = run("--expect", "locked", "--interface-type-cache", "0xFF")
        self.assertEqual(status, 3, err)
        self.assertTrue(out.startswith("verdict: open: "), out)
        self.assertIn("expected locked", err)
        self.assertEqual(run("--expect", "open", "--interface-type-cache", "0xFF")[0], 0)
        self.assertEqual(run("--expect", "open")[0], 3)


class Document(unittest.TestCase):
    def test_crb_only_lockdown(self):
        status, doc, err = run_json("--hardware", "crb-only", "--crb-only-enabled", "1", "--locality-hob", "0",
                                    "--boot-mode", "s3")
        self.assertEqual(status, 0, err)
        self.assertEqual(doc["verdict"]["outcome"], "locked")
        self.assertEqual(doc["dispatched"], ["BoardPcd", "TpmPei"])
        self.assertEqual([c["code"] for c in doc["commands"]],
                         ["RequestUse", "TPM2_Startup", "TPM2_HierarchyControl(endorsement)",
                          "TPM2_HierarchyControl(owner)", "TPM2_HierarchyControl(platform)"])
        self.assertTrue(all(c["device"] == "crb-only" and c["status"] == "EFI_SUCCESS" for c in doc["commands"]))
        self.assertEqual(doc["router"], {"active": None, "pending_selection": "00000000-0000-0000-0000-000000000000",
                                         "candidates": [DISCRETE, CRB_ONLY]})
        self.assertEqual(doc["tpm"]["ph_enable"], False)
        self.assertEqual(doc["platform"]["boot_mode"], "s3")
        self.assertEqual(doc["locality_state_hob"], 0x81)
        # Startup, three HierarchyControl and the later user's query: a start
        # and a success mark each.
        self.assertEqual([p["id"] for p in doc["perf_records"]], [0x3400, 0x3401] * 5)
        self.assertEqual(doc["perf_records"][1]["meaning"], "end: success")
        # Each record's time stamp, read from the console. Under TCG the TSC
        # and the PM timer drift against each other, and the module
        # calibrates anew for every record, so the order is not asserted.
        self.assertTrue(all(p["timestamp_ns"] > 0 for p in doc["perf_records"]), doc["perf_records"])

    def test_numbers_are_decimal_or_hexadecimal(self):
        status, doc, err = run_json("--interface-type-cache", "010", "--idle-bypass-cache", "0x01")
        self.assertEqual(status, 0, err)
        self.assertEqual(doc["pcd_before"]["interface_type_cache"], 10)
        self.assertEqual(doc["pcd"]["interface_type_cache"], 10)
        self.assertEqual(doc["pcd_before"]["idle_bypass_cache"], 1)


class Options(unittest.TestCase):
    def test_bad_options_exit_2(self):
        cases = [
            (["--hardware", "tis"], "PTP FIFO"),
            (["--hardware", "lpc"], "not one of"),
            (["--interface-type-cache", "256"], "larger than"),
            (["--interface-type-cache", "08x"], "not a number"),
            (["--discrete-enabled", "2"], "larger than"),
            (["--select", "{286BF25A-C2C3-408C-B3B4-25E6758B7317"], "registry format"),
            (["--boot-mode", "s4"], "invalid choice"),
            (["--no-such-option"], "unrecognized"),
            (["--hard", "crb"], "unrecognized"),
            # The simulator's options without a QEMU counterpart say why.
            (["--burst-count", "8"], "--burst-count does not apply to a QEMU run"),
            (["--idle-bypass=1"], "--idle-bypass does not apply to a QEMU run"),
            (["--tpm-server", "tcp:localhost:2321"], "its own swtpm"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)
                self.assertEqual(out, "")

    def test_help(self):
        status, out, _ = run("--help")
        self.assertEqual(status, 0)
        for option in ("--hardware", "--select", "--discrete-enabled", "--crb-only-enabled", "--interface-type-cache",
                       "--idle-bypass-cache", "--boot-mode", "--locality-hob", "--expect", "--json"):
            self.assertIn(option, out)


if __name__ == "__main__":
    FLASH = sys.argv.pop(1)
    unittest.main(verbosity=2)
