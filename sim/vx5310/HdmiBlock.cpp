// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/vx5310/HdmiBlock.h"

#include "RuZovorOzu/VxRegisters.h"

namespace vx {

namespace {

constexpr uint32_t kBandWords[] = {0x00280040, 0x00280230, 0x00280420, 0x00280810, 0x00281000};
constexpr uint32_t kBands = sizeof(kBandWords) / sizeof(kBandWords[0]);
constexpr uint32_t kBandTopMHz[kBands] = {21, 42, 85, 170, 348};
constexpr uint32_t kHighClockMHz = 166;
constexpr uint32_t kAspectMask = 0xF;

uint32_t Byte(const RegisterFile& registers, uint32_t port, uint32_t port0Reg) {
  return registers.Read(vxreg::HdmiReg(port, port0Reg)) & 0xFF;
}

// Little-endian quantity spread over consecutive 8-bit registers.
uint32_t Bytes(const RegisterFile& registers, uint32_t port, uint32_t port0Reg, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) value |= Byte(registers, port, port0Reg + i * vxreg::HDMI_BYTE_NEXT) << (8 * i);
  return value;
}

uint32_t PixelClockMHz(const RegisterFile& registers, uint32_t port) {
  const uint64_t h = Bytes(registers, port, vxreg::HDMI_IN_HACTIVE_REG, 2) + Bytes(registers, port, vxreg::HDMI_IN_HBLANK_REG, 2);
  const uint64_t v = Bytes(registers, port, vxreg::HDMI_IN_VACTIVE_REG, 2) + Byte(registers, port, vxreg::HDMI_IN_VBLANK_REG);
  const uint64_t milliHz = Bytes(registers, port, vxreg::HDMI_IN_FRAME_RATE_REG, 3);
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

void HdmiBlock::Init() {
  for (uint32_t i = 0; i < kPorts; ++i) {
    attempts_[i] = 0;
    enabledAtNs_[i] = 0;
  }
}

int32_t HdmiBlock::PortOf(uint32_t registerOffset) {
  if (registerOffset < vxreg::HDMI_BLOCK_BASE) return -1;
  uint32_t port = (registerOffset - vxreg::HDMI_BLOCK_BASE) / vxreg::HDMI_BLOCK_STRIDE;
  return port < kPorts ? static_cast<int32_t>(port) : -1;
}

bool HdmiBlock::IsLockStatus(uint32_t registerOffset) {
  int32_t port = PortOf(registerOffset);
  return port >= 0 && registerOffset == vxreg::HdmiReg(static_cast<uint32_t>(port), vxreg::HDMI_PHY_LOCK_STATUS_REG);
}

void HdmiBlock::OnPhyEnableWrite(uint32_t oldValue, uint32_t newValue, uint64_t nowNs) {
  for (uint32_t port = 0; port < kPorts; ++port) {
    const uint32_t mask = vxreg::HDMI_PHY_ENABLE_MASK(port);
    if ((oldValue & mask) != mask && (newValue & mask) == mask) {
      ++attempts_[port];
      enabledAtNs_[port] = nowNs;
    }
  }
}

bool HdmiBlock::Locked(uint32_t port, const RegisterFile& registers, const ChipFaults& faults, uint64_t nowNs) const {
  if (port >= kPorts) return false;
  const uint32_t enableMask = vxreg::HDMI_PHY_ENABLE_MASK(port);
  if ((registers.Read(vxreg::HDMI_PHY_ENABLE_REG) & enableMask) != enableMask) return false;
  const uint32_t ctrl = registers.Read(vxreg::HDMI_PHY_CTRL_REG(port));
  if ((ctrl & vxreg::HDMI_PHY_CTRL_ENABLE_BITS) != vxreg::HDMI_PHY_CTRL_ENABLE_BITS) return false;
  const uint32_t clock = PixelClockMHz(registers, port);
  const int32_t band = HdmiBandOfClock(clock);
  if (band < 0) return false;
  if (registers.Read(vxreg::HDMI_PHY_PLL_CONFIG_REG(port)) != kBandWords[band]) return false;
  const uint32_t wantedRange = clock >= kHighClockMHz ? vxreg::HDMI_PHY_CTRL_HIGH_CLOCK : 0;
  if ((ctrl & vxreg::HDMI_PHY_CTRL_HIGH_CLOCK_MASK) != wantedRange) return false;
  switch (faults.phyLock) {
    case PhyLockFault::None:
      return true;
    case PhyLockFault::Never:
      return false;
    case PhyLockFault::FromAttempt:
      return attempts_[port] >= faults.phyLockFromAttempt;
    case PhyLockFault::AfterSettle:
      return nowNs >= enabledAtNs_[port] && nowNs - enabledAtNs_[port] >= faults.phyLockSettleNs;
  }
  return false;
}

HdmiSignal HdmiBlock::Signal(uint32_t port, const RegisterFile& registers, const ChipFaults& faults,
                             uint64_t nowNs) const {
  HdmiSignal s;
  if (port >= kPorts) return s;
  s.hActive = Bytes(registers, port, vxreg::HDMI_IN_HACTIVE_REG, 2);
  s.vActive = Bytes(registers, port, vxreg::HDMI_IN_VACTIVE_REG, 2);
  s.hBlank = Bytes(registers, port, vxreg::HDMI_IN_HBLANK_REG, 2);
  s.vBlank = Byte(registers, port, vxreg::HDMI_IN_VBLANK_REG);
  s.hSyncDelay = Bytes(registers, port, vxreg::HDMI_IN_HSYNC_DELAY_REG, 2);
  s.hSyncWidth = Bytes(registers, port, vxreg::HDMI_IN_HSYNC_WIDTH_REG, 2);
  s.vSyncDelay = Byte(registers, port, vxreg::HDMI_IN_VSYNC_DELAY_REG);
  s.vSyncWidth = Byte(registers, port, vxreg::HDMI_IN_VSYNC_WIDTH_REG);
  const uint32_t videoConfig = Byte(registers, port, vxreg::HDMI_INPUT_VIDEO_CONFIG_REG);
  s.vSyncPositive = (videoConfig & vxreg::HDMI_INPUT_VSYNC_HIGH_BIT) != 0;
  s.hSyncPositive = (videoConfig & vxreg::HDMI_INPUT_HSYNC_HIGH_BIT) != 0;
  s.frameRateMilliHz = Bytes(registers, port, vxreg::HDMI_IN_FRAME_RATE_REG, 3);
  s.aspectCode = Byte(registers, port, vxreg::HDMI_AVI_ASPECT_REG) & kAspectMask;
  s.vic = Byte(registers, port, vxreg::HDMI_AVI_VIC_REG);
  const uint32_t word = registers.Read(vxreg::HDMI_PHY_PLL_CONFIG_REG(port));
  for (uint32_t band = 0; band < kBands; ++band) {
    if (word == kBandWords[band]) s.phyBand = band;
  }
  s.pixelClockMHz = PixelClockMHz(registers, port);
  s.held = Byte(registers, port, vxreg::HDMI_CONFIG_HOLD_REG) != 0;
  const uint32_t enableMask = vxreg::HDMI_PHY_ENABLE_MASK(port);
  s.enabled = (registers.Read(vxreg::HDMI_PHY_ENABLE_REG) & enableMask) == enableMask;
  s.locked = Locked(port, registers, faults, nowNs);
  return s;
}

}  // namespace vx
