// SPDX-License-Identifier: BSD-2-Clause-Patent
// Pixel PLL configuration window: pllID selects a PLL, the divider writes
// stage values for it, the update strobe latches the staged set.
#pragma once

#include <stdint.h>

#include "sim/vx5310/Chip.h"

namespace vx {

struct PllDividers {
  uint32_t refDiv, fbIntDiv, fbRacDiv, postDiv1, postDiv2, dsmPd, configMode;
};

// Output frequency and the first broken constraint of a divider set, from
// the 100 MHz reference.
PllState EvaluatePll(const PllDividers& dividers);

class PixelPll {
 public:
  static constexpr uint32_t kPlls = 8;
  static constexpr uint32_t kWindowFirst = 0x400c00;
  static constexpr uint32_t kWindowLast = 0x400c48;

  void Init();
  // False when the window does not own the offset (plain storage then).
  bool Read(uint32_t registerOffset, uint32_t* value) const;
  bool Write(uint32_t registerOffset, uint32_t value);
  PllState State(uint32_t pllId) const;
  // The clock the PLL gives: its output when locked, otherwise 0.
  uint64_t ClockHz(uint32_t pllId) const {
    const PllState s = State(pllId);
    return s.locked ? s.outputHz : 0;
  }

 private:
  uint32_t selected_;
  PllDividers staged_[kPlls];
  PllDividers latched_[kPlls];
  bool isLatched_[kPlls];
};

}  // namespace vx
