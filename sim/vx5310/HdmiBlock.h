// SPDX-License-Identifier: BSD-2-Clause-Patent
// HDMI transmitters: four controller blocks of 8-bit registers (one per
// 32-bit word) and their PHYs, whose PLL locks only on the band that suits
// the pixel clock the port was given.
#pragma once

#include <stdint.h>

#include "sim/vx5310/Chip.h"
#include "sim/vx5310/RegisterFile.h"

namespace vx {

// Band of a pixel clock in whole MHz, or -1 above the PHY's range.
int32_t HdmiBandOfClock(uint32_t pixelClockMHz);
// PHY PLL word of a band 0-4.
uint32_t HdmiBandWord(uint32_t band);

class HdmiBlock {
 public:
  static constexpr uint32_t kPorts = 4;

  void Init();
  // Port whose controller block holds the register, or -1.
  static int32_t PortOf(uint32_t registerOffset);
  // The lock status register is computed; every other block register is storage.
  static bool IsLockStatus(uint32_t registerOffset);

  void OnPhyEnableWrite(uint32_t oldValue, uint32_t newValue, uint64_t nowNs);
  bool Locked(uint32_t port, const RegisterFile& registers, const ChipFaults& faults, uint64_t nowNs) const;
  HdmiSignal Signal(uint32_t port, const RegisterFile& registers, const ChipFaults& faults, uint64_t nowNs) const;
  uint32_t EnableAttempts(uint32_t port) const { return port < kPorts ? attempts_[port] : 0; }

 private:
  uint32_t attempts_[kPorts];
  uint64_t enabledAtNs_[kPorts];
};

}  // namespace vx
