#!/usr/bin/env python3
"""The driver's cost table: every figure of bench/driver/block_io_bench.cpp
plus the driver's own instructions per request, for the linked driver and
the image.

  bench/driver_costs.py [--build DIR] [--filter REGEX] [--functions N] [--no-qemu]

Steps:
 1. checks the packages (scripts/ensure-packages.sh), configures and builds DIR (default build/bench: clang 14, -O2 -g1 with DWARF 4 line tables (valgrind 3.19 reads those), no
    sanitizers, so valgrind can run it) with the benchmark and the image;
 2. runs driver_bench natively for the counters (commands, register reads
    and writes, Map and Unmap calls, allocations, firmware time, throughput
    against the device limit, connect times);
 3. runs driver_bench under valgrind --tool=callgrind; the benchmark zeroes
    the counters before each case's timed loop and dumps them after it, so
    every dump holds one case, named with its iteration count and the
    image's address range;
 4. sums in each dump the instructions executed in the driver's own code and
    divides by the iterations ("driver instr/req"); "all instr/req" is
    everything executed in the timed loop: the driver, the firmware
    services, the PCI layer, the controller model and the benchmark loop.
 5. without --filter, when QEMU is installed and --no-qemu is not given,
    runs bench/qemu/qemu_ratio_bench: the driver's Block I/O against a bare
    loop of the same commands over the same link to QEMU's controller, as a
    ratio from one interleaved run.

What counts as the driver's own code:
 - the image: every instruction whose address lies inside the loaded image
   (its mapping, base to base + SizeOfImage). The image contains nothing but
   the driver and its freestanding support (memcpy and the like), and the
   loader maps it anonymously, so the address range is exact; the image's
   link map (NvmeBusDxe.map) names the functions for --functions;
 - the linked driver: the self cost of every function defined in the
   driver's static library (libnvme_driver.a, its symbols from nm). Self
   cost includes what the compiler inlined into those functions and
   excludes the firmware services, the PCI I/O layer and the model they
   call, which are host code.
The two differ by compiler (the image is clang -O2 for the firmware target;
the linked driver is built with this tree's compiler and flags).
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def OfLimit(b):
    """The "of limit" column: the ideal host's time against the driver's;
    on the parallel device also what a host at queue depth one gets at
    best (the driver before it put a request's commands in together)."""
    if "of_limit" not in b:
        return "-"
    text = fmt(b["of_limit"] * 100, 1) + " %"
    if "qd1_us/req" in b and b.get("limit_us/req"):
        text += " (queue depth one: %s %%)" % fmt(b["limit_us/req"] / b["qd1_us/req"] * 100, 1)
    return text


def run(cmd, **kw):
    print("+ " + " ".join(cmd), file=sys.stderr)
    return subprocess.run(cmd, check=True, **kw)


def build(build_dir):
    # The packages ./test.sh needs (valgrind among them); as a normal user
    # this prints the one command to install what is missing.
    run([os.path.join(ROOT, "scripts", "ensure-packages.sh")])
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=clang++-14",
             "-DCMAKE_BUILD_TYPE=", "-DCMAKE_CXX_FLAGS=-O2 -g1 -gdwarf-4", "-DNVME_SANITIZE=OFF"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "-j4", "--target", "driver_bench", "qemu_ratio_bench", "nvme_image", "nvme_driver"],
        stdout=subprocess.DEVNULL)


def native_counters(bench, case_filter):
    out = subprocess.run([bench, "--benchmark_filter=" + case_filter, "--benchmark_format=json"], check=True,
                         capture_output=True, text=True).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        name = b["name"].split("/min_time")[0].split("/iterations")[0].split("/real_time")[0]
        if b.get("error_occurred"):
            results[name] = {"error": b.get("error_message", "")}
            continue
        results[name] = b
    return results


def driver_symbols(build_dir):
    archive = os.path.join(build_dir, "libnvme_driver.a")
    out = subprocess.run(["nm", "--defined-only", archive], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWw":
            names.add(parts[2])
    return names


def image_map(build_dir):
    """(rva, name) of the image's functions, sorted, from the link map."""
    path = os.path.join(build_dir, "image", "NvmeBusDxe.map")
    entries = []
    base = 0
    with open(path) as f:
        for line in f:
            m = re.search(r"Preferred load address is ([0-9a-fA-F]+)", line)
            if m:
                base = int(m.group(1), 16)
            m = re.match(r"\s*0001:[0-9a-fA-F]+\s+(\S+)\s+([0-9a-fA-F]{16})\s", line)
            if m:
                name = m.group(1)
                short = re.match(r"\?([A-Za-z0-9_]+)@", name)
                entries.append((int(m.group(2), 16) - base, short.group(1) if short else name))
    entries.sort()
    return entries


def parse_dump(path, driver_names):
    """One callgrind dump: its description, the driver's instructions, and
    per-function (linked) or per-address (image) self costs."""
    desc = ""
    positions = ["line"]
    fn_names = {}
    current_fn = ""
    skip_next = False
    last = []
    image_lo = image_hi = 0
    image_total = 0
    linked_total = 0
    everything = 0
    by_fn = {}
    by_addr = {}
    compressed = re.compile(r"^(fn|cfn|fl|fi|fe|cfi|cfl|ob|cob)=\((\d+)\)\s?(.*)$")
    with open(path) as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("desc: Trigger: Client Request: "):
                desc = line[len("desc: Trigger: Client Request: "):]
                m = re.search(r"image=0x([0-9a-f]+)\+0x([0-9a-f]+)", desc)
                if m:
                    image_lo = int(m.group(1), 16)
                    image_hi = image_lo + int(m.group(2), 16)
                continue
            if line.startswith("positions:"):
                positions = line.split()[1:]
                last = [0] * len(positions)
                continue
            if not line or line[0].isalpha():
                m = compressed.match(line)
                if m:
                    kind, ident, name = m.groups()
                    if kind in ("fn", "cfn"):
                        if name:
                            fn_names[ident] = name
                        if kind == "fn":
                            current_fn = fn_names.get(ident, "")
                elif line.startswith("fn="):
                    current_fn = line[3:]
                if line.startswith("calls="):
                    skip_next = True
                continue
            if line[0] not in "0123456789+-*":
                continue
            fields = line.split()
            if not last:
                last = [0] * len(positions)
            for i in range(len(positions)):
                tok = fields[i]
                if tok == "*":
                    value = last[i]
                elif tok[0] in "+-":
                    value = last[i] + int(tok, 0)
                else:
                    value = int(tok, 0)
                last[i] = value
            if skip_next:  # the inclusive cost of a call, not this function's own
                skip_next = False
                continue
            cost = int(fields[len(positions)]) if len(fields) > len(positions) else 0
            everything += cost
            addr = last[0] if positions and positions[0] == "instr" else None
            if image_hi and addr is not None and image_lo <= addr < image_hi:
                image_total += cost
                by_addr[addr - image_lo] = by_addr.get(addr - image_lo, 0) + cost
            if current_fn in driver_names:
                linked_total += cost
                by_fn[current_fn] = by_fn.get(current_fn, 0) + cost
    m = re.search(r"case=(\S+) iterations=(\d+)", desc)
    if not m:
        return None
    iterations = int(m.group(2))
    if image_hi:
        return m.group(1), iterations, image_total, everything, by_addr
    return m.group(1), iterations, linked_total, everything, by_fn


def name_image_costs(by_addr, functions):
    import bisect
    starts = [rva for rva, _ in functions]
    named = {}
    for rva, cost in by_addr.items():
        i = bisect.bisect_right(starts, rva) - 1
        name = functions[i][1] if i >= 0 else "?"
        named[name] = named.get(name, 0) + cost
    return named


def callgrind_instructions(bench, build_dir, case_filter):
    out_dir = os.path.join(build_dir, "callgrind")
    os.makedirs(out_dir, exist_ok=True)
    for old in glob.glob(os.path.join(out_dir, "callgrind.out.*")):
        os.remove(old)
    run(["valgrind", "--tool=callgrind", "--dump-instr=yes", "--demangle=no",
         "--callgrind-out-file=" + os.path.join(out_dir, "callgrind.out.%p"), bench,
         "--benchmark_filter=" + case_filter, "--benchmark_min_time=0.01"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    names = driver_symbols(build_dir)
    functions = image_map(build_dir)
    results = {}
    for path in sorted(glob.glob(os.path.join(out_dir, "callgrind.out.*"))):
        parsed = parse_dump(path, names)
        if parsed is None:
            continue
        case, iterations, total, everything, detail = parsed
        if iterations == 0:
            continue
        if re.search(r"(^|/)Image(/|$)", case):
            detail = name_image_costs(detail, functions)
        # The benchmark runs each case more than once while it picks the
        # iteration count; the run with the most iterations is the one kept.
        if case not in results or iterations >= results[case][0]:
            results[case] = (iterations, total / iterations, everything / iterations,
                             {k: v / iterations for k, v in detail.items()})
    return results


def fmt(value, digits=0):
    if value is None:
        return "-"
    if digits == 0:
        return str(int(round(value)))
    return ("%." + str(digits) + "f") % value


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--filter", default=".", help="benchmark cases (a regular expression)")
    parser.add_argument("--functions", type=int, default=0, help="also list the N costliest driver functions per case")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--no-qemu", action="store_true", help="skip the driver/bare ratio against QEMU")
    args = parser.parse_args()
    build(args.build)
    bench = os.path.join(args.build, "bench", "driver", "driver_bench")
    counters = native_counters(bench, args.filter)
    instructions = {} if args.no_callgrind else callgrind_instructions(bench, args.build, args.filter)

    print("| case | driver instr/req | all instr/req | cmds | reg rd | reg wr | Map | Unmap | allocs | fw µs/req | of limit | wall µs |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, b in counters.items():
        if "error" in b:
            print("| %s | skipped: %s ||||||||||" % (name, b["error"]))
            continue
        ins = instructions.get(name)
        wall_us = b["real_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, fmt(ins[1] if ins else None), fmt(ins[2] if ins else None), fmt(b.get("cmds/req"), 1), fmt(b.get("rd/req"), 1),
            fmt(b.get("wr/req"), 1), fmt(b.get("maps/req"), 1), fmt(b.get("unmaps/req"), 1),
            fmt(b.get("allocs/req"), 1), fmt(b.get("fw_us/req"), 2),
            OfLimit(b), fmt(wall_us, 1)))
    if args.functions:
        for name, (iterations, total, everything, detail) in sorted(instructions.items()):
            top = sorted(detail.items(), key=lambda kv: -kv[1])[:args.functions]
            print("\n%s: %d driver instructions per request (%d iterations)" % (name, round(total), iterations))
            for fn, cost in top:
                print("  %8.1f  %s" % (cost, fn))
    if args.filter == "." and not args.no_qemu:
        qemu_ratio(args.build)


def qemu_ratio(build_dir):
    """The driver against a bare loop over the QEMU link (its own table)."""
    print("\nAgainst QEMU's NVMe controller (bench/qemu/qemu_ratio_bench):\n")
    if shutil.which("qemu-system-x86_64") is None:
        print("skipped: qemu-system-x86_64 is not installed")
        return
    sys.stdout.flush()
    status = subprocess.run([os.path.join(build_dir, "bench", "qemu", "qemu_ratio_bench")]).returncode
    if status != 0:
        print("qemu_ratio_bench failed (exit status %d); its reason is above" % status)


if __name__ == "__main__":
    main()
