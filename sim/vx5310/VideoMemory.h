// SPDX-License-Identifier: BSD-2-Clause-Patent
// The chip's video memory and virtual time as its engines see them.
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

// The engines' view of virtual time: a job started now finishes after its
// duration; a chip without a clock finishes every job at once.
struct EngineClock {
  uint64_t nowNs;
  bool timed;
  uint64_t extraNs;  // added to every job (a slow engine)

  uint64_t DoneAt(uint64_t durationNs) const { return timed ? nowNs + durationNs + extraNs : nowNs; }
};

}  // namespace vx
