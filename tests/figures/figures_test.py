#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Holds the figures that README.md and docs/ quote to what this tree builds
and measures, so that a stale figure fails the suite.

usage: figures_test.py images REPO X64_BUILD AA64_BUILD VXOPTIONROM WORK
       figures_test.py bench REPO VX_BENCH VX_BENCH_FAST VXSIM WORK

images: the firmware images' sizes, sections and bytes by source (from the
linker map), and the option ROM sizes vxoptionrom makes of them.
bench:  the counted and modeled figures of one quick benchmark run of both
profiles (every row of the tables in docs/performance.md, host-time columns
aside, and the figures the prose quotes), the same counts from a longer run
of the warm workloads, and the virtual times of the `vxsim blt --timing`
examples.

A figure changed on purpose: change the text in the document; the failure
message says which text and the value this tree gives. A new figure in a
document: add its text to IMAGE_FIGURES or BENCH_FIGURES below, with the
measured value as a {name} (or {name:,} for thousands separators) taken from
the values that image_values() and bench_values() compute.
Exit status: 0 every figure holds, 1 otherwise.
"""

import json
import os
import re
import string
import subprocess
import sys

# (document, text): the text, with its figures filled in from the measured
# values, must appear in the document (line breaks and runs of blanks count
# as one blank).
IMAGE_FIGURES = [
    ("README.md", "release x64 image is **{x64_release:,} bytes**"),
    ("README.md", "(debug {x64_debug:,}; AArch64 release {aa64_release:,}, debug {aa64_debug:,})"),
    ("README.md", "fast-profile release image is **{x64_fast:,} bytes** on x64 ({aa64_fast:,} on AArch64)"),
    ("docs/integration.md", "the release images: no log strings, {x64_release:,} bytes (x64) and {aa64_release:,} bytes (AArch64)"),
    ("docs/integration.md", "the x64 image alone is a {rom_x64:,}-byte ROM ({rom_x64_compressed:,} bytes compressed); x64 and AArch64 together take {rom_both:,} bytes, {rom_both_compressed:,} compressed"),
    ("docs/performance.md", "| release | **{x64_release:,}** | {aa64_release:,} |"),
    ("docs/performance.md", "| debug | {x64_debug:,} | {aa64_debug:,} |"),
    ("docs/performance.md", "`fast/RuZovorOzu.efi`) | **{x64_fast:,}** | {aa64_fast:,} |"),
    ("docs/performance.md", "The fast x64 image's `.text` is {fast_text_raw:,} bytes in the file with {fast_text_used:,} used (code {fast_code:,}, read-only data {fast_rdata:,};"),
    ("docs/performance.md", "Every release image is within the ceiling: the default profile's {x64_release_under:,} bytes under it on x64 and {aa64_release_under:,} on AArch64, the fast profile's {x64_fast_under:,} and {aa64_fast_under:,}."),
    ("docs/performance.md", "to {x64_release:,} / {x64_fast:,} and {aa64_release:,} / {aa64_fast:,}; each commit gives its own bytes"),
    ("README.md", "every release image, both profiles and both architectures, stays within 16 KiB: {x64_release_under:,} bytes under it on x64 and {aa64_release_under:,} on AArch64, the fast profile's {x64_fast_under:,} and {aa64_fast_under:,}"),
    ("docs/performance.md", "| headers | {x64_headers:,} |"),
    ("docs/performance.md", "| `.text` | {x64_text_raw:,} ({x64_text_used:,} used) | code {x64_code:,} and read-only data {x64_rdata:,}"),
    ("docs/performance.md", "| `.data` | {x64_data_raw:,} ({x64_data_used:,} used) |"),
    ("docs/performance.md", "| `.reloc` | {x64_reloc_raw:,} ({x64_reloc_used:,} used) |"),
    ("docs/performance.md", "the release x64 `.text` has {x64_text_slack:,} bytes of slack, the fast one {fast_text_slack:,}"),
    ("CHANGELOG.md", "Release images x64 {x64_release:,} bytes, AArch64 {aa64_release:,}; fast profile {x64_fast:,} and {aa64_fast:,}."),
]

# Each row of the by-source table of docs/performance.md: the bytes of code
# and read-only data of one source of the x64 release image, and its
# largest items (`Name` N: the largest symbol of that source whose name ends
# in Name).
BY_SOURCE_HEADER = "| source | bytes | largest items |"
# The sentence that lists the largest functions of the fast x64 image
# (`Name` N, up to its full stop).
FAST_LARGEST = "The largest functions of the fast x64 image"

BENCH_FIGURES = [
    ("docs/performance.md", "the fast profile runs the console workload in {console_fast_ms:.0f} ms, {console_shadow_over_fast:.2f}x ahead of the best processor-copy driver (write-combined stores with a shadow of the screen, {console_shadow_ms:.0f} ms) and {console_wc_over_fast:.0f}x ahead of the write-combined copy"),
    ("docs/performance.md", "(uncached {console_uncached_s:.1f} s, write-combined {console_wc_s:.1f} s); today's sequences take {console_ref_ms:,.0f} ms, {console_ref_over_shadow:.1f}x behind the shadowed copy."),
    ("docs/performance.md", "{console_scrolls_ms:.1f} ms are the 100 scrolls"),
    ("docs/performance.md", "Cold, on a driver just connected, the fast profile takes {console_cold_fast_ms:.1f} ms too (`Console/cold`:"),
    ("docs/performance.md", "A glyph the glyph cache holds is {glyph_fast_us} us wherever it goes (`BufferToVideo/8x19` and `/moved`: the copy list's 14 command words, a {glyph_fast_stall_us} us stall and {glyph_fast_polls_word} busy poll;"),
    ("docs/performance.md", "Today a glyph is {glyph_ref_us} us:"),
    ("docs/performance.md", "the fast profile takes {menu_fast_ms} ms, {menu_uncached_over_fast:.1f}x ahead of the uncached processor copy ({menu_uncached_ms:.0f} ms); write-combined stores do it in {menu_wc_ms:.1f} ms and a shadow in {menu_shadow_ms:.1f} ms, {menu_fast_over_wc:.1f}x faster than the fast profile."),
    ("docs/performance.md", "a drawing engine of 2 GB/s ({console_fast_engine2_ms:.0f} ms: the scrolls take {scroll_engine2_times} times as long) puts it behind the shadowed processor copy ({console_shadow_ms:.0f} ms); a 3 us read round trip, run on a board with it ({console_fast_read3_ms:.0f} ms; 158 before the glyph cache), a 5 us one ({console_fast_read5_ms:.0f} ms warm and cold; 207 and 216 before:"),
    ("docs/performance.md", "`Map` and `Unmap` at 1 us or at 5 us each behind an IOMMU ({console_fast_map5_ms:.1f} ms warm and cold: {console_maps:,} `Map` calls warm, {console_cold_maps:,} cold, the staging buffer's own) and a DMA payload of 1.6 GB/s with its packet overhead ({console_fast_dma16_ms:.1f} ms: only the first glyph goes by DMA)"),
    ("docs/performance.md", "Cold, on a driver just connected, it takes {menu_cold_fast_ms} ms ({menu_cold_over_wc:.1f}x behind the write-combined copy)"),
    ("docs/performance.md", "each of the {b2v_lines} lines misses {b2v_line_misses} polls and sees done at the {b2v_done_poll}, and {b2v_ref_stalls} stall is made."),
    ("docs/performance.md", "which cover the {fill_engine_us:.0f} us the engine needs. A DMA line of {b2v_line_bytes:,} bytes is done {b2v_line_done_us:.1f} us after its doorbell"),
    ("docs/performance.md", "the full screen is {b2v_screen_fast_lists} lists, jobs of {b2v_screen_job_us:.0f} us in all, which the driver's polls wait out with a 1 us stall each, {b2v_screen_fast_btb} back-to-back reads and {b2v_screen_fast_long_stalls} stalls of 5 us; a glyph's copy from its cell is done at the {glyph_done_poll} poll, after the 1 us stall. The fast mode set waits for the {clear_engine_us:.0f} us clear"),
    ("docs/performance.md", "(the drawing engine's {scroll_engine_us:.0f} us each, waited out by polls and 5 us stalls); most of the rest are the {console_glyphs:,} glyphs."),
    ("docs/performance.md", "Today a glyph is {glyph_ref_us} us: {glyph_lines} lines of {glyph_ref_line_writes} writes and {glyph_ref_line_polls} done polls each."),
    ("docs/performance.md", "its price steps up there. A read-back whose rows have gaps costs what one without does, {gap_over_v2b:.2f}x"),
    ("docs/performance.md", "(the targets of one glyph at or under the write-combined store, {glyph_wc_us:.2f} us, and the boot menu from a cold driver at or under the write-combined copy, {menu_wc_ms:.1f} ms):"),
    ("docs/performance.md", "five times the write-combined store's {glyph_wc_us:.2f} us, and the boot menu's {menu_glyphs:,} glyphs"),
    ("docs/performance.md", "The console goal, at or under 0.8x the shadowed copy ({console_goal_ms:.0f} ms), holds at a 1 us read"),
    ("docs/performance.md", "today's is the 4 MiB clear, {setmode_ref_vram:,} separate uncached 32-bit bus writes,"),
    ("docs/performance.md", "a 33-line rectangle is two resident lists, {tall33_us} us against {tall32_us} us for 32 lines"),
    ("docs/performance.md", "(`VideoToBuffer/8x19/gap` {gap_us} us against {v2b_glyph_us} us)"),
    ("docs/performance.md", "{menu_fast_ms} and {menu_cold_fast_ms} ms from the glyph cache"),
    ("docs/performance.md", "holds at a 1 us read ({console_fast_ms:.1f} ms, cold {console_cold_fast_ms:.1f}), at 3 us ({console_fast_read3_ms:.0f} ms, cold {console_cold_fast_read3_ms:.0f}), at 5 us ({console_fast_read5_ms:.0f} ms, cold {console_cold_fast_read5_ms:.0f}) and with `Map` and `Unmap` at 5 us ({console_fast_map5_ms:.1f} ms, cold {console_cold_fast_map5_ms:.1f})."),
    ("docs/performance.md", "transfer done, {read5_glyph_trips_us:.0f} us a glyph and {read5_glyph_trips_ms:.0f} ms for the {console_glyphs:,} glyphs beside the {console_scroll_engine_ms:.1f} ms the drawing engine spends on the 100 scrolls."),
    ("docs/performance.md", "a 1 us stall and one busy read, {glyph_fast_read5_us} us at a 5 us read ({glyph_fast_read3_us} at 3 us, {glyph_fast_us} at 1 us), against 12.4, 8.4 and 4.4 us by DMA."),
    ("docs/performance.md", "Of both, {b2v_screen_copy_us:.0f} us are the screen's"),
    ("docs/performance.md", "a 33-line rectangle is two resident lists, {tall33_us} us against {tall32_us} us for 32 lines, which the glyph cache holds (5.1 us by DMA), {tall33_over_tall32:.1f}x for one line more"),
    ("docs/performance.md", "A glyph to the screen is then {window_b2v_us} us (its {glyph_pixels} pixels as posted writes at 100 ns, {window_b2v_store_us:.1f} us, the {glyph_lines} calls, the vendor-ID read, `Map` and `Unmap`), against {glyph_fast_us} us from the glyph cache in the fast profile and {glyph_ref_us} us in the reference profile; a glyph read back is {window_v2b_us} us (a read round trip for every 4 bytes), against {v2b_glyph_us} and {glyph_ref_us} us."),
    ("docs/performance.md", "`BufferToVideo/8x2`, `/8x4` and `/1x19` are {u8x2_fast_us}, {u8x4_fast_us} and {u1x19_fast_us} us at a 1 us read,"),
    ("docs/performance.md", "an 8 x 2 underline cursor {cpu_8x2_us:.1f} us, a 1 x 19 bar {cpu_1x19_us:.1f} us; an 8 x 4 rectangle is already cheaper in the fast profile ({u8x4_fast_us} us against {cpu_8x4_us:.1f})"),
    ("docs/performance.md", "The processor path costs about {cpu_once_us:.1f} us once (the vendor-ID read, `Map` and `Unmap`), {call_us} us a row and {store_us} us a pixel"),
    ("docs/performance.md", "every glyph ({glyph_pixels} pixels, {window_b2v_us} us against {glyph_fast_us})"),
    ("docs/performance.md", "**reached**: the console at or under 0.8x the shadowed copy ({console_goal_ms:.0f} ms) at a 1 us read ({console_fast_ms:.1f} ms warm, {console_cold_fast_ms:.1f} cold), a 3 us read ({console_fast_read3_ms:.0f}, {console_cold_fast_read3_ms:.0f}), a 5 us read ({console_fast_read5_ms:.0f}, {console_cold_fast_read5_ms:.0f}) and `Map` and `Unmap` of 5 us ({console_fast_map5_ms:.1f}, {console_cold_fast_map5_ms:.1f}); a price that grows without a step: a 33-line rectangle, two resident lists by DMA, is {tall33_over_tall32:.1f}x a 32-line one"),
    ("docs/performance.md", "**Not reached**: one glyph at or under the write-combined store's {glyph_wc_us:.2f} us ({glyph_fast_us} us warm from its cell in the glyph cache); the boot menu from a cold driver at or under the write-combined copy's {menu_wc_ms:.1f} ms ({menu_cold_fast_ms} ms)."),
    ("docs/performance.md", "separate uncached 32-bit bus writes, {setmode_ref_ms:.0f} ms modeled (the register programming, {setmode_ref_reg} accesses of which {setmode_ref_reads} reads"),
    ("docs/performance.md", "The fast profile's is {setmode_fast_us} us with every wait priced"),
    ("docs/performance.md", "and {setmode_fast_polls} polls are left after them"),
    ("docs/performance.md", "A 16 MiB register BAR adds {regbar16_extra:,} accesses to a mode set ({setmode16_fast_us} us in the fast profile); each windowed access is {window_us} us modeled. `Start` is {start_fast_us} us."),
    ("docs/performance.md", "the fast profile's `BufferToVideo` of the screen is {b2v_screen_fast_lists} lists, {b2v_screen_fast_us} us (the lists' words, a 1 us stall each and {b2v_screen_fast_long_stalls} of 5 us for the long jobs, the elements at 50 ns), {b2v_screen_wc_fast:.2f}x ahead of write-combined stores ({b2v_screen_wc_us} us); today's 600 lines take {b2v_screen_ref_us} us."),
    ("docs/performance.md", "(`VideoToBuffer`, {v2b_screen_wc_fast:.0f}x for the screen, unless a shadow is kept: {v2b_shadow_us:.0f} us), the drawing engine wins fill ({fill_wc:.1f}x) and copy ({copy_wc:.0f}x)."),
    ("docs/performance.md", "the fill's {fill_polls} busy polls are 64 back-to-back reads and {fill_stalls} stalls of 5 us; its {fill_us} us are {fill_bus_us} us of bus time (the polls among it) and {fill_stall_us} us of stalls"),
    ("docs/performance.md", "so only {setmode_fast_polls} polls remain."),
    ("docs/performance.md", "`Start` is `SetMode`'s {setmode_ref_calls} calls plus {start_extra_calls}:"),
    ("docs/performance.md", "The `SetMode` register reads ({setmode_ref_reads}) are"),
    ("CHANGELOG.md", "the console with `Map` and `Unmap` at 5 us is {console_fast_map5_ms:.0f} ms in the fast profile (was 229 ms); a read-back whose rows have gaps costs what one without does ({gap_us} us, was 93.1)."),
    ("CHANGELOG.md", "console run is {console_fast_read3_ms:.0f} ms on a board whose reads take 3 us and {console_fast_read5_ms:.0f} ms at 5 us."),
    ("CHANGELOG.md", "its staging buffer goes back and the processor moves the glyph ({window_b2v_us} us)"),
    ("docs/blt-script.md", "a small fill shows its few polls (`{fill_small}`: `+{fill_small_us}us`)"),
    ("docs/blt-script.md", "(`{v2b_small}` with `dma-never`: `+{v2b_dma_never_us}us`)"),
]

# Columns of the performance tables that are host time and vary run to run.
HOST_COLUMNS = {"host us", "memcpy us", "host / memcpy"}

# The cost model's PCI I/O call and posted write (bench/CostModel.h), in us.
CALL_US = 0.05
STORE_US = 0.1

BLT_FILL = "fill 10 10 5 5 0x112233"
BLT_V2B = "v2b 5 5 3 2 4 3 100"


def normalise(text):
    return re.sub(r"\s+", " ", text)


def check_texts(repo, figures, values, problems):
    for doc, template in figures:
        text = normalise(open(os.path.join(repo, doc), encoding="utf-8").read())
        try:
            wanted = normalise(template.format(**values))
        except (KeyError, ValueError) as e:
            problems.append(f"{doc}: no measured value for {e} in the figure list")
            continue
        if wanted in text:
            continue
        # Say what the document has in place of the figures, when its words are still there.
        pattern = ""
        for literal, field, _, _ in string.Formatter().parse(normalise(template)):
            pattern += re.escape(literal)
            if field is not None:
                pattern += r"(\S+?)"
        found = re.search(pattern, text)
        if found:
            problems.append(f"{doc}: says '{found.group(0)}', this tree gives '{wanted}'")
        else:
            problems.append(f"{doc}: has no text '{wanted}' (if the words changed, change the figure "
                            f"list in tests/figures/figures_test.py)")


def readobj_sections(image):
    text = subprocess.run(["llvm-readobj", "--sections", image], capture_output=True, text=True,
                          check=True).stdout
    out = {}
    for block in text.split("Section {")[1:]:
        name = re.search(r"Name: (\S+)", block).group(1)
        out[name] = (int(re.search(r"RawDataSize: (\d+)", block).group(1)),
                     int(re.search(r"VirtualSize: (0x[0-9A-Fa-f]+)", block).group(1), 16),
                     int(re.search(r"PointerToRawData: (0x[0-9A-Fa-f]+)", block).group(1), 16))
    return out


def image_values(x64, aa64, optionrom, work):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
    import image_size  # noqa: E402

    paths = {
        "x64_release": os.path.join(x64, "efi", "RuZovorOzu.efi"),
        "x64_debug": os.path.join(x64, "efi", "RuZovorOzuDebug.efi"),
        "x64_fast": os.path.join(x64, "efi", "fast", "RuZovorOzu.efi"),
        "aa64_release": os.path.join(aa64, "efi", "RuZovorOzu.efi"),
        "aa64_debug": os.path.join(aa64, "efi", "RuZovorOzuDebug.efi"),
        "aa64_fast": os.path.join(aa64, "efi", "fast", "RuZovorOzu.efi"),
    }
    values = {}
    for name, path in paths.items():
        if not os.path.isfile(path):
            raise SystemExit(f"figures_test: {path} is missing: build the firmware and firmware-aa64 presets first")
        values[name] = os.path.getsize(path)
    for key in ("x64_release", "aa64_release", "x64_fast", "aa64_fast"):
        values[key + "_under"] = 16384 - values[key]
    for prefix, path in (("x64", paths["x64_release"]), ("fast", paths["x64_fast"])):
        sections = readobj_sections(path)
        values[f"{prefix}_headers"] = min(pointer for _, _, pointer in sections.values())
        for section, key in ((".text", "text"), (".data", "data"), (".reloc", "reloc")):
            raw, used, _ = sections.get(section, (0, 0, 0))
            values[f"{prefix}_{key}_raw"], values[f"{prefix}_{key}_used"] = raw, used
        values[f"{prefix}_text_slack"] = values[f"{prefix}_text_raw"] - values[f"{prefix}_text_used"]
        parts, _ = image_size.symbols(path + ".map")
        values[f"{prefix}_code"] = sum(length for _, length, name in parts if name == ".text")
        values[f"{prefix}_rdata"] = sum(length for _, length, name in parts if name == ".rdata")

    os.makedirs(work, exist_ok=True)
    roms = {
        "rom_x64": ([], [paths["x64_release"]]),
        "rom_x64_compressed": (["--compress"], [paths["x64_release"]]),
        "rom_both": ([], [paths["x64_release"], paths["aa64_release"]]),
        "rom_both_compressed": (["--compress"], [paths["x64_release"], paths["aa64_release"]]),
    }
    for name, (options, images) in roms.items():
        rom = os.path.join(work, name + ".rom")
        subprocess.run([optionrom, "--vendor", "0xF0C5", "--device", "0x5310", *options, "-o", rom, *images],
                       check=True, stdout=subprocess.DEVNULL)
        values[name] = os.path.getsize(rom)
    return values, image_size.symbols(paths["x64_release"] + ".map")[1], image_size.symbols(paths["x64_fast"] + ".map")[1]


def symbol_sizes(sized):
    """{source: [(name, bytes)]} of a map's symbols, names as written before any
    scope or signature ("?Start@DmaProgram@..." is Start of DmaProgram)."""
    symbols = {}
    for size, name, source in sized:
        parts = name.lstrip("?").split("@")
        symbols.setdefault(source, []).append((parts[0], parts[1] if len(parts) > 1 else "", size))
    return symbols


def item_sizes(symbols, item, sources):
    """The sizes of the symbols an item of the docs names: `Name` is any symbol
    whose name ends in Name, `Scope::Name` one of that name in that scope."""
    scope, _, leaf = item.rpartition("::")
    return [size for source in sources for base, owner, size in symbols.get(source, [])
            if (base == leaf and owner == scope) or (not scope and base.endswith(leaf))]


def check_fast_largest(repo, sized, problems):
    text = normalise(open(os.path.join(repo, "docs/performance.md"), encoding="utf-8").read())
    at = text.find(FAST_LARGEST)
    if at < 0:
        problems.append(f"docs/performance.md: the sentence '{FAST_LARGEST} ...' is gone")
        return
    sentence = text[at:text.find(". ", at)]
    symbols = symbol_sizes(sized)
    for item, number in re.findall(r"`([^`]+)` ([\d,]+)", sentence):
        sizes = item_sizes(symbols, item, symbols.keys())
        if int(number.replace(",", "")) not in sizes:
            problems.append(f"docs/performance.md: fast image function `{item}` says {number}, the map gives "
                            f"{max(sizes) if sizes else 'no such symbol'}")


def check_by_source(repo, sized, problems):
    per_source = {}
    for size, _, source in sized:
        per_source[source] = per_source.get(source, 0) + size
    symbols = symbol_sizes(sized)
    lines = open(os.path.join(repo, "docs/performance.md"), encoding="utf-8").read().splitlines()
    if BY_SOURCE_HEADER not in lines:
        problems.append(f"docs/performance.md: the table '{BY_SOURCE_HEADER}' is gone")
        return
    listed = 0
    for line in lines[lines.index(BY_SOURCE_HEADER) + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        source, quoted, items = cells[0].strip("`"), int(cells[1].replace(",", "")), cells[2]
        if source == "the rest":
            measured = sum(per_source.values()) - listed
        else:
            measured = per_source.get(source)
            listed += measured or 0
        if measured != quoted:
            problems.append(f"docs/performance.md: bytes of {source}: says {quoted:,}, the x64 release map gives "
                            f"{measured if measured is None else format(measured, ',')}")
        for item, number in re.findall(r"`([^`]+)` ([\d,]+)", items):
            sizes = item_sizes(symbols, item, [source])
            if int(number.replace(",", "")) not in sizes:
                problems.append(f"docs/performance.md: {source} item `{item}` says {number}, the map gives "
                                f"{max(sizes) if sizes else 'no such symbol'}")


def fmt(value, digits=1):
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 1:
        return f"{value:.{digits}f}"
    return f"{value:.3g}"


def run_bench(programs, work):
    runs = []
    os.makedirs(work, exist_ok=True)
    for profile, program in programs:
        out = os.path.join(work, f"bench-{profile}.json")
        subprocess.run([program, "--quick", f"--benchmark_out={out}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        runs.append(out)
    return runs


# The counts a longer run gives must be the quick run's: the docs quote a full
# run's tables, which this test checks against a quick one. Google Benchmark
# calls a benchmark again with more iterations when one is too short, after the
# iterations before have run on the same driver: a warm workload counted the
# second time must count as it did the first, and so must a rectangle counted
# where it was drawn before or on a driver connected for it.
RERUN_FILTER = "^((Console|BootMenu)|(BufferToVideo/(8x2|1x19|8x4|8x19/window)|VideoToBuffer/8x19/window))/fast$"
RERUN_FIELDS = ("modeled_us", "bus_accesses", "polls", "modeled_us_read_3us", "modeled_us_read_5us",
                "modeled_us_dma_1g6")


def check_rerun(program, quick_json, work, problems):
    out = os.path.join(work, "bench-rerun.json")
    subprocess.run([program, f"--benchmark_filter={RERUN_FILTER}", "--benchmark_min_time=0.05",
                    f"--benchmark_out={out}", "--benchmark_out_format=json"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    quick = {b["name"]: b for b in json.load(open(quick_json))["benchmarks"]}
    longer = [b for b in json.load(open(out))["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if not longer:
        problems.append(f"the run of {RERUN_FILTER} for more than one iteration ran nothing")
    for b in longer:
        name = b["name"].split("/min_time")[0]
        for field in RERUN_FIELDS:
            if b[field] != quick[name][field]:
                problems.append(f"{name} '{field}': {b[field]:,.2f} in a run of {b['iterations']} iterations, "
                                f"{quick[name][field]:,.2f} in the quick run")


def bench_tables(json_files):
    """The tables bench/table.py prints for these runs, as {header line: {operation: cells}}."""
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "table.py")
    text = subprocess.run([sys.executable, table, *json_files], capture_output=True, text=True,
                          check=True).stdout
    tables, header = {}, None
    for line in text.splitlines():
        if not line.startswith("|"):
            header = None
        elif header is None:
            header = line
            tables[header] = {}
        elif not line.startswith("|---"):
            cells = [c.strip() for c in line.strip("|").split("|")]
            key = tuple(cells[:2]) if "| profile |" in header else (cells[0],)
            tables[header][key] = cells
    return tables


def check_tables(repo, tables, problems):
    lines = open(os.path.join(repo, "docs/performance.md"), encoding="utf-8").read().splitlines()
    for header, rows in tables.items():
        if header not in lines:
            problems.append(f"docs/performance.md: the table '{header}' is gone (bench/table.py prints it)")
            continue
        columns = [c.strip() for c in header.strip("|").split("|")]
        documented = {}
        for line in lines[lines.index(header) + 2:]:
            if not line.startswith("|"):
                break
            cells = [c.strip() for c in line.strip("|").split("|")]
            documented[tuple(cells[:len(next(iter(rows)))])] = cells
        for key, cells in rows.items():
            doc_cells = documented.get(key)
            if doc_cells is None:
                problems.append(f"docs/performance.md: table '{columns[1]}...' has no row {' '.join(key)}")
                continue
            for column, measured, quoted in zip(columns, cells, doc_cells):
                if column not in HOST_COLUMNS and measured != quoted:
                    problems.append(f"docs/performance.md: {' '.join(key)}, '{column}': says {quoted}, "
                                    f"the quick benchmark gives {measured}")
        for key in documented:
            if key not in rows:
                problems.append(f"docs/performance.md: row {' '.join(key)} of '{columns[1]}...' is not measured")


def blt_time(vxsim, work, line, faults=()):
    script = os.path.join(work, "timing.blt")
    with open(script, "w") as f:
        f.write(line + "\n")
    run = subprocess.run([vxsim, *faults, "blt", "--timing", script], capture_output=True, text=True)
    found = re.search(r"\+(\d+)us$", run.stdout.splitlines()[0] if run.stdout else "")
    if not found:
        raise SystemExit(f"figures_test: vxsim blt --timing printed no time for '{line}': {run.stdout}{run.stderr}")
    return int(found.group(1))


def bench_values(json_files, vxsim, work):
    runs = {}
    for path in json_files:
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type", "iteration") == "iteration":
                runs[b["name"].split("/iterations")[0].split("/min_time")[0]] = b

    def m(name, field="modeled_us"):
        return runs[name][field]

    glyph_ref, glyph_fast = m("BufferToVideo/8x19/reference"), m("BufferToVideo/8x19/fast")
    screen_ref, screen_fast = m("BufferToVideo/800x600/reference"), m("BufferToVideo/800x600/fast")
    set_ref, set_fast = m("SetMode/0/reference"), m("SetMode/0/fast")
    console_ref, console_fast = m("Console/reference"), m("Console/fast")
    shadow = m("Console/processor-copy/write-combined-shadow")
    menu_fast = m("BootMenu/fast")
    menu_cold_fast = m("BootMenu/cold/fast")
    # Polls of one DMA line of today's full-screen transfer: all but the last missed.
    lines = 600
    line_polls = round(m("BufferToVideo/800x600/reference", "polls") / lines)
    words = {1: "one", 2: "two", 3: "three", 4: "four", 5: "five", 6: "six"}
    ordinals = {1: "first", 2: "second", 3: "third", 4: "fourth", 5: "fifth", 6: "sixth"}
    # The engines' own time on the default board's chip, from what they counted.
    def engine_us(name):
        return m(name, "board_engine_us")

    times = {2: "two", 3: "three", 4: "four", 5: "five", 6: "six"}
    console_glyphs = 2000 + 100 * 100  # as the workload draws them (bench/vx_bench.cpp)
    read5_floor_ms = (2 * 5 * console_glyphs +
                      100 * engine_us("VideoToVideo/800x581/scroll/fast")) / 1000
    # The processor's copy of a w x h rectangle through PCI I/O, from the
    # window glyph's price: what it pays once (the vendor-ID read, Map and
    # Unmap), one Mem call a row, a posted write a pixel.
    window_once = m("BufferToVideo/8x19/window/fast") - 19 * CALL_US - 8 * 19 * STORE_US

    def cpu_us(w, h):
        return window_once + h * CALL_US + w * h * STORE_US

    glyph_read5_wait = (m("BufferToVideo/8x19/fast", "model_stall_us_read_5us") +
                        5 * m("BufferToVideo/8x19/fast", "polls_read_5us"))
    return {
        "b2v_ref_stalls": int(m("BufferToVideo/800x600/reference", "stalls")) or "no",
        "fill_engine_us": engine_us("Fill/800x600/reference"),
        "b2v_line_bytes": int(m("BufferToVideo/800x600/reference", "bus_pixel_bytes") / lines),
        "b2v_line_done_us": engine_us("BufferToVideo/800x600/reference") / lines,
        "b2v_screen_job_us": engine_us("BufferToVideo/800x600/fast"),
        # Each of the fast profile's waits stalls once before its first poll, then spins, then stalls
        # between polls: the one stall of a list cancels its last poll after a stall.
        "b2v_screen_fast_lists": int(m("BufferToVideo/800x600/fast", "dma_transfers")),
        "b2v_screen_fast_btb": int(m("BufferToVideo/800x600/fast", "polls") - m("BufferToVideo/800x600/fast", "stalls")),
        "b2v_screen_fast_long_stalls": int(m("BufferToVideo/800x600/fast", "stalls")
                                           - m("BufferToVideo/800x600/fast", "dma_transfers")),
        "glyph_fast_stall_us": int(m("BufferToVideo/8x19/fast", "model_stall_us")),
        "glyph_fast_read3_us": fmt(m("BufferToVideo/8x19/fast", "modeled_us_read_3us")),
        "glyph_fast_read5_us": fmt(m("BufferToVideo/8x19/fast", "modeled_us_read_5us")),
        "console_fast_read5_ms": m("Console/fast", "modeled_us_read_5us") / 1000,
        "console_cold_fast_read3_ms": m("Console/cold/fast", "modeled_us_read_3us") / 1000,
        "console_cold_fast_read5_ms": m("Console/cold/fast", "modeled_us_read_5us") / 1000,
        # At a 5 us read: a glyph's two round trips (the engine's first fetch, the done read).
        "read5_glyph_trips_us": 2 * 5,
        "read5_glyph_trips_ms": 2 * 5 * console_glyphs / 1000,
        "console_scroll_engine_ms": 100 * engine_us("VideoToVideo/800x581/scroll/fast") / 1000,
        "read5_floor_ms": read5_floor_ms,
        "read5_left_ms": 0.8 * shadow / 1000 - read5_floor_ms,
        "read5_left_glyph_us": (0.8 * shadow / 1000 - read5_floor_ms) * 1000 / console_glyphs,
        "glyph_read5_wait_us": glyph_read5_wait,
        "glyph_read5_other_us": m("BufferToVideo/8x19/fast", "modeled_us_read_5us") - glyph_read5_wait,
        "glyph_done_poll": ordinals.get(int(m("BufferToVideo/8x19/fast", "polls")), "last"),
        "clear_engine_us": engine_us("SetMode/0/fast"),
        "scroll_engine_us": engine_us("VideoToVideo/800x581/scroll/fast"),
        "console_glyphs": int(console_glyphs),
        "glyph_lines": 19,
        "glyph_ref_line_writes": int(m("BufferToVideo/8x19/reference", "bus_writes") / 19),
        "glyph_ref_line_polls": words.get(round(m("BufferToVideo/8x19/reference", "polls") / 19), "many"),
        "scroll_engine2_times": times.get(round(m("VideoToVideo/800x581/scroll/fast", "modeled_us_engine_2g") /
                                                m("VideoToVideo/800x581/scroll/fast")), "many"),
        "console_read3_misses": int(m("Console/fast", "poll_misses_read_3us")),
        "console_misses": int(m("Console/fast", "poll_misses")),
        "console_dma16_misses": int(m("Console/fast", "poll_misses_dma_1g6")),
        "console_goal_ms": 0.8 * shadow / 1000,
        "gap_over_v2b": m("VideoToBuffer/8x19/gap/fast") / m("VideoToBuffer/8x19/fast"),
        "glyph_wc_us": m("BufferToVideo/8x19/fast", "cpu_copy_model_us"),
        "menu_glyphs": 25 * 80 + 20 * 2 * 80,  # as the workload draws them
        "console_cold_fast_map5_ms": m("Console/cold/fast", "modeled_us_map_5us") / 1000,
        "console_cold_maps": int(m("Console/cold/fast", "map_unmap")),
        "b2v_screen_copy_us": m("BufferToVideo/800x600/fast", "model_staging_us"),
        "glyph_bytes": int(m("BufferToVideo/8x19/fast", "bus_pixel_bytes")),
        "glyph_copy_us": m("BufferToVideo/8x19/fast", "model_staging_us"),
        "setmode_ref_vram": int(m("SetMode/0/reference", "vram")),
        "tall33_over_tall32": m("BufferToVideo/8x33/fast") / m("BufferToVideo/8x32/fast"),
        "console_staging_ms": m("Console/fast", "model_staging_us") / 1000,
        "glyph_pixels": 8 * 19,
        "window_b2v_us": fmt(m("BufferToVideo/8x19/window/fast")),
        "window_b2v_store_us": 8 * 19 * STORE_US,
        "window_v2b_us": fmt(m("VideoToBuffer/8x19/window/fast")),
        "u8x2_fast_us": fmt(m("BufferToVideo/8x2/fast")),
        "u8x4_fast_us": fmt(m("BufferToVideo/8x4/fast")),
        "u1x19_fast_us": fmt(m("BufferToVideo/1x19/fast")),
        "cpu_once_us": window_once,
        "call_us": CALL_US,
        "store_us": STORE_US,
        "cpu_8x2_us": cpu_us(8, 2),
        "cpu_1x19_us": cpu_us(1, 19),
        "cpu_8x4_us": cpu_us(8, 4),
        "menu_cold_fast_ms": fmt(menu_cold_fast / 1000),
        "tall32_us": fmt(m("BufferToVideo/8x32/fast")),
        "tall33_us": fmt(m("BufferToVideo/8x33/fast")),
        "gap_us": fmt(m("VideoToBuffer/8x19/gap/fast")),
        "v2b_glyph_us": fmt(m("VideoToBuffer/8x19/fast")),
        "glyph_fast_polls_word": words.get(int(m("BufferToVideo/8x19/fast", "polls")), "many"),
        "console_read3_polls": int(m("Console/fast", "polls_read_3us")),
        "menu_cold_over_wc": menu_cold_fast / m("BootMenu/processor-copy/write-combined"),
        "b2v_lines": lines,
        "b2v_line_misses": words.get(line_polls - 1, str(line_polls - 1)),
        "b2v_done_poll": ordinals.get(line_polls, f"{line_polls}th"),
        "console_fast_ms": console_fast / 1000,
        "console_cold_fast_ms": m("Console/cold/fast") / 1000,
        "console_shadow_over_fast": shadow / console_fast,
        "console_shadow_ms": shadow / 1000,
        "console_wc_over_fast": m("Console/processor-copy/write-combined") / console_fast,
        "console_uncached_s": m("Console/processor-copy/uncached") / 1e6,
        "console_wc_s": m("Console/processor-copy/write-combined") / 1e6,
        "console_ref_ms": console_ref / 1000,
        "console_ref_over_shadow": console_ref / shadow,
        "console_scrolls_ms": 100 * m("VideoToVideo/800x581/scroll/fast") / 1000,
        "console_fast_read3_ms": m("Console/fast", "modeled_us_read_3us") / 1000,
        "console_fast_map1_ms": m("Console/fast", "modeled_us_map_1us") / 1000,
        "console_fast_map5_ms": m("Console/fast", "modeled_us_map_5us") / 1000,
        "console_fast_engine2_ms": m("Console/fast", "modeled_us_engine_2g") / 1000,
        "console_fast_dma16_ms": m("Console/fast", "modeled_us_dma_1g6") / 1000,
        "console_maps": int(m("Console/fast", "map_unmap")),
        "menu_fast_ms": fmt(menu_fast / 1000),
        "menu_uncached_ms": m("BootMenu/processor-copy/uncached") / 1000,
        "menu_uncached_over_fast": m("BootMenu/processor-copy/uncached") / menu_fast,
        "menu_wc_ms": m("BootMenu/processor-copy/write-combined") / 1000,
        "menu_shadow_ms": m("BootMenu/processor-copy/write-combined-shadow") / 1000,
        "menu_fast_over_wc": menu_fast / m("BootMenu/processor-copy/write-combined"),
        "glyph_ref_us": fmt(glyph_ref),
        "glyph_fast_us": fmt(glyph_fast),
        "glyph_fast_polls": int(m("BufferToVideo/8x19/fast", "polls")),
        "glyph_moved_us": fmt(m("BufferToVideo/8x19/moved/fast")),
        "setmode_ref_ms": set_ref / 1000,
        "setmode_ref_reg": int(m("SetMode/0/reference", "reg")),
        "setmode_ref_reads": int(m("SetMode/0/reference", "bus_reads")),
        "setmode_ref_calls": int(m("SetMode/0/reference", "pci_io_calls")),
        "start_extra_calls": int(m("Start/reference", "pci_io_calls") - m("SetMode/0/reference", "pci_io_calls")),
        "setmode_fast_us": fmt(set_fast),
        "setmode_fast_polls": int(m("SetMode/0/fast", "polls")),
        "regbar16_extra": int(m("SetMode/0/regbar16/reference", "bus_accesses") - m("SetMode/0/reference", "bus_accesses")),
        "setmode16_fast_us": fmt(m("SetMode/0/regbar16/fast")),
        "window_us": fmt(m("ReadRegister/upper/regbar16/reference")),
        "start_fast_us": fmt(m("Start/fast")),
        "b2v_screen_fast_us": fmt(screen_fast),
        "b2v_screen_fast_stalls": int(m("BufferToVideo/800x600/fast", "stalls")),
        "b2v_screen_wc_fast": m("BufferToVideo/800x600/fast", "cpu_copy_model_us") / screen_fast,
        "b2v_screen_wc_us": fmt(m("BufferToVideo/800x600/fast", "cpu_copy_model_us")),
        "b2v_screen_ref_us": fmt(screen_ref),
        "v2b_screen_wc_fast": m("VideoToBuffer/800x600/fast", "cpu_copy_over_driver"),
        "v2b_shadow_us": m("VideoToBuffer/800x600/fast", "cpu_shadow_us"),
        "fill_wc": m("Fill/800x600/reference", "cpu_copy_over_driver"),
        "copy_wc": m("VideoToVideo/800x600/reference", "cpu_copy_over_driver"),
        "fill_polls": int(m("Fill/800x600/reference", "polls")),
        "fill_stalls": int(m("Fill/800x600/reference", "stalls")),
        "fill_us": fmt(m("Fill/800x600/reference")),
        "fill_bus_us": fmt(m("Fill/800x600/reference", "model_bus_us")),
        "fill_stall_us": fmt(m("Fill/800x600/reference", "model_stall_us")),
        "fill_small": BLT_FILL,
        "fill_small_us": blt_time(vxsim, work, BLT_FILL),
        "v2b_small": BLT_V2B,
        "v2b_dma_never_us": blt_time(vxsim, work, BLT_V2B, ("--fault", "dma-never")),
    }


def main(argv):
    if len(argv) != 6 or argv[0] not in ("images", "bench"):
        print(__doc__.strip())
        return 0 if argv[:1] in (["-h"], ["--help"]) else 1
    kind, repo = argv[0], argv[1]
    problems = []
    if kind == "images":
        values, sized, fast_sized = image_values(argv[2], argv[3], argv[4], argv[5])
        check_texts(repo, IMAGE_FIGURES, values, problems)
        check_by_source(repo, sized, problems)
        check_fast_largest(repo, fast_sized, problems)
        checked = len(IMAGE_FIGURES) + 2
    else:
        json_files = run_bench((("reference", argv[2]), ("fast", argv[3])), argv[5])
        tables = bench_tables(json_files)
        check_tables(repo, tables, problems)
        check_texts(repo, BENCH_FIGURES, bench_values(json_files, argv[4], argv[5]), problems)
        check_rerun(argv[3], json_files[1], argv[5], problems)
        checked = len(BENCH_FIGURES) + len(tables) + 1
    for problem in problems:
        print("STALE FIGURE: " + problem)
    print(f"figures_test {kind}: {checked} texts and tables checked, {len(problems)} stale")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
