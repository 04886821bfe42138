#!/usr/bin/env python3
"""The GUIDs the Python scripts write or look for, against the published
formats (include/tpmpei/formats.h), where each of them is stated once: the
flash image builder's module file name and PCD service PPI, the PI image
check's module file, the platform tests' device GUIDs. The scripts are read,
not run: each name below must be assigned a GUID literal that equals the
header's.

  python_guids_test.py SOURCE_DIR
"""
import ast
import os
import re
import sys
import unittest
import uuid

SOURCE = None

# script, the name it gives the GUID (a tuple's element by index), the
# header's macro
USES = [
    ("board/flash_image.py", "PCD_SERVICE_GUID", None, "TPMPEI_PCD_SERVICE_GUID"),
    ("board/flash_image.py", "MODULE", 1, "TPMPEI_MODULE_GUID"),
    ("tests/board/uefi_extract_check.py", "MODULE_GUID", None, "TPMPEI_MODULE_GUID"),
    ("tests/qemu/platforms_test.py", "DISCRETE", None, "TPMPEI_DISCRETE_TPM_GUID"),
    ("tests/qemu/platforms_test.py", "CRB_ONLY", None, "TPMPEI_CRB_ONLY_TPM_GUID"),
]


def header_guids(path):
    """TPMPEI_*_GUID initialisers of the header, as UUIDs."""
    text = open(path).read()
    guids = {}
    for name, body in re.findall(r"#define (TPMPEI_\w+_GUID) \{(0x[^}]*\{[^}]*\})\}", text):
        numbers = [int(n, 16) for n in re.findall(r"0x[0-9A-Fa-f]+", body)]
        assert len(numbers) == 11, (name, numbers)
        data4 = bytes(numbers[3:])
        guids[name] = uuid.UUID(fields=(numbers[0], numbers[1], numbers[2], data4[0], data4[1],
                                        int.from_bytes(data4[2:], "big")))
    return guids


def assigned_guid(path, name, index):
    """The GUID literal assigned to `name` at the top of the script."""
    tree = ast.parse(open(path).read(), path)
    for node in tree.body:
        if not isinstance(node, ast.Assign) or len(node.targets) != 1:
            continue
        target = node.targets[0]
        if not isinstance(target, ast.Name) or target.id != name:
            continue
        value = node.value
        if index is not None:
            assert isinstance(value, ast.Tuple), f"{path}: {name} is no tuple"
            value = value.elts[index]
        literals = [n.value for n in ast.walk(value) if isinstance(n, ast.Constant) and isinstance(n.value, str)]
        assert len(literals) == 1, f"{path}: {name} holds no single GUID literal"
        return uuid.UUID(literals[0])
    raise AssertionError(f"{path} assigns no {name}")


class PythonGuids(unittest.TestCase):
    def test_every_guid_is_the_headers(self):
        guids = header_guids(os.path.join(SOURCE, "include", "tpmpei", "formats.h"))
        self.assertGreaterEqual(len(guids), 9)
        for script, name, index, macro in USES:
            with self.subTest(script=script, name=name):
                self.assertIn(macro, guids)
                self.assertEqual(assigned_guid(os.path.join(SOURCE, script), name, index), guids[macro],
                                 f"{script}: {name} is not {macro} of include/tpmpei/formats.h")


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
