// SPDX-License-Identifier: BSD-2-Clause-Patent
// Pixel patterns for Blt tests: every pixel of a buffer distinct and never
// zero (the reserved byte set), so a lost, moved or stale pixel shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "uefi/Protocol/GraphicsOutput.h"

namespace vxtest {

inline uint32_t Hash(uint64_t k) { return static_cast<uint32_t>(k * 2654435761u) & 0x00FFFFFF; }

inline std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pattern(size_t pixels, uint32_t salt = 0) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(pixels);
  for (size_t k = 0; k < pixels; k++) {
    const uint32_t v = Hash(k + salt) | 0x01000000;
    std::memcpy(&buffer[k], &v, 4);
  }
  return buffer;
}

inline uint32_t Word(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& p) {
  uint32_t v;
  std::memcpy(&v, &p, 4);
  return v;
}

}  // namespace vxtest
