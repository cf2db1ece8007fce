// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PCIe inbound regions: staged and committed targets, and the decode of a BAR
// offset to a device address.
#include "sim/vx5310/InboundRegions.h"

#include "sim/vx5310/ChipRegisters.h"

namespace vx {

namespace {
// Both bits must be set for a commit; one alone only stores the control word.
constexpr uint32_t kCtrlCommit = 0xC0000000u;  // bits 31-30
constexpr uint32_t kCtrlRegionShift = 8;
constexpr uint32_t kCtrlRegionMask = 0xFF;
}  // namespace

void InboundRegions::Init(uint64_t resetTarget) {
  select_ = 0;
  for (uint32_t i = 0; i < kRegions; ++i) {
    type_[i] = 0;
    ctrl_[i] = 0;
    // Staged and committed targets start equal, so committing after writing just one half keeps
    // the other half of the reset target.
    staged_[i] = resetTarget;
    target_[i] = resetTarget;
  }
}

bool InboundRegions::Owns(uint32_t pcieOffset) const {
  switch (pcieOffset) {
    case reg::kRegionSelect:
    case reg::kRegionType:
    case reg::kRegionControl:
    case reg::kRegionTargetLow:
    case reg::kRegionTargetHigh:
      return true;
    default:
      return false;
  }
}

// The bits left after removing the enable bit must form a number from 0 to 7; Selected is a valid
// index only when this holds.
bool InboundRegions::HasSelection() const {
  return (select_ & reg::kRegionSelectEnable) && (select_ & ~reg::kRegionSelectEnable) < kRegions;
}

uint32_t InboundRegions::Selected() const { return select_ & ~reg::kRegionSelectEnable; }

uint32_t InboundRegions::Read(uint32_t pcieOffset, bool readbackNeverMatches) const {
  // Answered before the selection test, so the select register reads back even when it selects
  // nothing.
  if (pcieOffset == reg::kRegionSelect) return select_;
  if (!HasSelection()) return 0;
  const uint32_t region = Selected();
  switch (pcieOffset) {
    case reg::kRegionType:
      return type_[region];
    case reg::kRegionControl:
      return ctrl_[region];
    case reg::kRegionTargetLow: {
      // Reads give the committed target, so a staged value is not visible before its commit.
      uint32_t low = static_cast<uint32_t>(target_[region]);
      // Flipping bit 0 guarantees a mismatch with the committed low half.
      return readbackNeverMatches ? low ^ 0x1u : low;
    }
    case reg::kRegionTargetHigh:
      return static_cast<uint32_t>(target_[region] >> 32);
    default:
      return 0;
  }
}

void InboundRegions::Write(uint32_t pcieOffset, uint32_t value) {
  if (pcieOffset == reg::kRegionSelect) {
    select_ = value;
    return;
  }
  if (!HasSelection()) return;
  const uint32_t region = Selected();
  switch (pcieOffset) {
    case reg::kRegionType:
      type_[region] = value;
      break;
    case reg::kRegionControl:
      ctrl_[region] = value;
      // The region number in bits 15-8 must repeat the selected one: with region 2 selected,
      // 0xC0000200 commits and 0xC0000300 does not.
      if ((value & kCtrlCommit) == kCtrlCommit && ((value >> kCtrlRegionShift) & kCtrlRegionMask) == region) {
        target_[region] = staged_[region];
      }
      break;
    case reg::kRegionTargetLow:
      // Each half replaces only its own 32 bits, so the halves may be written in either order.
      staged_[region] = (staged_[region] & 0xFFFFFFFF00000000ull) | value;
      break;
    case reg::kRegionTargetHigh:
      staged_[region] = (staged_[region] & 0xFFFFFFFFull) | (static_cast<uint64_t>(value) << 32);
      break;
    default:
      break;
  }
}

}  // namespace vx
