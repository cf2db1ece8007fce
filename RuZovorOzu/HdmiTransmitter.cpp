// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "RuZovorOzu/HdmiTransmitter.h"

#include "RuZovorOzu/VxRegisters.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"

// Sets one HDMI port to a row of the timing table and brings up its PHY. sethdmimodeEx resets the
// port, holds its configuration while the input timing and AVI fields are written, releases it,
// then tries PHY bands until one locks. gPixelClockMHz is shared by the ports and carries the
// row's clock to rvc510_hdmi_config_phy_pll_withcheck, so it must be set before the first attempt.
INT32 gPixelClockMHz = 0;

namespace {

constexpr UINT32 kSoftResetAsserted = 0x00;
constexpr UINT32 kSoftResetReleased = 0xff;
constexpr UINT32 kConfigHeld = 0xff;
constexpr UINT32 kConfigReleased = 0x00;
constexpr UINT32 kPortConfigByteMask = 0xff;
constexpr UINT32 kAviConfKeptBits = 0x0c;
constexpr UINT32 kAviAspectMask = 0x0f;

static_assert(HdmiBandForClock(21) == 0 && HdmiBandForClock(22) == 1 && HdmiBandForClock(85) == 2 &&
              HdmiBandForClock(86) == 3 && HdmiBandForClock(348) == 4 &&
              HdmiBandForClock(349) == kHdmiNoBand);

// The input timing registers, as offsets from HDMI_IN_HACTIVE_REG in the
// order they are written. The block's registers are one byte per word; of a
// quantity of several bytes the register of the highest byte is written first
// and the lowest register gets the whole value.
constexpr UINT8 InputOffset(UINT32 Port0Reg) {
  return static_cast<UINT8>(Port0Reg - vxreg::HDMI_IN_HACTIVE_REG);
}
constexpr UINT8 kInputTimingRegisters[] = {
    InputOffset(vxreg::HDMI_IN_HACTIVE_REG + vxreg::HDMI_BYTE_NEXT),
    InputOffset(vxreg::HDMI_IN_HACTIVE_REG),
    InputOffset(vxreg::HDMI_IN_VACTIVE_REG + vxreg::HDMI_BYTE_NEXT),
    InputOffset(vxreg::HDMI_IN_VACTIVE_REG),
    InputOffset(vxreg::HDMI_IN_HBLANK_REG + vxreg::HDMI_BYTE_NEXT),
    InputOffset(vxreg::HDMI_IN_HBLANK_REG),
    InputOffset(vxreg::HDMI_IN_VBLANK_REG),
    InputOffset(vxreg::HDMI_IN_HSYNC_DELAY_REG + vxreg::HDMI_BYTE_NEXT),
    InputOffset(vxreg::HDMI_IN_HSYNC_DELAY_REG),
    InputOffset(vxreg::HDMI_IN_HSYNC_WIDTH_REG + vxreg::HDMI_BYTE_NEXT),
    InputOffset(vxreg::HDMI_IN_HSYNC_WIDTH_REG),
    InputOffset(vxreg::HDMI_IN_VSYNC_DELAY_REG),
    InputOffset(vxreg::HDMI_IN_VSYNC_WIDTH_REG),
    InputOffset(vxreg::HDMI_IN_FIXED_44_REG),
    InputOffset(vxreg::HDMI_IN_FIXED_48_REG),
    InputOffset(vxreg::HDMI_IN_FIXED_4C_REG),
    InputOffset(vxreg::HDMI_IN_FRAME_RATE_REG + 2 * vxreg::HDMI_BYTE_NEXT),
    InputOffset(vxreg::HDMI_IN_FRAME_RATE_REG + vxreg::HDMI_BYTE_NEXT),
    InputOffset(vxreg::HDMI_IN_FRAME_RATE_REG),
};
static_assert(sizeof(kInputTimingRegisters) == kHdmiInputTimingWrites);
static_assert(vxreg::HDMI_IN_FIXED_4C_REG - vxreg::HDMI_IN_HACTIVE_REG < 256);

}  // namespace

INT32 sethdmimodeEx(DeviceContext* Ctx, INT32 Port, INT32 TimingIndex) {
  VX_DEBUG(DEBUG_INFO, "sethdmimodeEx %d\n", Port);
  if (!HdmiPortValid(Port) || TimingIndex < 0 || static_cast<UINT32>(TimingIndex) >= kDisplayTimingRowCount) {
    return -1;
  }
  const UINT32 port = static_cast<UINT32>(Port);
  const DisplayTimingRow& row = DisplayTimingTable[TimingIndex];
  const auto reg = [port](UINT32 Port0Reg) { return vxreg::HdmiReg(port, Port0Reg); };

  // Reset the port and hold its configuration while the input timing changes.
  WriteRegister(Ctx, reg(vxreg::HDMI_SOFT_RESET_REG), kSoftResetAsserted);
  WriteRegister(Ctx, reg(vxreg::HDMI_SOFT_RESET_REG), kSoftResetReleased);
  WriteRegister(Ctx, reg(vxreg::HDMI_CONFIG_HOLD_REG), kConfigHeld);
  UINT32 portReset = 0;
  ReadRegister(Ctx, vxreg::HDMI_PORT_RESET_REG, &portReset);
  WriteRegister(Ctx, vxreg::HDMI_PORT_RESET_REG, portReset & ~(1u << port));
  WriteRegister(Ctx, vxreg::HDMI_PORT_RESET_REG, portReset | (1u << port));
  ModifyRegister(Ctx, vxreg::HDMI_PORT_CONFIG_REG, ~(kPortConfigByteMask << (8 * port)), 0);

  // The input timing, one write per register in the order of the table.
  const HdmiInputTiming& input = DisplayTimingHdmiInputFor(static_cast<UINT32>(TimingIndex));
  for (UINT32 write = 0; write < kHdmiInputTimingWrites; write++) {
    WriteRegister(Ctx, reg(vxreg::HDMI_IN_HACTIVE_REG + kInputTimingRegisters[write]), input.Values[write]);
  }

  ModifyRegister(Ctx, reg(vxreg::HDMI_INPUT_VIDEO_CONFIG_REG), ~vxreg::HDMI_INPUT_BIT3, 0);
  ModifyRegister(Ctx, reg(vxreg::HDMI_AVI_CONF_REG), kAviConfKeptBits, 0);
  ModifyRegister(Ctx, reg(vxreg::HDMI_AVI_ASPECT_REG), ~kAviAspectMask,
                 HdmiAspectCode(row.HActive, row.VActive));
  const UINT32 vic = HdmiVic(row.HActive, row.VActive);
  if (vic != kHdmiVicNone) WriteRegister(Ctx, reg(vxreg::HDMI_AVI_VIC_REG), vic);
  WriteRegister(Ctx, reg(vxreg::HDMI_CONFIG_HOLD_REG), kConfigReleased);
  // Written back as read.
  ModifyRegister(Ctx, reg(vxreg::HDMI_INPUT_VIDEO_CONFIG_REG), ~0u, 0);

  gPixelClockMHz = HdmiPixelClockMHz(row);
  const INT32 band = HdmiBandForClock(gPixelClockMHz);
  if (band == kHdmiNoBand) return -1;
  // A neighbour band outside the table is skipped and counts as a failed attempt.
  for (const INT32 offset : kHdmiAttemptBandOffsets) {
    const INT32 attempt = band + offset;
    if (!HdmiBandValid(attempt)) continue;
    if (rvc510_hdmi_config_phy_pll_withcheck(Ctx, Port, attempt, row.HSyncNegative, row.VSyncNegative) == 0) {
      return 0;
    }
  }
  return -1;
}
