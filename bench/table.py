#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Prints the Markdown tables of docs/performance.md from vx_bench JSON files.

usage: table.py [--merge OUT] FILE...
Each FILE is the JSON of one run of vx_bench or vx_bench_fast; --merge also
writes the benchmarks of all of them into OUT as one JSON file.
"""
import json
import sys


def fmt(value, digits=1):
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 1:
        return f"{value:.{digits}f}"
    return f"{value:.3g}"


def name_of(b):
    return b["name"].split("/iterations")[0].split("/min_time")[0]


def split_profile(name):
    operation, _, profile = name.rpartition("/")
    return operation, profile


def ratio(a, b):
    return fmt(a / b, 2) if b else "-"


def main(argv):
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return
    merge = None
    if argv and argv[0] == "--merge":
        merge, argv = argv[1], argv[2:]
    paths = argv or ["build/bench/results/bench.json"]
    docs = [json.load(open(p)) for p in paths]
    runs = [b for d in docs for b in d["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if merge:
        merged = dict(docs[0])
        merged["benchmarks"] = [b for d in docs for b in d["benchmarks"]]
        with open(merge, "w") as f:
            json.dump(merged, f, indent=2)

    print("| operation | PCI I/O calls | bus accesses | bus reads | bus writes | cfg / reg / pcie / vram accesses "
          "| Map+Unmap | pixel bytes on the bus | pixel bytes in the engine |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|")
    for b in runs:
        if "/processor-copy/" in name_of(b):
            continue
        print(f"| {name_of(b)} | {b['pci_io_calls']:.0f} | {b['bus_accesses']:.0f} | {b['bus_reads']:.0f} "
              f"| {b['bus_writes']:.0f} | {b['cfg']:.0f} / {b['reg']:.0f} / {b['pcie']:.0f} / {b['vram']:.0f} "
              f"| {b['map_unmap']:.0f} | {b['bus_pixel_bytes']:.0f} | {b['engine_pixel_bytes']:.0f} |")
    print()
    drivers = [b for b in runs if "/processor-copy/" not in name_of(b)]
    print("| operation | modeled bus us | stalls us | engine beyond the waits us | staging copies us "
          "| modeled total us "
          "| processor-copy driver (WC) us | processor copy / this driver | polls (missed) | stalls | virtual us "
          "| host us | memcpy us | host / memcpy |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for b in drivers:
        print(f"| {name_of(b)} | {fmt(b['model_bus_us'])} | {fmt(b.get('model_stall_us', 0))} "
              f"| {fmt(b['model_engine_us'])} | {fmt(b.get('model_staging_us', 0))} | {fmt(b['modeled_us'])} "
              f"| {fmt(b['cpu_copy_model_us'])} | {fmt(b['cpu_copy_over_driver'], 2)} "
              f"| {b.get('polls', 0):.0f} ({b.get('poll_misses', 0):.0f}) | {b.get('stalls', 0):.0f} "
              f"| {fmt(b.get('virtual_us', 0))} | {fmt(b['host_us'])} "
              + (f"| {fmt(b['memcpy_us'], 2)} | {fmt(b['host_over_memcpy'])} |" if b['memcpy_us'] else "| - | - |"))

    # Both profiles side by side, by operation.
    by_op = {}
    for b in drivers:
        operation, profile = split_profile(name_of(b))
        by_op.setdefault(operation, {})[profile] = b
    print()
    print("| operation | bus accesses reference | bus accesses fast | modeled us reference | modeled us fast "
          "| reference / fast | processor copy (WC) us | WC / reference | WC / fast |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|")
    for operation, profiles in by_op.items():
        ref, fast = profiles.get("reference"), profiles.get("fast")
        if ref is None or fast is None:
            continue
        cpu = ref["cpu_copy_model_us"]
        print(f"| {operation} | {ref['bus_accesses']:.0f} | {fast['bus_accesses']:.0f} | {fmt(ref['modeled_us'])} "
              f"| {fmt(fast['modeled_us'])} | {ratio(ref['modeled_us'], fast['modeled_us'])} | {fmt(cpu)} "
              f"| {ratio(cpu, ref['modeled_us'])} | {ratio(cpu, fast['modeled_us'])} |")

    # The console workloads: both profiles and the three processor-copy forms.
    cpu_rows = {}
    for b in runs:
        name = name_of(b)
        if "/processor-copy/" in name:
            workload, _, form = name.partition("/processor-copy/")
            cpu_rows.setdefault(workload, {})[form] = b
    forms = [("uncached", "processor copy, uncached"), ("write-combined", "processor copy, write-combined"),
             ("write-combined-shadow", "processor copy, write-combined, shadow in host memory")]
    # Each warm (after the runs before it) and cold (on a driver just connected);
    # a processor copy keeps nothing between runs.
    for workload in ("Console", "Console/cold", "BootMenu", "BootMenu/cold"):
        profiles = by_op.get(workload, {})
        cpus = cpu_rows.get(workload.split("/")[0], {})
        if not profiles and not cpus:
            continue
        fast = profiles.get("fast")
        print()
        print(f"| {workload}: driver | modeled ms | modeled ms, read 3 us | modeled ms, read 5 us "
              "| this / fast profile |")
        print("|---|--:|--:|--:|--:|")
        rows = [(f"{p} profile", profiles[p]) for p in ("reference", "fast") if p in profiles]
        rows += [(label, cpus[form]) for form, label in forms if form in cpus]
        for label, b in rows:
            rel = ratio(b["modeled_us"], fast["modeled_us"]) if fast else "-"
            print(f"| {label} | {fmt(b['modeled_us'] / 1000)} | {fmt(b['modeled_us_read_3us'] / 1000)} "
                  f"| {fmt(b['modeled_us_read_5us'] / 1000)} | {rel} |")

    # Sensitivity of every modeled figure to the cost model.
    print()
    print("| operation | profile | modeled us | read 3 us | read 5 us | Map/Unmap 1 us | Map/Unmap 5 us "
          "| DMA 1.6 GB/s + TLP | engine 2 GB/s | processor uncached us | processor WC us | WC, read 3 us "
          "| WC, read 5 us | WC with shadow us |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for operation, profiles in by_op.items():
        for profile in ("reference", "fast"):
            b = profiles.get(profile)
            if b is None:
                continue
            print(f"| {operation} | {profile} | {fmt(b['modeled_us'])} | {fmt(b['modeled_us_read_3us'])} "
                  f"| {fmt(b['modeled_us_read_5us'])} | {fmt(b['modeled_us_map_1us'])} | {fmt(b['modeled_us_map_5us'])} "
                  f"| {fmt(b['modeled_us_dma_1g6'])} | {fmt(b['modeled_us_engine_2g'])} "
                  f"| {fmt(b['cpu_uncached_us'])} | {fmt(b['cpu_copy_model_us'])} "
                  f"| {fmt(b['cpu_copy_read_3us_us'])} | {fmt(b['cpu_copy_read_5us_us'])} "
                  f"| {fmt(b['cpu_shadow_us'])} |")


if __name__ == "__main__":
    main(sys.argv[1:])
