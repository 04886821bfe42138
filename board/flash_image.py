#!/usr/bin/env python3
"""Builds the board's flat flash image, and checks the module's PE32 image.

  flash_image.py check-pe [--remove-on-failure] IMAGE
      Fails when the image could not run in place from flash: a writable
      section (ROM drops writes silently), imports, or a file layout that is
      not its memory layout.

  flash_image.py build --out FLASH --size N --volume-base A --volume-size N
                       --module IMAGE --module-base A --board ELF
      Lays out, from the bottom of the 4 GiB space down to the reset vector:
      a firmware volume holding a pad file and the module's PEIM file (the
      PE32 section's data starting exactly at the module's link address),
      then the board's ELF segments at their addresses.
"""
import argparse
import os
import struct
import sys
import uuid

IMAGE_SCN_MEM_WRITE = 0x80000000
FFS2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
MODULE_FILE_GUID = uuid.UUID("A15EE4CD-C21C-44D2-9547-2F49869FB9D3")
FVB2_ERASE_POLARITY = 0x00000800
FVB2_ATTRIBUTES = 0x0004FEFF  # readable, memory-mapped, 8-byte alignment and so on, with erase polarity 1
FILE_TYPE_PEIM = 0x06
FILE_TYPE_PAD = 0xF0
SECTION_PE32 = 0x10
SECTION_RAW = 0x19
SECTION_USER_INTERFACE = 0x15
FILE_STATE_VALID = 0x07  # header construction, header valid, data valid
FFS_FILE_CHECKSUM_NONE = 0xAA


def fail(message):
    print(f"error: {message}", file=sys.stderr)
    sys.exit(1)


def pe_layout(data):
    if data[:2] != b"MZ":
        fail("module image: no DOS header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        fail("module image: no PE signature")
    machine, nsections, _, _, _, optsize, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    if machine != 0x14C or magic != 0x10B:
        fail("module image: not a PE32 IA-32 image")
    image_base, section_alignment, file_alignment = struct.unpack_from("<III", data, opt + 28)
    size_of_image = struct.unpack_from("<I", data, opt + 56)[0]
    ndirs = struct.unpack_from("<I", data, opt + 92)[0]
    dirs = [struct.unpack_from("<II", data, opt + 96 + 8 * i) for i in range(ndirs)]
    sections = []
    for i in range(nsections):
        off = opt + optsize + 40 * i
        name = data[off:off + 8].rstrip(b"\0").decode(errors="replace")
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, off + 8)
        flags = struct.unpack_from("<I", data, off + 36)[0]
        sections.append((name, vsize, vaddr, rawsize, rawptr, flags))
    return image_base, section_alignment, file_alignment, size_of_image, dirs, sections


def check_pe(path):
    data = open(path, "rb").read()
    _, section_alignment, file_alignment, size_of_image, dirs, sections = pe_layout(data)
    problems = []
    for name, vsize, vaddr, rawsize, rawptr, flags in sections:
        if flags & IMAGE_SCN_MEM_WRITE:
            problems.append(f"section {name} is writable ({vsize} bytes): the module runs from ROM, "
                            "it must have no writable global data")
        if rawptr != vaddr or vsize > rawsize:
            problems.append(f"section {name}: file layout differs from memory layout")
    if section_alignment != file_alignment:
        problems.append("section and file alignment differ")
    if len(dirs) > 1 and dirs[1][1] != 0:
        problems.append("the image imports symbols")
    if len(data) < size_of_image:
        problems.append("the file is shorter than the image")
    for p in problems:
        print(f"error: {path}: {p}", file=sys.stderr)
    return 1 if problems else 0


def file_header(name, file_type, size, attributes=0):
    header = bytearray(name.bytes_le + struct.pack("<BBBB", 0, 0, file_type, attributes) + size.to_bytes(3, "little") + b"\0")
    header[16] = (-sum(header)) & 0xFF  # header checksum: state and file checksum taken as zero
    header[17] = FFS_FILE_CHECKSUM_NONE
    header[23] = (~FILE_STATE_VALID) & 0xFF  # erase polarity 1: state bits are stored inverted
    return bytes(header)


def section(section_type, payload):
    return (4 + len(payload)).to_bytes(3, "little") + bytes([section_type]) + payload


def volume_header(length):
    block_size = 0x1000
    header = bytearray(struct.pack("<16s16sQIIHHHBB", b"\0" * 16, FFS2_GUID.bytes_le, length, 0x4856465F,
                                   FVB2_ATTRIBUTES | FVB2_ERASE_POLARITY, 72, 0, 0, 0, 2))
    header += struct.pack("<IIII", length // block_size, block_size, 0, 0)
    checksum = (-sum(struct.unpack("<36H", header))) & 0xFFFF
    struct.pack_into("<H", header, 50, checksum)
    return bytes(header)


def build_volume(module, module_base, volume_base, volume_size):
    volume = bytearray(b"\xFF" * volume_size)
    header = volume_header(volume_size)
    volume[:len(header)] = header
    # The PEIM file: a user-interface section naming it, then the PE32
    # section, whose data must begin at the module's link address. Sections
    # are 4-byte aligned, files 8-byte aligned; an empty raw section makes
    # up the difference.
    ui = section(SECTION_USER_INTERFACE, "TpmPei".encode("utf-16-le") + b"\0\0")
    ui += b"\0" * (-len(ui) % 4)
    lead = ui + (section(SECTION_RAW, b"") if (24 + len(ui) + 4) % 8 else b"")
    pe_section = section(SECTION_PE32, module)
    file_offset = module_base - volume_base - 24 - len(lead) - 4
    if file_offset % 8 or file_offset < len(header) + 24:
        fail("module base leaves no room for the pad file")
    peim = file_header(MODULE_FILE_GUID, FILE_TYPE_PEIM, 24 + len(lead) + len(pe_section)) + lead + pe_section
    if file_offset + len(peim) > volume_size:
        fail(f"the module ({len(module)} bytes) does not fit in the volume")
    pad_offset = len(header)
    pad_size = file_offset - pad_offset
    volume[pad_offset:pad_offset + 24] = file_header(uuid.UUID(int=(1 << 128) - 1), FILE_TYPE_PAD, pad_size)
    volume[file_offset:file_offset + len(peim)] = peim
    assert volume_base + file_offset + 24 + len(lead) + 4 == module_base
    return volume


def elf_segments(path):
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        fail("board: not an ELF32 file")
    phoff = struct.unpack_from("<I", data, 28)[0]
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    for i in range(phnum):
        p_type, p_offset, _, p_paddr, p_filesz, p_memsz, _, _ = struct.unpack_from("<IIIIIIII", data, phoff + i * phentsize)
        if p_type == 1 and p_filesz:
            if p_memsz != p_filesz:
                fail("board: a segment has zero-filled memory; the board has no writable data")
            yield p_paddr, data[p_offset:p_offset + p_filesz]


def build(args):
    size = args.size
    base = (1 << 32) - size
    if size % 0x10000 or size > 16 << 20:
        fail("the image size must be a multiple of 64 KiB and at most 16 MiB")
    module = open(args.module, "rb").read()
    image_base = pe_layout(module)[0]
    if image_base != args.module_base:
        fail(f"the module is linked at {image_base:#x}, not at {args.module_base:#x}")
    flash = bytearray(b"\xFF" * size)
    volume = build_volume(module, args.module_base, args.volume_base, args.volume_size)
    flash[args.volume_base - base:args.volume_base - base + len(volume)] = volume
    volume_end = args.volume_base + args.volume_size
    for address, payload in elf_segments(args.board):
        if address < volume_end or address + len(payload) > 1 << 32:
            fail(f"board segment at {address:#x} lies outside the board's part of the flash")
        flash[address - base:address - base + len(payload)] = payload
    with open(args.out, "wb") as out:
        out.write(flash)
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    check = sub.add_parser("check-pe")
    check.add_argument("--remove-on-failure", action="store_true")
    check.add_argument("image")
    b = sub.add_parser("build")
    number = lambda text: int(text, 0)
    b.add_argument("--out", required=True)
    b.add_argument("--size", type=number, required=True)
    b.add_argument("--volume-base", type=number, required=True)
    b.add_argument("--volume-size", type=number, required=True)
    b.add_argument("--module", required=True)
    b.add_argument("--module-base", type=number, required=True)
    b.add_argument("--board", required=True)
    args = parser.parse_args()
    if args.command == "check-pe":
        status = check_pe(args.image)
        if status and args.remove_on_failure:
            os.remove(args.image)  # so that the failed link is not taken as done next time
        return status
    return build(args)


if __name__ == "__main__":
    sys.exit(main())
