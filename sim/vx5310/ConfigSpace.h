// SPDX-License-Identifier: BSD-2-Clause-Patent
// PCI type-0 configuration header and the BAR layout of the three boards.
#pragma once

#include <stdint.h>

#include "sim/vx5310/Chip.h"

namespace vx {

inline constexpr uint32_t kBarSlots = 6;

struct BarSlot {
  BarKind kind;   // None also for the upper dword of a 64-bit BAR
  bool is64Bit;
  bool upperHalf;  // the high dword of the 64-bit BAR in the slot below
  bool prefetchable;
  uint64_t length;  // decode length
};

class ConfigSpace {
 public:
  void Init(const ChipConfig& config);
  uint32_t Read(uint32_t offset, uint32_t bytes) const;
  void Write(uint32_t offset, uint32_t bytes, uint32_t value);

  BarInfo Bar(uint8_t barIndex) const;
  uint16_t Command() const { return command_; }

 private:
  uint32_t ReadDword(uint32_t dwordOffset) const;
  void WriteDword(uint32_t dwordOffset, uint32_t value, uint32_t byteEnables);
  uint32_t BarDword(uint32_t slot) const;
  void WriteBar(uint32_t slot, uint32_t value);
  uint64_t SizingMask(uint32_t slot) const;

  uint16_t vendorId_, deviceId_;
  uint16_t command_;
  uint8_t interruptLine_;
  BarSlot slots_[kBarSlots];
  uint32_t barRegister_[kBarSlots];  // address bits as programmed (type bits not stored)
};

}  // namespace vx
