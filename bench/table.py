#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Prints the Markdown tables of docs/performance.md from a vx_bench JSON file."""
import json
import sys


def fmt(value, digits=1):
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 1:
        return f"{value:.{digits}f}"
    return f"{value:.3g}"


def main(path):
    with open(path) as f:
        runs = [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    print("| operation | PCI I/O calls | bus reads | bus writes | cfg / reg / pcie / vram accesses | Map+Unmap "
          "| pixel bytes on the bus | pixel bytes in the engine |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|")
    for b in runs:
        name = b["name"].split("/iterations")[0].split("/min_time")[0]
        print(f"| {name} | {b['pci_io_calls']:.0f} | {b['bus_reads']:.0f} | {b['bus_writes']:.0f} "
              f"| {b['cfg']:.0f} / {b['reg']:.0f} / {b['pcie']:.0f} / {b['vram']:.0f} | {b['map_unmap']:.0f} "
              f"| {b['bus_pixel_bytes']:.0f} | {b['engine_pixel_bytes']:.0f} |")
    print()
    print("| operation | modeled bus us | modeled engine us | modeled total us | processor-copy driver us "
          "| processor copy / this driver | polls (missed) | stalls | virtual us | host us | memcpy us "
          "| host / memcpy |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for b in runs:
        name = b["name"].split("/iterations")[0].split("/min_time")[0]
        print(f"| {name} | {fmt(b['model_bus_us'])} | {fmt(b['model_engine_us'])} | {fmt(b['model_us'])} "
              f"| {fmt(b['cpu_copy_model_us'])} | {fmt(b['cpu_copy_over_driver'], 2)} "
              f"| {b.get('polls', 0):.0f} ({b.get('poll_misses', 0):.0f}) | {b.get('stalls', 0):.0f} "
              f"| {fmt(b.get('virtual_us', 0))} | {fmt(b['host_us'])} "
              + (f"| {fmt(b['memcpy_us'], 2)} | {fmt(b['host_over_memcpy'])} |" if b['memcpy_us'] else "| - | - |"))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/bench/results/bench.json")
