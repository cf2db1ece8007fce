// SPDX-License-Identifier: BSD-2-Clause-Patent
// HDMI transmitters: four controller blocks of 8-bit registers (one per
// 32-bit word) and their PHYs. A port takes input timing only inside its
// configuration hold, sends only when that configuration followed a soft
// reset and a port reset, and its PHY PLL locks only on the band that suits
// the clock pixel PLL 1 really gives.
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

  // A bus write to a block register (value already 8 bits); false when the
  // block does not take it (input timing outside the configuration hold).
  bool OnBlockWrite(uint32_t port, uint32_t registerOffset, uint32_t value);
  void OnPortResetWrite(uint32_t oldValue, uint32_t newValue);
  void OnPhyEnableWrite(uint32_t oldValue, uint32_t newValue, uint64_t nowNs);
  // clockHz: what pixel PLL 1 gives (0 when it is not locked).
  bool Locked(uint32_t port, const RegisterFile& registers, const ChipFaults& faults, uint64_t nowNs,
              uint64_t clockHz) const;
  HdmiSignal Signal(uint32_t port, const RegisterFile& registers, const ChipFaults& faults, uint64_t nowNs,
                    uint64_t clockHz) const;
  uint32_t EnableAttempts(uint32_t port) const { return port < kPorts ? attempts_[port] : 0; }

 private:
  struct PortState {
    bool softResetLow;     // HDMI_SOFT_RESET_REG written 0, not yet released
    bool softResetPulsed;  // a soft-reset pulse since the last configuration
    bool portResetPulsed;  // a port-reset pulse since the last configuration
    bool holding;          // HDMI_CONFIG_HOLD_REG set
    bool timingInHold;     // input timing taken during the current hold
    bool timingRefused;    // input timing written outside a hold since the last configuration
    bool resetMissing;     // the last hold was released without both reset pulses
    bool configured;       // a hold released with timing, after both pulses
  };
  static void EnterReset(PortState& port);
  HdmiSilence PhySilence(uint32_t port, const RegisterFile& registers, const ChipFaults& faults,
                         uint64_t nowNs, uint64_t clockHz) const;

  uint32_t attempts_[kPorts];
  uint64_t enabledAtNs_[kPorts];
  PortState ports_[kPorts];
};

}  // namespace vx
