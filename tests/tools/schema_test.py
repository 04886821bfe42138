#!/usr/bin/env python3
"""Every --json document of a simulated boot validates against
tools/run_report.schema.json, with each field present or named absent: the
default lockdown, every option that adds fields, every open reason, a
corrupt HOB list, the faults.

  schema_test.py TPMPEI_RUN
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_report  # noqa: E402

TOOL = None


def run(*args, cwd=None):
    done = subprocess.run([TOOL, "--json", *args], capture_output=True, text=True, timeout=60, cwd=cwd)
    return done.returncode, json.loads(done.stdout) if done.stdout.strip() else None, done.stderr


class SimulatedDocuments(unittest.TestCase):
    CASES = [
        [],
        ["--bytes", "--trace"],
        ["--hardware", "tis", "--bytes"],
        ["--hardware", "crb-only", "--locality-hob", "0", "--boot-mode", "s3"],
        ["--hardware", "none"],
        ["--select", "discrete"],
        ["--select", "{01234567-89AB-CDEF-0123-456789ABCDEF}"],
        ["--interface-type-cache", "0xFF", "--expect", "open"],
        ["--discrete-enabled", "0"],
        ["--no-trigger"],
        ["--fault-response-code", "owner:0x9A2", "--fault-late", "start-clear:1ms"],
        ["--fault-vanish-after-byte", "20", "--fault-dead-pm-timer"],
        ["--hardware", "fifo", "--fault-response-size", "owner:148"],
    ]

    def test_each_validates(self):
        for args in self.CASES:
            with self.subTest(args=args):
                status, doc, err = run(*args)
                self.assertEqual(status, 0, err)
                run_report.check(doc)
                self.assertEqual(doc["schema_version"], run_report.SCHEMA["x-schema-version"])
                self.assertRegex(doc["module_image"]["sha256"], "^[0-9a-f]{64}$")

    def test_a_corrupt_hob_list_has_its_cut_fields(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "cut.bin")
            # A GUID HOB whose length runs past the end of the list.
            with open(path, "wb") as f:
                f.write(bytes([0x04, 0x00, 0xF0, 0x00, 0, 0, 0, 0]) + bytes(16))
            status, doc, err = run("--hob-list", path)
            self.assertEqual(status, 0, err)
            run_report.check(doc)
            self.assertFalse(doc["hob_list"]["complete"])
            self.assertIn("cut_reason", doc["hob_list"])

    def test_a_foreign_operation_has_its_fields(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "foreign.bin")
            # An ActiveDeviceHob naming the discrete TPM with operations at 0.
            active = bytes.fromhex("18f89c34bac0434c929ac8a1b1b3d255")
            discrete = bytes.fromhex("5af26b28c3c28c40b3b425e6758b7317")
            with open(path, "wb") as f:
                f.write(bytes([0x04, 0x00, 48, 0x00, 0, 0, 0, 0]) + active + discrete + bytes(8))
            status, doc, err = run("--hob-list", path)
            self.assertEqual(status, 0, err)
            run_report.check(doc)
            self.assertEqual(doc["verdict"]["reason"], "foreign-device")
            self.assertEqual(doc["request_use"][0]["foreign_operation"],
                             {"hob": "ActiveDeviceHob", "hob_offset": 56, "address": "0x00000000"})

    def test_tpm_state_says_created_then_loaded(self):
        with tempfile.TemporaryDirectory() as work:
            state = os.path.join(work, "state")
            origins = []
            for _ in range(2):
                status, doc, err = run("--tpm-state", state)
                self.assertEqual(status, 0, err)
                run_report.check(doc)
                origins.append(doc["platform"]["tpm_state"])
            self.assertEqual(origins, ["created", "loaded"])

    def test_a_field_left_out_without_a_reason_fails_the_check(self):
        status, doc, err = run()
        self.assertEqual(status, 0, err)
        del doc["tpm"]["shutdown"]
        with self.assertRaises(AssertionError):
            run_report.check(doc)
        doc["absent"]["tpm.shutdown"] = "a reason"
        run_report.check(doc)
        doc["tpm"]["shutdown"] = True
        with self.assertRaises(AssertionError):
            run_report.check(doc)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
