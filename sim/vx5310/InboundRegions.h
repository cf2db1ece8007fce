// SPDX-License-Identifier: BSD-2-Clause-Patent
// PCIe inbound regions: each maps one controller BAR onto a device address.
// A new target is staged, then committed by the control write.
#pragma once

#include <stdint.h>

namespace vx {

class InboundRegions {
 public:
  static constexpr uint32_t kRegions = 8;

  void Init(uint64_t resetTarget);
  // True when the PCIe-block offset belongs to the region registers.
  bool Owns(uint32_t pcieOffset) const;
  uint32_t Read(uint32_t pcieOffset, bool readbackNeverMatches) const;
  void Write(uint32_t pcieOffset, uint32_t value);

  uint64_t Target(uint32_t region) const { return region < kRegions ? target_[region] : 0; }

 private:
  bool HasSelection() const;
  uint32_t Selected() const;

  uint32_t select_;
  uint32_t type_[kRegions];
  uint32_t ctrl_[kRegions];
  uint64_t staged_[kRegions];
  uint64_t target_[kRegions];
};

}  // namespace vx
