// SPDX-License-Identifier: BSD-2-Clause-Patent
// The HDMI transmitters and PHYs: per-port registers, input timing, soft and port
// resets, PHY PLL bands and lock.
#include "sim/vx5310/HdmiBlock.h"

#include "sim/vx5310/ChipRegisters.h"

namespace vx {

namespace {

// Indexed by band, in the same order as kBandTopMHz; PhySilence compares the whole PLL register
// with the word, so every bit counts.
constexpr uint32_t kBandWords[] = {0x00280040, 0x00280230, 0x00280420, 0x00280810, 0x00281000};
constexpr uint32_t kBands = sizeof(kBandWords) / sizeof(kBandWords[0]);
// Inclusive upper limits in ascending order, because the search takes the first that fits: 85 MHz
// is band 2, 86 MHz is band 3, 349 MHz has none.
constexpr uint32_t kBandTopMHz[kBands] = {21, 42, 85, 170, 348};
// This threshold lies inside band 3 (86-170 MHz), so 165 and 166 MHz share a PLL word but need
// different range bits in the PHY control register.
constexpr uint32_t kHighClockMHz = 166;
constexpr uint32_t kAspectMask = 0xF;

uint32_t Byte(const RegisterFile& registers, uint32_t port, uint32_t port0Reg) {
  return registers.Read(reg::HdmiRegister(port, port0Reg)) & 0xFF;
}

// Little-endian quantity spread over consecutive 8-bit registers.
uint32_t Bytes(const RegisterFile& registers, uint32_t port, uint32_t port0Reg, uint32_t count) {
  // The lowest register holds the lowest byte: 0x80 followed by 0x07 gives 0x780, or 1920.
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) value |= Byte(registers, port, port0Reg + i * reg::kHdmiByteStride) << (8 * i);
  return value;
}

// Derived from the programmed timing alone, not from the PLL. A total of 2200 x 1125 at 60000 mHz
// is 148500000 Hz, cut to 148 MHz. The product needs 64 bits: this example already reaches
// 148500000000 before the divisions.
uint32_t PixelClockMHz(const RegisterFile& registers, uint32_t port) {
  const uint64_t h = Bytes(registers, port, reg::kHdmiHactive, 2) + Bytes(registers, port, reg::kHdmiHblank, 2);
  const uint64_t v = Bytes(registers, port, reg::kHdmiVactive, 2) + Byte(registers, port, reg::kHdmiVblank);
  const uint64_t milliHz = Bytes(registers, port, reg::kHdmiFrameRate, 3);
  return static_cast<uint32_t>(h * v * milliHz / 1000 / 1000000);
}

}  // namespace

int32_t HdmiBandOfClock(uint32_t pixelClockMHz) {
  for (uint32_t band = 0; band < kBands; ++band) {
    if (pixelClockMHz <= kBandTopMHz[band]) return static_cast<int32_t>(band);
  }
  return -1;
}

uint32_t HdmiBandWord(uint32_t band) { return band < kBands ? kBandWords[band] : 0; }

const char* HdmiSilenceText(HdmiSilence why) {
  switch (why) {
    case HdmiSilence::None:
      return "sending";
    case HdmiSilence::NotConfigured:
      return "not configured";
    case HdmiSilence::BracketMissing:
      return "input timing written outside the configuration hold";
    case HdmiSilence::ResetMissing:
      return "configured without a soft-reset and a port-reset pulse";
    case HdmiSilence::PllUnlocked:
      return "pixel PLL 1 not locked, no clock";
    case HdmiSilence::PhyDisabled:
      return "PHY disabled";
    case HdmiSilence::BandMismatch:
      return "PHY band does not suit the pixel clock";
    case HdmiSilence::PhyNotLocked:
      return "PHY PLL not locked";
  }
  return "unknown";
}

// Clearing the pulse flags means a port must see both resets before its first configuration can
// succeed.
void HdmiBlock::Init() {
  for (uint32_t i = 0; i < kPorts; ++i) {
    attempts_[i] = 0;
    enabledAtNs_[i] = 0;
    ports_[i] = PortState{};
  }
}

int32_t HdmiBlock::PortOf(uint32_t registerOffset) {
  // Tested first because the unsigned subtraction below would wrap for a lower offset.
  if (registerOffset < reg::kHdmiBase) return -1;
  uint32_t port = (registerOffset - reg::kHdmiBase) / reg::kHdmiStride;
  return port < kPorts ? static_cast<int32_t>(port) : -1;
}

bool HdmiBlock::IsLockStatus(uint32_t registerOffset) {
  int32_t port = PortOf(registerOffset);
  return port >= 0 && registerOffset == reg::HdmiRegister(static_cast<uint32_t>(port), reg::kHdmiPhyStatus);
}

// A port held in reset forgets its configuration and any timing of the current hold.
void HdmiBlock::EnterReset(PortState& port) {
  // The pulse flags and the hold survive, so the soft reset and the port reset may come in either
  // order. Timing written before the reset no longer counts and must be written again.
  port.configured = false;
  port.timingInHold = false;
}

// Follows the reset and hold sequence from the writes alone; the values are not stored here.
// Signal later turns the flags into a reason for silence.
bool HdmiBlock::OnBlockWrite(uint32_t port, uint32_t registerOffset, uint32_t value) {
  if (port >= kPorts) return true;
  PortState& p = ports_[port];
  // Brings the offset back to port 0, so one set of register constants serves all ports.
  const uint32_t reg = registerOffset - reg::HdmiOffset(port);
  if (reg == reg::kHdmiSoftReset) {
    // A pulse is a write of 0 followed by a nonzero write, and it counts only at the release. A
    // nonzero write with no earlier 0 changes nothing.
    if (value == 0) {
      p.softResetLow = true;
      EnterReset(p);
    } else if (p.softResetLow) {
      p.softResetLow = false;
      p.softResetPulsed = true;
    }
    return true;
  }
  if (reg == reg::kHdmiConfigHold) {
    if (value != 0) {
      // Only the start of a hold clears the flag; setting the hold again while it is set keeps the
      // timing already taken.
      if (!p.holding) p.timingInHold = false;
      p.holding = true;
    } else if (p.holding) {
      p.holding = false;
      // Releasing a hold that took no timing leaves the earlier configuration and the reset pulses
      // as they were.
      if (p.timingInHold) {
        // A finished pulse is not enough if the soft reset has been pulled low again by the time
        // of the release.
        const bool resets = p.softResetPulsed && p.portResetPulsed && !p.softResetLow;
        p.configured = resets;
        p.resetMissing = !resets;
        p.timingRefused = false;
        // Both pulses are used up even when the configuration failed, so the next one needs a
        // fresh pair.
        p.softResetPulsed = false;
        p.portResetPulsed = false;
      }
    }
    return true;
  }
  // The input timing and its fixed settings latch only while the port is held.
  if (reg >= reg::kHdmiHactive && reg <= reg::kHdmiInput4c) {
    if (!p.holding) {
      // An existing configuration stays valid; the flag explains the silence only while the port
      // is not configured, and lasts until a hold with timing is released.
      p.timingRefused = true;
      return false;
    }
    p.timingInHold = true;
  }
  return true;
}

// One active-low reset bit per port: going from 0xF to 0xD resets port 1, and going back to 0xF
// completes its pulse.
void HdmiBlock::OnPortResetWrite(uint32_t oldValue, uint32_t newValue) {
  for (uint32_t port = 0; port < kPorts; ++port) {
    const uint32_t bit = 1u << port;
    if ((newValue & bit) == 0) {
      EnterReset(ports_[port]);
    } else if ((oldValue & bit) == 0) {
      ports_[port].portResetPulsed = true;
    }
  }
}

// Every write that leaves a port's enable bits set restarts its PHY PLL; the
// attempt count follows the enable edges.
void HdmiBlock::OnPhyEnableWrite(uint32_t oldValue, uint32_t newValue, uint64_t nowNs) {
  for (uint32_t port = 0; port < kPorts; ++port) {
    const uint32_t mask = reg::PhyEnableBits(port);
    if ((newValue & mask) != mask) continue;
    if ((oldValue & mask) != mask) ++attempts_[port];
    // Rewriting the same enabled value also restarts the settle time that PhySilence measures,
    // without counting a new attempt.
    enabledAtNs_[port] = nowNs;
  }
}

// Checks run from the clock towards the lock and the first failure is returned, so a later cause
// stays hidden until the earlier ones are cured. The band is judged by the PLL's clock, not by the
// programmed timing.
HdmiSilence HdmiBlock::PhySilence(uint32_t port, const RegisterFile& registers, const ChipFaults& faults,
                                  uint64_t nowNs, uint64_t clockHz) const {
  if (clockHz == 0) return HdmiSilence::PllUnlocked;
  const uint32_t enableMask = reg::PhyEnableBits(port);
  if ((registers.Read(reg::kPhyEnable) & enableMask) != enableMask)
    return HdmiSilence::PhyDisabled;
  const uint32_t ctrl = registers.Read(reg::PhyControl(port));
  if ((ctrl & reg::kPhyControlEnable) != reg::kPhyControlEnable)
    return HdmiSilence::PhyDisabled;
  // The fraction is dropped before the band is chosen: 170900000 Hz counts as 170 MHz and still
  // falls in band 3.
  const uint64_t clock = clockHz / 1000000;
  // Clamped so that a huge clock cannot wrap into a low band when narrowed to 32 bits.
  const int32_t band = HdmiBandOfClock(clock > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(clock));
  if (band < 0) return HdmiSilence::BandMismatch;
  if (registers.Read(reg::PhyPllConfig(port)) != kBandWords[band])
    return HdmiSilence::BandMismatch;
  // The range bits must match exactly in both directions: at 148 MHz they must be clear, at 170
  // MHz they must equal the high setting.
  const uint32_t wantedRange = clock >= kHighClockMHz ? reg::kPhyControlBandHigh : 0;
  if ((ctrl & reg::kPhyControlBandMask) != wantedRange) return HdmiSilence::BandMismatch;
  bool locks = false;
  switch (faults.phyLock) {
    case PhyLockFault::None:
      locks = true;
      break;
    case PhyLockFault::Never:
      break;
    case PhyLockFault::FromAttempt:
      // Attempts count enable edges since Init; with a threshold of 3 the first two fail.
      locks = attempts_[port] >= faults.phyLockFromAttempt;
      break;
    case PhyLockFault::AfterSettle:
      // The first comparison keeps the unsigned difference from wrapping when the time given is
      // earlier than the enable.
      locks = nowNs >= enabledAtNs_[port] && nowNs - enabledAtNs_[port] >= faults.phyLockSettleNs;
      break;
  }
  return locks ? HdmiSilence::None : HdmiSilence::PhyNotLocked;
}

bool HdmiBlock::Locked(uint32_t port, const RegisterFile& registers, const ChipFaults& faults, uint64_t nowNs,
                       uint64_t clockHz) const {
  // The port is tested first because PhySilence uses it as an array index unchecked.
  return port < kPorts && PhySilence(port, registers, faults, nowNs, clockHz) == HdmiSilence::None;
}

HdmiSignal HdmiBlock::Signal(uint32_t port, const RegisterFile& registers, const ChipFaults& faults,
                             uint64_t nowNs, uint64_t clockHz) const {
  HdmiSignal s;
  if (port >= kPorts) return s;
  s.hActive = Bytes(registers, port, reg::kHdmiHactive, 2);
  s.vActive = Bytes(registers, port, reg::kHdmiVactive, 2);
  s.hBlank = Bytes(registers, port, reg::kHdmiHblank, 2);
  s.vBlank = Byte(registers, port, reg::kHdmiVblank);
  s.hSyncDelay = Bytes(registers, port, reg::kHdmiHsyncDelay, 2);
  s.hSyncWidth = Bytes(registers, port, reg::kHdmiHsyncWidth, 2);
  s.vSyncDelay = Byte(registers, port, reg::kHdmiVsyncDelay);
  s.vSyncWidth = Byte(registers, port, reg::kHdmiVsyncWidth);
  const uint32_t videoConfig = Byte(registers, port, reg::kHdmiVideoInput);
  s.vSyncPositive = (videoConfig & reg::kHdmiVideoInputVsyncHigh) != 0;
  s.hSyncPositive = (videoConfig & reg::kHdmiVideoInputHsyncHigh) != 0;
  s.frameRateMilliHz = Bytes(registers, port, reg::kHdmiFrameRate, 3);
  s.aspectCode = Byte(registers, port, reg::kHdmiAviAspect) & kAspectMask;
  s.vic = Byte(registers, port, reg::kHdmiAviVic);
  const uint32_t word = registers.Read(reg::PhyPllConfig(port));
  // An unknown word leaves phyBand at its initial value.
  for (uint32_t band = 0; band < kBands; ++band) {
    if (word == kBandWords[band]) s.phyBand = band;
  }
  // Comes from the timing registers, while inputClockMHz below comes from the PLL; the two can
  // differ and are not compared here.
  s.pixelClockMHz = PixelClockMHz(registers, port);
  s.held = Byte(registers, port, reg::kHdmiConfigHold) != 0;
  const uint32_t enableMask = reg::PhyEnableBits(port);
  s.enabled = (registers.Read(reg::kPhyEnable) & enableMask) == enableMask;
  s.inputClockMHz = static_cast<uint32_t>(clockHz / 1000000);
  const HdmiSilence phy = PhySilence(port, registers, faults, nowNs, clockHz);
  // Tells of the PHY alone, so it can be true on a port that is not configured and therefore not
  // sending.
  s.locked = phy == HdmiSilence::None;
  const PortState& p = ports_[port];
  // PHY trouble is reported only for a configured port. Otherwise refused timing takes precedence
  // over missing resets when both flags are set.
  if (p.configured) {
    s.silence = phy;
  } else if (p.timingRefused) {
    s.silence = HdmiSilence::BracketMissing;
  } else if (p.resetMissing) {
    s.silence = HdmiSilence::ResetMissing;
  } else {
    s.silence = HdmiSilence::NotConfigured;
  }
  s.sending = s.silence == HdmiSilence::None;
  return s;
}

}  // namespace vx
