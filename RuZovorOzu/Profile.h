// SPDX-License-Identifier: BSD-2-Clause-Patent
// Build profile of the driver. The default runs the register sequences that
// boards are known to run. VX_FAST_PATHS=1 (CMake option VX_FAST_PATHS)
// selects faster sequences that use only what the chip documents: the mode
// set's clear by one drawing-engine fill, and multi-line DMA rectangles by
// descriptor lists written in one block each.
#pragma once

#ifndef VX_FAST_PATHS
#define VX_FAST_PATHS 0
#endif

inline constexpr bool kFastPaths = VX_FAST_PATHS != 0;

// The fast profile's glyph cache in video memory (RuZovorOzu/DmaEngine.cpp).
// AArch64 images leave it out: its code (about 500 bytes there) does not fit
// their 16 KiB. (On QEMU virt, whose RAM lies inside the chip's video window,
// glyphs move by the processor and would never fill it.)
#if defined(__aarch64__)
inline constexpr bool kGlyphCache = false;
#else
inline constexpr bool kGlyphCache = kFastPaths;
#endif
