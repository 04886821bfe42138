#!/usr/bin/env python3
"""Builds the board's flash image: one boot firmware volume at the top of the
4 GiB space, with every executable as a TE image that runs in place.

  flash_image.py check-pe [--remove-on-failure] IMAGE
      Fails when a PE32 image could not run in place from flash: a writable
      section (ROM drops writes silently), imports, base relocations, or a
      file layout that is not its memory layout.

  flash_image.py layout --size N --vtf-base A --module PE --pcd-peim PE
                        --pei-core PE --sec-core PE --out-dir DIR
      Places the files from trial links of the four images and writes, for
      each, the link option that puts it where it will lie
      (DIR/<name>.base.rsp: /base:ADDRESS), and for the volume top file the
      SEC core's entry point (DIR/vtf.rsp: --defsym=SecCoreEntry=ADDRESS).
      Code size does not depend on the link address, so the final links
      fill the same places; `build` checks that they do.

  flash_image.py build --out FLASH --size N --vtf-base A --module PE
                       --pcd-peim PE --pei-core PE --sec-core PE --vtf ELF
                       [--module-depex WORDS] [--module-fault FAULT]
                       [--module-te FILE] [--report FILE]
      Writes the flash image. Test images: --module-depex replaces the
      module's dependency expression by one that leaves every file in
      place (its section, padded to 4 bytes, as long as the real one's),
      written as words: opcodes by name (PUSH, TRUE, END), GUIDs by their
      names in include/tpmpei/formats.h (ModuleGuid, PcdServiceGuid), any
      other byte as 0xNN: "PUSH PcdServiceGuid 0x42";
      --module-fault breaks the module's file one way: `deleted` and
      `header-invalid` set that state bit, `corrupt-data` flips one byte of
      its TE image and leaves the data checksum as it was, `bad-image`
      makes the TE image a non-IA-32 one with a data checksum that holds.
      --module-te writes the module's TE image as it lies in the file.
      --report writes the layout, one line per file.

Volume, bottom up: the module's PEIM file, the board's PCD PEIM, the PEI
core, the SEC core, a pad file, and the volume top file (the reset vector,
ending at 0xFFFFFFFF). Pad files fill the gaps that data alignment leaves.
"""
import argparse
import os
import struct
import sys
import uuid

IMAGE_SCN_MEM_WRITE = 0x80000000
FFS2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
VTF_GUID = uuid.UUID("1BA0062E-C779-4582-8566-336AE8F78F09")
# The GUIDs the module answers to, as include/tpmpei/formats.h names them
# (tests/include/python_guids_test.py holds them to it): PcdServiceGuid,
# and ModuleGuid, the module's file name below.
PCD_SERVICE_GUID = uuid.UUID("06E81C58-4AD7-44BC-8390-F10265F72480")
PAD_GUID = uuid.UUID(int=(1 << 128) - 1)

# (name, file GUID, file type, user-interface name)
MODULE = ("module", uuid.UUID("A15EE4CD-C21C-44D2-9547-2F49869FB9D3"), 0x06, "TpmPei")
PCD_PEIM = ("pcd-peim", uuid.UUID("5B0A3C52-7E61-4D8F-A2C4-93E1F0B6D725"), 0x06, "BoardPcd")
PEI_CORE = ("pei-core", uuid.UUID("C3E9A1D4-2F75-4B08-8E6A-51D7B9F3024C"), 0x04, "BoardPeiCore")
SEC_CORE = ("sec-core", uuid.UUID("7D2F6B18-94C3-4E5A-B0D1-E8A64C3F9157"), 0x03, "BoardSecCore")
IMAGES = (MODULE, PCD_PEIM, PEI_CORE, SEC_CORE)

FILE_TYPE_RAW = 0x01
FILE_TYPE_PAD = 0xF0
SECTION_TE = 0x12
SECTION_USER_INTERFACE = 0x15
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B
FFS_ATTRIB_FIXED = 0x04
FFS_ATTRIB_CHECKSUM = 0x40
FILE_STATE_VALID = 0x07  # header construction, header valid, data valid
FILE_DELETED = 0x10
FILE_HEADER_INVALID = 0x20
FFS_FIXED_CHECKSUM = 0xAA
FILE_HEADER_SIZE = 24
VOLUME_HEADER_SIZE = 72
TE_HEADER_SIZE = 40
DEPEX_PUSH, DEPEX_TRUE, DEPEX_END = 0x02, 0x06, 0x08

# Data alignment of an image file: the TE images have 32-byte sections,
# which need a 32-byte aligned image base; the smallest PI file alignment
# that holds that is 128 bytes (FFS_ATTRIB_DATA_ALIGNMENT 2).
IMAGE_DATA_ALIGNMENT = 128
IMAGE_ALIGNMENT_ATTRIBUTE = 2 << 3
SECTION_ALIGNMENT = 32
# FVB2 attributes: read/write/lock capabilities and status bits, memory
# mapped, sticky write, erase polarity 1, volume alignment 64 KiB.
FVB2_ATTRIBUTES = 0x0000FEFF | (16 << 16)


def fail(message):
    print(f"error: {message}", file=sys.stderr)
    sys.exit(1)


def pe_layout(data, path):
    if data[:2] != b"MZ":
        fail(f"{path}: no DOS header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        fail(f"{path}: no PE signature")
    machine, nsections, _, _, _, optsize, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    if machine != 0x14C or struct.unpack_from("<H", data, opt)[0] != 0x10B:
        fail(f"{path}: not a PE32 IA-32 image")
    layout = {"machine": machine, "stripped": opt + optsize}
    layout["entry"], layout["base_of_code"] = struct.unpack_from("<I", data, opt + 16)[0], struct.unpack_from(
        "<I", data, opt + 20)[0]
    layout["image_base"], layout["section_alignment"], layout["file_alignment"] = struct.unpack_from(
        "<III", data, opt + 28)
    layout["size_of_image"] = struct.unpack_from("<I", data, opt + 56)[0]
    layout["subsystem"] = struct.unpack_from("<H", data, opt + 68)[0]
    ndirs = struct.unpack_from("<I", data, opt + 92)[0]
    layout["dirs"] = [struct.unpack_from("<II", data, opt + 96 + 8 * i) for i in range(ndirs)]
    sections = []
    for i in range(nsections):
        off = layout["stripped"] + 40 * i
        name = data[off:off + 8].rstrip(b"\0").decode(errors="replace")
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, off + 8)
        flags = struct.unpack_from("<I", data, off + 36)[0]
        sections.append((name, vsize, vaddr, rawsize, rawptr, flags))
    layout["sections"] = sections
    return layout


def pe_problems(data, path):
    layout = pe_layout(data, path)
    problems = []
    for name, vsize, vaddr, rawsize, rawptr, flags in layout["sections"]:
        if flags & IMAGE_SCN_MEM_WRITE:
            problems.append(f"section {name} is writable ({vsize} bytes): the image runs from ROM, "
                            "it must have no writable global data")
        if rawptr != vaddr or vsize > rawsize:
            problems.append(f"section {name}: file layout differs from memory layout")
    if layout["section_alignment"] != layout["file_alignment"]:
        problems.append("section and file alignment differ")
    dirs = layout["dirs"]
    if len(dirs) > 1 and dirs[1][1] != 0:
        problems.append("the image imports symbols")
    if len(dirs) > 5 and dirs[5][1] != 0:
        problems.append("the image has base relocations: it must run where it is linked")
    if len(data) < layout["size_of_image"]:
        problems.append("the file is shorter than the image")
    return problems


def check_pe(path):
    problems = pe_problems(open(path, "rb").read(), path)
    for p in problems:
        print(f"error: {path}: {p}", file=sys.stderr)
    return 1 if problems else 0


def te_image(data, path):
    """The TE form of a PE32 image: the DOS and PE headers give way to the
    40-byte TE header, so the TE header lies at ImageBase + StrippedSize - 40
    and every section at ImageBase + its RVA, as linked."""
    problems = pe_problems(data, path)
    if problems:
        fail(f"{path}: {problems[0]}")
    layout = pe_layout(data, path)
    if len(layout["sections"]) > 255 or layout["stripped"] > 0xFFFF:
        fail(f"{path}: too many sections or headers for a TE image")
    dirs = layout["dirs"] + [(0, 0)] * 7
    header = struct.pack("<HHBBHIIQIIII", 0x5A56, layout["machine"], len(layout["sections"]), layout["subsystem"],
                         layout["stripped"], layout["entry"], layout["base_of_code"], layout["image_base"],
                         dirs[5][0], dirs[5][1], dirs[6][0], dirs[6][1])
    assert len(header) == TE_HEADER_SIZE
    return header + data[layout["stripped"]:], layout


def section(section_type, payload):
    return (4 + len(payload)).to_bytes(3, "little") + bytes([section_type]) + payload


def join_sections(sections):
    out = b""
    for s in sections:
        out += b"\0" * (-len(out) % 4) + s  # sections start 4-byte aligned within the file
    return out


def ui_section(name):
    return section(SECTION_USER_INTERFACE, name.encode("utf-16-le") + b"\0\0")


def depex_push(guid):
    return bytes([DEPEX_PUSH]) + guid.bytes_le + bytes([DEPEX_END])


DEPEX_OPCODES = {"PUSH": DEPEX_PUSH, "TRUE": DEPEX_TRUE, "END": DEPEX_END}
DEPEX_GUIDS = {"ModuleGuid": MODULE[1], "PcdServiceGuid": PCD_SERVICE_GUID}


def depex_from_words(text):
    """A dependency expression written as words (see --module-depex)."""
    out = b""
    for word in text.split():
        if word in DEPEX_OPCODES:
            out += bytes([DEPEX_OPCODES[word]])
        elif word in DEPEX_GUIDS:
            out += DEPEX_GUIDS[word].bytes_le
        elif word.startswith("0x") and len(word) == 4:
            out += bytes([int(word, 16)])
        else:
            fail(f"--module-depex: {word!r} is no opcode ({', '.join(DEPEX_OPCODES)}), "
                 f"GUID name ({', '.join(DEPEX_GUIDS)}) or byte (0xNN)")
    return out


def file_header(name, file_type, size, attributes, data):
    header = bytearray(name.bytes_le + struct.pack("<BBBB", 0, 0, file_type, attributes) + size.to_bytes(3, "little") +
                       b"\0")
    header[16] = (-sum(header)) & 0xFF  # header checksum: state and file checksum taken as zero
    header[17] = (-sum(data)) & 0xFF if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header[23] = (~FILE_STATE_VALID) & 0xFF  # erase polarity 1: state bits are stored inverted
    return bytes(header)


def ffs_file(name, file_type, data, attributes):
    if FILE_HEADER_SIZE + len(data) >= 1 << 24:
        fail("file too large for a 24-bit size")
    return file_header(name, file_type, FILE_HEADER_SIZE + len(data), attributes, data) + data


def image_file(image, te, layout, depex):
    """The sections of an image file: a raw section where one is needed to
    give the image a 32-byte aligned base, the TE section, the dependency
    expression (PEIMs), the user-interface name."""
    _, _, file_type, ui_name = image
    # From the 128-byte aligned file data to the image base:
    # lead + 4 (TE section header) + 40 - StrippedSize.
    lead = (layout["stripped"] - 4 - TE_HEADER_SIZE) % SECTION_ALIGNMENT
    sections = []
    if lead:
        if lead < 4:
            lead += SECTION_ALIGNMENT
        sections.append(section(SECTION_RAW, b"\0" * (lead - 4)))
    sections.append(section(SECTION_TE, te))
    if depex is not None:
        sections.append(section(SECTION_PEI_DEPEX, depex))
    sections.append(ui_section(ui_name))
    return join_sections(sections), lead + 4 + TE_HEADER_SIZE - layout["stripped"]


def volume_header(length):
    block_size = 0x1000
    header = bytearray(
        struct.pack("<16s16sQIIHHHBB", b"\0" * 16, FFS2_GUID.bytes_le, length, 0x4856465F, FVB2_ATTRIBUTES, 72, 0, 0,
                    0, 2))
    header += struct.pack("<IIII", length // block_size, block_size, 0, 0)
    checksum = (-sum(struct.unpack("<36H", header))) & 0xFFFF
    struct.pack_into("<H", header, 50, checksum)
    return bytes(header)


def pad_file(size):
    return ffs_file(PAD_GUID, FILE_TYPE_PAD, b"\xFF" * (size - FILE_HEADER_SIZE), 0)


def place(volume_base, at, alignment):
    """First 8-byte aligned offset >= at whose file data is `alignment`
    aligned and that leaves either no gap or room for a pad file."""
    offset = (at + 7) & ~7
    while (volume_base + offset + FILE_HEADER_SIZE) % alignment or 0 < offset - at < FILE_HEADER_SIZE:
        offset += 8
    return offset


def lay_out(size, vtf_base, images, module_depex=None):
    """Places the files; returns (files, placements). `images` maps a name
    to PE32 bytes; placements name each file's offset, size and the base
    its image must be linked at."""
    volume_base = (1 << 32) - size
    files = []  # (offset, bytes, description)
    placements = {}
    offset = VOLUME_HEADER_SIZE
    for image in IMAGES:
        name, guid, file_type, ui_name = image
        te, layout = te_image(images[name], name)
        depex = None
        if image is MODULE:
            # The entry reads PCD tokens, so the PCD service must be there.
            depex = depex_push(PCD_SERVICE_GUID)
            if module_depex is not None:
                if (len(module_depex) + 3) // 4 != (len(depex) + 3) // 4:
                    fail(f"a test dependency expression must fill as many 4-byte words as the module's own "
                         f"({len(depex)} bytes), so that every file stays in place")
                depex = module_depex
        elif image is PCD_PEIM:
            depex = bytes([DEPEX_TRUE, DEPEX_END])
        data, base_offset = image_file(image, te, layout, depex)
        at = place(volume_base, offset, IMAGE_DATA_ALIGNMENT)
        if at > offset:
            files.append((offset, pad_file(at - offset), "pad file"))
        attributes = IMAGE_ALIGNMENT_ATTRIBUTE | FFS_ATTRIB_FIXED | FFS_ATTRIB_CHECKSUM
        blob = ffs_file(guid, file_type, data, attributes)
        files.append((at, blob, f"{ui_name} ({name})"))
        data_address = volume_base + at + FILE_HEADER_SIZE
        placements[name] = {
            "offset": at,
            "file_size": len(blob),
            "image_base": data_address + base_offset,
            "entry": data_address + base_offset + layout["entry"],
            "te_size": len(te),
            "te_offset": at + FILE_HEADER_SIZE + base_offset + layout["stripped"] - TE_HEADER_SIZE,
        }
        offset = (at + len(blob) + 7) & ~7  # files start 8-byte aligned; the gap stays erased
    # The volume top file: raw data up to the last byte of the 4 GiB space.
    vtf_offset = vtf_base - volume_base - FILE_HEADER_SIZE
    if vtf_offset % 8 or vtf_offset < offset or 0 < vtf_offset - offset < FILE_HEADER_SIZE:
        fail(f"the files ({offset} bytes) leave no room before the volume top file at {vtf_base:#x}")
    if vtf_offset > offset:
        files.append((offset, pad_file(vtf_offset - offset), "pad file"))
    placements["vtf"] = {"offset": vtf_offset, "file_size": size - vtf_offset}
    return files, placements


def write_rsp(path, text):
    # Rewritten only when it changes, so that the final links stay up to date.
    if os.path.exists(path) and open(path).read() == text:
        return
    with open(path, "w") as out:
        out.write(text)


def read_images(args):
    return {name: open(getattr(args, name.replace("-", "_")), "rb").read() for name, _, _, _ in IMAGES}


def layout_command(args):
    _, placements = lay_out(args.size, args.vtf_base, read_images(args))
    os.makedirs(args.out_dir, exist_ok=True)
    for name, _, _, _ in IMAGES:
        write_rsp(os.path.join(args.out_dir, f"{name}.base.rsp"), f"/base:{placements[name]['image_base']:#x}\n")
    write_rsp(os.path.join(args.out_dir, "vtf.rsp"), f"--defsym=SecCoreEntry={placements['sec-core']['entry']:#x}\n")
    return 0


def vtf_data(path, vtf_base):
    """The volume top file's data: the ELF's segments from vtf_base to the
    top of the 4 GiB space."""
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        fail(f"{path}: not an ELF32 file")
    out = bytearray(b"\xFF" * ((1 << 32) - vtf_base))
    phoff = struct.unpack_from("<I", data, 28)[0]
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    for i in range(phnum):
        p_type, p_offset, _, p_paddr, p_filesz, p_memsz, _, _ = struct.unpack_from("<IIIIIIII", data, phoff + i * phentsize)
        if p_type != 1 or not p_memsz:
            continue
        if p_memsz != p_filesz:
            fail(f"{path}: a segment has zero-filled memory; the reset code has no writable data")
        if p_paddr < vtf_base or p_paddr + p_filesz > 1 << 32:
            fail(f"{path}: segment at {p_paddr:#x} lies outside the volume top file")
        out[p_paddr - vtf_base:p_paddr - vtf_base + p_filesz] = data[p_offset:p_offset + p_filesz]
    return bytes(out)


def break_module_file(flash, module, fault):
    """One fault in the module's file, for the board's test images."""
    at, size, te_at = module["offset"], module["file_size"], module["te_offset"]
    if fault in ("deleted", "header-invalid"):
        state = FILE_STATE_VALID | (FILE_DELETED if fault == "deleted" else FILE_HEADER_INVALID)
        flash[at + 23] = (~state) & 0xFF  # erase polarity 1: state bits are stored inverted
    elif fault == "corrupt-data":
        flash[te_at + module["te_size"] - 1] ^= 0x01  # the image's last byte; the checksum stays
    elif fault == "bad-image":
        struct.pack_into("<H", flash, te_at + 2, 0x8664)  # x64, not IA-32
        flash[at + 17] = (-sum(flash[at + FILE_HEADER_SIZE:at + size])) & 0xFF
    else:
        fail(f"unknown module fault {fault!r}")


def build_command(args):
    size = args.size
    if size % 0x10000 or size > 16 << 20:
        fail("the image size must be a multiple of 64 KiB and at most 16 MiB")
    images = read_images(args)
    depex = depex_from_words(args.module_depex) if args.module_depex else None
    files, placements = lay_out(size, args.vtf_base, images, depex)
    for name, _, _, _ in IMAGES:
        linked = pe_layout(images[name], name)["image_base"]
        if linked != placements[name]["image_base"]:
            fail(f"the {name} image is linked at {linked:#x}, but its file places it at "
                 f"{placements[name]['image_base']:#x}: link it with the layout's base")
    flash = bytearray(b"\xFF" * size)
    header = volume_header(size)
    flash[:len(header)] = header
    for offset, blob, _ in files:
        flash[offset:offset + len(blob)] = blob
    module = placements["module"]
    te_at = module["te_offset"]
    if args.module_te:
        with open(args.module_te, "wb") as out:
            out.write(flash[te_at:te_at + module["te_size"]])
    if args.module_fault:
        break_module_file(flash, module, args.module_fault)
    vtf = vtf_data(args.vtf, args.vtf_base)
    vtf_offset = placements["vtf"]["offset"]
    flash[vtf_offset:size] = ffs_file(VTF_GUID, FILE_TYPE_RAW, vtf, FFS_ATTRIB_FIXED | FFS_ATTRIB_CHECKSUM)
    files.append((vtf_offset, flash[vtf_offset:size], "volume top file (reset vector)"))
    with open(args.out, "wb") as out:
        out.write(flash)
    if args.report:
        base = (1 << 32) - size
        with open(args.report, "w") as out:
            out.write(f"{base:#010x} {VOLUME_HEADER_SIZE:6} firmware volume header (volume {size} bytes)\n")
            for offset, blob, what in sorted(files, key=lambda f: f[0]):
                out.write(f"{base + offset:#010x} {len(blob):6} {what}\n")
            for name, _, _, _ in IMAGES:
                p = placements[name]
                out.write(f"# {name}: image base {p['image_base']:#010x}, entry {p['entry']:#010x}, "
                          f"TE image {p['te_size']} bytes, file {p['file_size']} bytes\n")
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    check = sub.add_parser("check-pe")
    check.add_argument("--remove-on-failure", action="store_true")
    check.add_argument("image")
    number = lambda text: int(text, 0)
    for command in ("layout", "build"):
        p = sub.add_parser(command)
        p.add_argument("--size", type=number, required=True)
        p.add_argument("--vtf-base", type=number, required=True)
        for name, _, _, _ in IMAGES:
            p.add_argument(f"--{name}", required=True)
        if command == "layout":
            p.add_argument("--out-dir", required=True)
        else:
            p.add_argument("--out", required=True)
            p.add_argument("--vtf", required=True)
            p.add_argument("--module-depex")
            p.add_argument("--module-fault", choices=("deleted", "header-invalid", "corrupt-data", "bad-image"))
            p.add_argument("--module-te")
            p.add_argument("--report")
    args = parser.parse_args()
    if args.command == "check-pe":
        status = check_pe(args.image)
        if status and args.remove_on_failure:
            os.remove(args.image)  # so that the failed link is not taken as done next time
        return status
    return layout_command(args) if args.command == "layout" else build_command(args)


if __name__ == "__main__":
    sys.exit(main())
