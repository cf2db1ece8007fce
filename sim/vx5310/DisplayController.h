// SPDX-License-Identifier: BSD-2-Clause-Patent
// Display controller: four timing channels whose registers are plain
// storage; a channel scans out once its update register follows a timing write.
#pragma once

#include <stdint.h>

#include "sim/vx5310/Chip.h"
#include "sim/vx5310/RegisterFile.h"

namespace vx {

class DisplayController {
 public:
  static constexpr uint32_t kChannels = 4;

  void Init();
  // Channel whose timing block holds the register, or -1.
  static int32_t ChannelOf(uint32_t registerOffset);
  void OnWrite(uint32_t registerOffset, uint32_t value);
  ScanoutGeometry Scanout(uint32_t channel, const RegisterFile& registers, uint64_t pixelClockHz) const;

 private:
  bool timingWritten_[kChannels];
  bool programmed_[kChannels];
};

}  // namespace vx
