// SPDX-License-Identifier: BSD-2-Clause-Patent
// The chip's video memory as its engines see it.
#pragma once

#include <stdint.h>

namespace vx {

struct VideoMemoryView {
  uint8_t* bytes;
  uint64_t size;

  // True when [offset, offset + length) lies inside, without overflow.
  bool Contains(uint64_t offset, uint64_t length) const {
    return bytes != nullptr && offset <= size && length <= size - offset;
  }
};

}  // namespace vx
