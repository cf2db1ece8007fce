// SPDX-License-Identifier: BSD-2-Clause-Patent
// The chip's video memory and virtual time as its engines see them.
#pragma once

#include <stdint.h>

#include "sim/vx5310/Chip.h"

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
  EngineRates rates;

  uint64_t DoneAt(uint64_t durationNs) const { return timed ? nowNs + durationNs + extraNs : nowNs; }

  // A DMA transfer of payloadBytes carried in packets: its first fetch, then
  // the payload and every packet's overhead at the link's rate.
  uint64_t DmaNs(uint64_t payloadBytes, uint64_t packets) const {
    const uint64_t linkBytes = payloadBytes + packets * rates.dmaPacketOverheadBytes;
    return rates.dmaStartNs + Ceil(linkBytes * 1000, rates.dmaLinkBytesPerUs);
  }
  // Packets that carry one element of length bytes.
  uint64_t Packets(uint64_t length) const { return Ceil(length, rates.dmaPacketPayloadBytes); }
  // A drawing-engine list that reads and writes bytes of video memory.
  uint64_t DrawNs(uint64_t bytes) const { return Ceil(bytes * 1000, rates.drawBytesPerUs); }

 private:
  static uint64_t Ceil(uint64_t value, uint32_t per) { return per == 0 ? 0 : (value + per - 1) / per; }
};

}  // namespace vx
