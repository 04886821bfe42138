#!/usr/bin/env python3
"""Checks the flash image with an independent PI image parser (UEFIExtract):
it must parse without a single message, find one volume with a volume top
file, and find the module's PEIM file by its GUID with its TE image,
PEI dependency and user-interface sections.

  uefi_extract_check.py UEFIEXTRACT FLASH_IMAGE
"""
import os
import shutil
import subprocess
import sys
import tempfile

MODULE_GUID = "A15EE4CD-C21C-44D2-9547-2F49869FB9D3"


def rows(report):
    """(type, subtype, name fields) per line of the report table."""
    for line in report.splitlines()[1:]:
        fields = [f.strip() for f in line.split("|")]
        if len(fields) >= 6:
            yield fields[0], fields[1], [f.lstrip("- ") for f in fields[5:]]


def main():
    tool, image = sys.argv[1], sys.argv[2]
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "flash.bin")
        shutil.copyfile(image, copy)
        run = subprocess.run([tool, copy, "report"], capture_output=True, text=True, cwd=tmp, timeout=60)
        messages = (run.stdout + run.stderr).strip()
        if run.returncode != 0:
            problems.append(f"UEFIExtract exited with {run.returncode}")
        if messages:
            problems.append(f"UEFIExtract reported:\n{messages}")
        report = open(copy + ".report.txt", encoding="utf-8", errors="replace").read()
    table = list(rows(report))
    volumes = [r for r in table if r[0] == "Volume"]
    if len(volumes) != 1:
        problems.append(f"{len(volumes)} volumes found, one expected")
    if not any(r[0] == "File" and "Volume Top File" in r[2] for r in table):
        problems.append("no volume top file")
    # The module's file and the sections listed under it, up to the next file.
    sections = None
    for kind, subtype, names in table:
        if kind == "File":
            if sections is not None:
                break
            if MODULE_GUID in names:
                if subtype != "PEI module":
                    problems.append(f"the module's file is a {subtype!r}, not a PEI module")
                sections = []
        elif kind == "Section" and sections is not None:
            sections.append(subtype)
    if sections is None:
        problems.append(f"no file {MODULE_GUID}")
    else:
        for wanted in ("TE image", "PEI dependency", "UI"):
            if wanted not in sections:
                problems.append(f"the module's file has no {wanted} section (sections: {', '.join(sections)})")
    for p in problems:
        print(f"error: {image}: {p}", file=sys.stderr)
    if problems:
        print(report, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
