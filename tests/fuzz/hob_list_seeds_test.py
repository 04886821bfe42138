#!/usr/bin/env python3
"""fuzz/hob_list_seeds.py writes hob_list_fuzzer's input by the target's own
numbers: the hardware (sim::TpmHardware's order), the HOB name and device
choices (the target's kNames and kDevices), the raw-length choice, the token
208 choices and the platform bytes it fills. Each is read from the sources
here, so that a change of the target's input that the seeds do not follow
fails; and the committed seeds are what the script writes.

  hob_list_seeds_test.py SOURCE_DIR
"""
import importlib.util
import os
import re
import sys
import unittest

SOURCE = None


def read(*path):
    return open(os.path.join(SOURCE, *path)).read()


def seeds_module():
    location = importlib.util.spec_from_file_location("hob_list_seeds",
                                                      os.path.join(SOURCE, "fuzz", "hob_list_seeds.py"))
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def listed(text, array):
    """The names in `const EFI_GUID* const ARRAY[] = {&A, &B, ...};`, in order."""
    match = re.search(r"\b" + array + r"\[\] = \{([^}]*)\}", text)
    assert match, f"no {array}[] in hob_list_fuzzer.cpp"
    return re.findall(r"&(\w+)", match.group(1))


class HobListSeeds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.seeds = seeds_module()
        cls.fuzzer = read("fuzz", "hob_list_fuzzer.cpp")

    def test_hardware_numbers_are_the_simulators(self):
        enum = re.search(r"enum class TpmHardware : uint8_t \{(.*?)\};", read("sim", "tpm_hardware.h"), re.S)
        self.assertIsNotNone(enum)
        kinds = re.findall(r"^\s*(\w+),", enum.group(1), re.M)
        self.assertIn("using Hardware = sim::TpmHardware;", self.fuzzer)
        self.assertIn("static_cast<Hardware>(p[0] % 5)", self.fuzzer)
        for name, kind in (("TIS", "Tis"), ("FIFO", "Fifo"), ("CRB", "Crb"), ("CRB_ONLY", "CrbOnly"), ("NONE", "None")):
            self.assertEqual(getattr(self.seeds, name), kinds.index(kind), name)

    def test_name_and_device_choices_are_the_targets(self):
        names = listed(self.fuzzer, "kNames")
        for name, guid in (("ACTIVE", "ActiveDeviceHobGuid"), ("CANDIDATE", "CandidateDeviceHobGuid"),
                           ("PENDING", "PendingSelectionHobGuid"), ("LOCALITY", "LocalityStateHobGuid"),
                           ("PERF_LOG", "PerformanceLogHobGuid"), ("OTHER", "kOtherHobGuid")):
            self.assertEqual(names[getattr(self.seeds, name)], guid, name)
        devices = listed(self.fuzzer, "kDevices")
        for name, guid in (("DISCRETE", "DiscreteTpmGuid"), ("CRB_ONLY_DEVICE", "CrbOnlyTpmGuid"),
                           ("ZERO", "ZeroGuid"), ("OTHER_DEVICE", "kOtherDeviceGuid")):
            self.assertEqual(devices[getattr(self.seeds, name)], guid, name)
        # A data area's kind: 1 and a device above it, 2 a log header.
        self.assertRegex(self.fuzzer, r"switch \(kind % 4\) \{\s*case 1: \{\s*const EFI_GUID& device = "
                                      r"\*kDevices\[\(kind >> 2\) % std::size\(kDevices\)\];")
        self.assertRegex(self.fuzzer, r"case 2: \{\s*LogHeader header\{\};")

    def test_raw_length_choice_takes_the_length_as_it_is(self):
        body = re.search(r"uint16_t HobLength\(uint8_t choice, uint16_t raw\) \{(.*?)\n\}", self.fuzzer, re.S).group(1)
        self.assertIn("switch (choice % 16)", body)
        cases = [int(c) for c in re.findall(r"case (\d+):", body)]
        self.assertNotIn(self.seeds.RAW_LENGTH % 16, cases)
        self.assertRegex(body, r"default:\s*return raw;")

    def test_platform_bytes_are_where_the_target_reads_them(self):
        data = self.seeds.platform(self.seeds.CRB_ONLY, crb_only=1, discrete=0, selection=6, submits=3)
        self.assertEqual(len(data), 11)
        self.assertIn("uint8_t p[11];", self.fuzzer)
        self.assertIn("TokenValue(p[2], hw == Hardware::CrbOnly", self.fuzzer)
        self.assertIn("TokenValue(p[3], hw != Hardware::CrbOnly", self.fuzzer)
        self.assertEqual((data[0], data[2], data[3], data[4], data[10] >> 6), (self.seeds.CRB_ONLY, 1, 0, 6, 3))
        selection = re.search(r"switch \(p\[4\] % 8\) \{(.*?)\n  \}", self.fuzzer, re.S).group(1)
        self.assertRegex(selection, r"case 5:\s*env.SetSelection\(DiscreteTpmGuid\);")
        self.assertRegex(selection, r"case 6:\s*env.SetSelection\(CrbOnlyTpmGuid\);")
        self.assertIn("const int submits = p[10] >> 6;", self.fuzzer)

    def test_committed_seeds_are_what_the_script_writes(self):
        for name, data in self.seeds.SEEDS.items():
            with self.subTest(seed=name):
                path = os.path.join(SOURCE, "fuzz", "corpus", "hob_list_fuzzer", "seed-" + name)
                self.assertTrue(os.path.exists(path), f"{path} is missing: run fuzz/hob_list_seeds.py")
                self.assertEqual(open(path, "rb").read(), data, f"{path} is stale: run fuzz/hob_list_seeds.py")


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
