#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/ (run from anywhere; rewrites them).

Each seed is a small, meaningful input of its harness: the well-behaved
controller and a few lies for the hostile controller, namespace nodes and
other nodes for the device paths, formats of the standard table and broken
ones for the LBA format decoder, and so on. The harnesses decode bytes with
libFuzzer's FuzzedDataProvider, which takes integers from the end of the
input and raw bytes from the front, so the seeds here are written that way.
"""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(surface, name, data):
    folder = os.path.join(here, "corpus", surface)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def tail_ints(*values):
    """Integers as FuzzedDataProvider consumes them: the first (value, bytes)
    pair is read from the very end of the input, the next before it, and so
    on. The provider reads a value's bytes backwards and makes the first one
    it reads the most significant, so each value is stored little-endian.
    `bytes` is what the harness's call reads: the integer's size, or fewer
    for a range (one byte for a range below 256, two below 65536)."""
    out = b""
    for value, size in values:
        out = value.to_bytes(size, "little") + out
    return out


# ---- hostile controller ---------------------------------------------------
# The first integer (4 bytes) chooses which settings are fuzzed; zero is the
# well-behaved controller with two namespaces.
# After the settings: rounds, operations, and for each operation the child,
# the kind (0 read, 1 write, 2 flush, 3 reset), blocks, a whole-block length
# (non-zero), an LBA inside the namespace, the current media.
read = [(0, 1), (0, 1), (4, 1), (1, 1), (1, 1), (10, 2), (1, 1)]
write_ = [(1, 1), (1, 1), (8, 1), (1, 1), (1, 1), (3, 2), (1, 1)]
flush = [(0, 1), (2, 1)]
write("hostile_controller", "good_controller", tail_ints((0, 4), (0, 1), (3, 1), *read, *write_, *flush))
write("hostile_controller", "two_rounds", tail_ints((0, 4), (1, 1), (2, 1), *write_, *read, (0, 1), (2, 1), *read, *read))
write("hostile_controller", "version_1_0", tail_ints((1, 4), (1, 1), (0, 1)))
write("hostile_controller", "small_queues", tail_ints((1 << 1, 4), (1, 2)))
write("hostile_controller", "doorbell_stride", tail_ints((1 << 4, 4), (3, 1)))
write("hostile_controller", "mdts_one_page", tail_ints((1 << 6, 4), (1, 1)))
write("hostile_controller", "no_namespaces", tail_ints((1 << 11, 4), (0, 1)))
write("hostile_controller", "active_list_lies", tail_ints((1 << 13, 4), (3, 1), (7, 4), (0xFFFFFFFF, 4), (0, 4)))
write("hostile_controller", "cap_bits", tail_ints((1 << 14, 4), (0x0000_00FF_0000_0000, 8)))
write("hostile_controller", "identify_patch", tail_ints((1 << 17, 4), (1, 1), (0, 1), (1, 4), (26, 2), (0x1F, 1)))
write("hostile_controller", "completion_rewrite", tail_ints((1 << 18, 4), (1, 1), (5, 4), (0, 1), (0x0281, 4)))

# ---- device paths ----------------------------------------------------------
# First byte: mode (bit 0 connected first, bit 1 with every namespace, bit 2
# Start even when Supported refuses); then the path bytes.
def ns_node(nsid, eui=b"\0" * 8, length=16):
    return bytes([0x03, 0x17]) + struct.pack("<H", length) + struct.pack("<I", nsid) + eui


write("device_path", "namespace_1", b"\x00" + ns_node(1))
write("device_path", "namespace_5_connected", b"\x01" + ns_node(5))
write("device_path", "namespace_absent", b"\x00" + ns_node(9))
write("device_path", "namespace_all_connected", b"\x03" + ns_node(2))
write("device_path", "short_node", b"\x04" + ns_node(1, length=8)[:8])
write("device_path", "long_node", b"\x04" + ns_node(1, length=24) + b"\0" * 8)
write("device_path", "other_node", b"\x05" + bytes([0x01, 0x01, 0x06, 0x00, 0x00, 0x03]))
write("device_path", "end_only", b"\x00")

# ---- LBA format -------------------------------------------------------------
def identify_ns(nsze, nlbaf, flbas, formats, dps=0):
    data = bytearray(384)
    data[0:8] = struct.pack("<Q", nsze)
    data[25] = nlbaf
    data[26] = flbas
    data[29] = dps
    for i, (ms, lbads) in enumerate(formats):
        data[128 + 4 * i:128 + 4 * i + 4] = struct.pack("<HBB", ms, lbads, 0)
    return data


standard = [(0, 9), (8, 9), (16, 9), (64, 9), (0, 12), (8, 12), (16, 12), (64, 12)]
write("lba_format", "standard_512", identify_ns(2048, 7, 0, standard))
write("lba_format", "standard_4096_extended", identify_ns(2048, 7, 0x14, standard))
write("lba_format", "protected", identify_ns(2048, 7, 1, standard, dps=1))
write("lba_format", "index_beyond_nlbaf", identify_ns(2048, 1, 3, standard))
write("lba_format", "high_index_bits", identify_ns(2048, 20, 0x21, [(0, 9)] * 21))
write("lba_format", "nlbaf_64", identify_ns(2048, 64, 0, standard))
write("lba_format", "tiny_block", identify_ns(2048, 0, 0, [(0, 8)]))
write("lba_format", "huge_block", identify_ns(2048, 0, 0, [(0, 32)]))
write("lba_format", "no_blocks", identify_ns(0, 0, 0, [(0, 9)]))

# ---- PRP builder --------------------------------------------------------------
# Integers from the end: page shift, version, admin, opcode choice, opcode,
# address choice, address, length choice, length, list kind, map failure,
# short mapping.
def prp(shift, version, admin, opcode, address, length, list_kind):
    return tail_ints((shift, 1), (version, 1), (admin, 1), (1, 1), (opcode, 1), (0, 1), (address, 8), (1, 1),
                     (length, 8), (list_kind, 1), (1, 1), (1, 1))


write("prp_builder", "one_page", prp(0, 3, 0, 0, 0, 512, 0))
write("prp_builder", "two_pages", prp(0, 3, 0, 0, 0x800, 4096, 0))
write("prp_builder", "list_caller_page", prp(0, 3, 0, 0, 0x200, 64 * 4096, 0))
write("prp_builder", "list_own_page", prp(0, 3, 1, 5, 0, 32 * 4096, 2))
write("prp_builder", "list_full", prp(0, 3, 0, 1, 0, 600 * 4096, 2))
write("prp_builder", "identify_no_list", prp(0, 3, 1, 2, 0, 3 * 4096, 2))
write("prp_builder", "large_pages", prp(4, 1, 0, 0, 0x1000, 70 * 65536, 0))

# ---- bounded string length --------------------------------------------------
write("bounded_string", "empty", b"")
write("bounded_string", "short", "Model 123".encode("utf-16-le"))
write("bounded_string", "nul_inside", "ab\0cd".encode("utf-16-le"))
write("bounded_string", "exactly_255", ("x" * 255).encode("utf-16-le"))
write("bounded_string", "exactly_256", ("x" * 256).encode("utf-16-le"))
write("bounded_string", "longer", ("y" * 300).encode("utf-16-le"))

# ---- language check ------------------------------------------------------------
for name, text in [("english", b"en-US"), ("prefix", b"en"), ("longer", b"en-USA"), ("lower", b"en-us"),
                   ("list", b"en-US;fr-FR"), ("other", b"fr-FR"), ("empty", b""), ("nul_after", b"en-US\0x")]:
    write("language_check", name, text)

# ---- pass-through packets -------------------------------------------------------
# First the settings byte (0: version 1.4, OACS security/format/firmware,
# MDTS 5, one namespace); then the number of calls and, for each, its kind
# (0-4 PassThru, 5 GetNextNamespace, 6 BuildDevicePath, 7 GetNamespace) and
# its fields.
def pt_dword(value):
    return [(3, 1), (value, 4)]


def pt_packet(queue, opcode, flags, nsid, cdw10=0, cdw11=0, length=0, buffer_kind=1, cdw12=0):
    fields = [(0, 1), (1, 1), (1, 1), (queue, 1), (0, 1), (opcode, 1), (0, 1), (flags, 1), (3, 1), (nsid, 4)]
    for value in (0, 0, cdw10, cdw11, cdw12, 0, 0, 0):
        fields += pt_dword(value)
    fields += [(0, 1), (buffer_kind, 1), (0, 1), (length, 3), (1, 1), (0, 1), (0, 1), (0, 4), (0, 1), (0, 1)]
    return fields


def pt_seed(name, settings, *calls):
    fields = list(settings) + [(len(calls), 1)]
    for call in calls:
        fields += call
    write("pass_thru_packet", name, tail_ints(*fields))


plain = [(0, 1)]
pt_seed("identify_controller", plain, pt_packet(0, 0x06, 0x04, 0, cdw10=1, length=4096))
pt_seed("smart_log", plain, pt_packet(0, 0x02, 0x04, 0xFFFFFFFF, cdw10=(127 << 16) | 2, length=512))
pt_seed("read_write", plain, pt_packet(1, 0x01, 0xFC, 1, length=1024), pt_packet(1, 0x02, 0xFC, 1, length=1024))
pt_seed("security_receive", plain, pt_packet(0, 0x82, 0x0C, 0, cdw10=0, cdw11=512, length=512))
pt_seed("get_features", plain, pt_packet(0, 0x0A, 0x0C, 0, cdw10=7), pt_packet(0, 0x09, 0x0C, 0, cdw10=0x80, cdw11=1))
pt_seed("dataset_management", plain, pt_packet(1, 0x09, 0x0C, 1, cdw10=0, cdw11=4, length=16))
pt_seed("kept_by_the_driver", plain, pt_packet(0, 0x01, 0x0C, 0, cdw10=0x003F0002, cdw11=1),
        pt_packet(0, 0x08, 0x04, 0), pt_packet(0, 0x7C, 0x00, 0))
pt_seed("vendor_commands", [(0, 1), (0x28, 1)], pt_packet(0, 0xC1, 0x04, 0, cdw10=2, length=8),
        pt_packet(1, 0x81, 0x04, 1, cdw10=0xED))
pt_seed("firmware_download", plain, pt_packet(0, 0x11, 0x0C, 0, length=4096), pt_packet(0, 0x10, 0x04, 0, cdw10=1 << 3))
pt_seed("misaligned_buffer", plain, pt_packet(0, 0x06, 0x04, 0, cdw10=1, length=4096, buffer_kind=2) + [])
pt_seed("namespace_members", [(0x40, 1), (3, 1)],
        [(5, 1), (1, 1), (1, 1), (2, 1)],
        [(5, 1), (1, 1), (1, 1), (0, 1)],
        [(6, 1), (1, 1), (1, 1), (0, 1)],
        [(7, 1), (1, 1), (1, 1), (1, 1), (1, 1), (1, 1), (1, 1), (0, 1), (0, 8)])

# ---- security replies ---------------------------------------------------------------
# Integers from the end: the drive's personality (index in the order of
# sim/nvme/security_personality.h), a pending memory-overwrite request, then
# for the list (00h), the ATA status (EFh) and Level 0 discovery (01h) a mode
# (0 the drive's reply, 1 the input's bytes, 2 failed) and, for 1, a 2-byte
# length. The bytes themselves come from the front, in that order.
personalities = ["none", "ata", "ata-locked", "ata-frozen", "opal", "opal-no-block-sid", "opal-enabled",
                 "opal-locked", "opal-sid-blocked", "opal-sid-set", "opal-ata", "opal-no-locking"]


def sr_seed(name, personality, mor=0, lst=None, ata=None, level0=None, fail=()):
    ints = [(personalities.index(personality), 1), (mor, 1)]
    front = b""
    for key, reply in (("list", lst), ("ata", ata), ("level0", level0)):
        if key in fail:
            ints.append((2, 1))
        elif reply is None:
            ints.append((0, 1))
        else:
            ints += [(1, 1), (len(reply), 2)]
            front += bytes(reply)
    write("security_reply", name, front + tail_ints(*ints))


def level0(*features, length=None):
    body = b""
    for code, data in features:
        body += struct.pack(">HBB", code, 0x10, len(data)) + bytes(data)
    header = bytearray(48)
    header[0:4] = struct.pack(">I", (44 + len(body)) if length is None else length)
    return bytes(header) + body


def protocol_list(*ids, count=None):
    return bytes(6) + struct.pack(">H", len(ids) if count is None else count) + bytes(ids)


for p in personalities:
    sr_seed("drive_" + p.replace("-", "_"), p)
sr_seed("overwrite_request_opal_enabled", "opal-enabled", mor=1)
sr_seed("list_count_beyond_buffer", "opal-ata", lst=protocol_list(0x00, 0x01, 0xEF, count=0xFFFF))
sr_seed("list_repeats", "opal-ata", lst=protocol_list(0xEF, 0x01, 0xEF, 0x01, 0x02))
sr_seed("ata_locked_word", "opal-ata", ata=bytes(8) + bytes([0x00, 0x05]) + bytes(6))
sr_seed("ata_fails", "opal-ata", fail=("ata",))
sr_seed("level0_block_sid", "opal", level0=level0((0x0001, [1] + [0] * 11), (0x0002, [1] + [0] * 11),
                                                  (0x0402, [0, 1] + [0] * 10)))
sr_seed("level0_length_past_buffer", "opal", level0=level0((0x0402, [0, 0] + [0] * 10), length=0xFFFFFFF0))
sr_seed("level0_descriptor_runs_out", "opal", level0=level0((0x0001, [1] * 11), (0x0402, [0] * 250),
                                                           (0x0402, [0] * 200), (0x0002, [4])))
sr_seed("level0_zero_lengths", "opal", level0=level0(*[(0x0003, [])] * 100))
sr_seed("level0_fails_overwrite", "opal-enabled", mor=1, fail=("level0",))

# ---- boot sector ------------------------------------------------------------------------
# Integers from the end: shape (bit 0 a disk size of its own, else one of
# the table; bit 1 a partition table of chosen entries; bit 2 a BIOS
# parameter block; bit 3 block 0 without its signature; bit 4 the boot
# sector without it), the size's index, which read fails (1 block 0, 2 the
# boot sector), then per entry an indicator index and a start choice (0: 0,
# 1: 63, 2: 2048, 3: the last block, 4: one beyond it), then the parameter
# block: OEM name index, a type field (bool, index, bool at 54), heads (bool
# zero, else a byte), sectors (bool 63, else a byte), total (bool zero, else
# two bytes). Raw block 0 and boot sector bytes come from the front.
sizes = {1: 0, 16065: 3, 1000001: 7, 40000000: 10, 0x100000001: 12}
indicators = {0x00: 0, 0x80: 1, 0x01: 2}


def bs_seed(name, blocks=1000001, entries=None, bpb=None, failing=0, no_signature=False, front=b""):
    shape = (2 if entries else 0) | (4 if bpb else 0) | (8 if no_signature else 0)
    ints = [(shape, 1), (sizes[blocks], 1), (failing, 1)]
    for indicator, start in entries or []:
        ints += [(indicators[indicator], 1), (start, 1)]
    if bpb:
        oem, fat_type, heads, sectors, total = bpb
        ints.append((oem, 1))
        ints += [(0, 1)] if fat_type is None else [(1, 1), (fat_type[0], 1), (fat_type[1], 1)]
        ints += [(1, 1)] if heads == 0 else [(0, 1), (heads, 1)]
        ints += [(1, 1)] if sectors == 63 else [(0, 1), (sectors, 1)]
        ints += [(1, 1)] if total == 0 else [(0, 1), (total, 2)]
    write("boot_sector", name, front + tail_ints(*ints))


empty = [(0x00, 0)] * 2
bs_seed("blank_disk", no_signature=True)
bs_seed("blank_small_disk", blocks=16065, no_signature=True)
bs_seed("blank_large_disk", blocks=40000000, no_signature=True)
bs_seed("active_second_msdos", entries=[(0x00, 2), (0x80, 1)] + empty, bpb=(0, None, 255, 63, 0))
bs_seed("first_entry_mswin", entries=[(0x00, 1)] + empty * 1 + [(0x00, 0)], bpb=(1, None, 128, 32, 0))
bs_seed("ntfs", entries=[(0x80, 2)] + empty + [(0x00, 0)], bpb=(2, None, 240, 63, 0))
bs_seed("fat32_type", entries=[(0x80, 1)] + empty + [(0x00, 0)], bpb=(3, (4, 0), 16, 63, 0))
bs_seed("fat16_type_total16", entries=[(0x80, 1)] + empty + [(0x00, 0)], bpb=(3, (1, 1), 64, 32, 50000))
bs_seed("bad_boot_indicator", entries=[(0x00, 1), (0x01, 2)] + empty, bpb=(0, None, 255, 63, 0))
bs_seed("start_beyond_disk", entries=[(0x80, 4)] + empty + [(0x00, 0)], bpb=(0, None, 255, 63, 0))
bs_seed("boot_sector_unreadable", entries=[(0x80, 1)] + empty + [(0x00, 0)], bpb=(0, None, 16, 63, 0), failing=2)
bs_seed("block_zero_unreadable", entries=[(0x80, 1)] + empty + [(0x00, 0)], bpb=(0, None, 16, 63, 0), failing=1)
bs_seed("heads_zero", entries=[(0x80, 1)] + empty + [(0x00, 0)], bpb=(0, None, 0, 63, 0))
bs_seed("largest_bios_geometry", blocks=40000000, entries=[(0x80, 1)] + empty + [(0x00, 0)],
        bpb=(0, None, 255, 255, 0))
bs_seed("partition_at_block_zero", entries=[(0x80, 0)] + empty + [(0x00, 0)], bpb=(0, None, 255, 63, 0))
bs_seed("disk_beyond_32_bits", blocks=0x100000001, entries=[(0x80, 3)] + empty + [(0x00, 0)],
        bpb=(0, None, 255, 63, 0))
