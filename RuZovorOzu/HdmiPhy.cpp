// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "RuZovorOzu/HdmiTransmitter.h"
#include "RuZovorOzu/VxRegisters.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"

// Makes one attempt to lock a port's PHY PLL in a given band. The PHY is disabled, set up from the
// band word, the sync polarities and gPixelClockMHz, enabled again, and its lock bit is read once
// after a fixed wait. sethdmimodeEx sets that clock beforehand and, on failure, calls again with
// the same or a neighbour band.
constexpr UINT32 HdmiPhyPllTable[kHdmiBandCount] = {
    0x00280040, 0x00280230, 0x00280420, 0x00280810, 0x00281000,
};

namespace {

constexpr UINT32 PhyPllWord(UINT32 Band) {
  // Band 0 is split off because Band - 1 would wrap and make the shift undefined. Band 3 gives
  // 0x800, and with 1 << 4 the word 0x00280810.
  const UINT32 rangeBit = Band == 0 ? 0 : (1u << (Band - 1)) << 9;
  return 0x00280000u | rangeBit | ((4 - Band) << 4);
}
static_assert(HdmiPhyPllTable[0] == PhyPllWord(0) && HdmiPhyPllTable[1] == PhyPllWord(1) &&
              HdmiPhyPllTable[2] == PhyPllWord(2) && HdmiPhyPllTable[3] == PhyPllWord(3) &&
              HdmiPhyPllTable[4] == PhyPllWord(4));

void SetBits(DeviceContext* Ctx, UINT32 Register, UINT32 Mask) { ModifyRegister(Ctx, Register, ~0u, Mask); }

void ClearBits(DeviceContext* Ctx, UINT32 Register, UINT32 Mask) { ModifyRegister(Ctx, Register, ~Mask, 0); }

}  // namespace

INT32 rvc510_hdmi_config_phy_pll_withcheck(DeviceContext* Ctx, INT32 Port, INT32 Band, UINT32 HSyncNegative,
                                           UINT32 VSyncNegative) {
  if (!HdmiPortValid(Port) || !HdmiBandValid(Band)) return -1;
  const UINT32 port = static_cast<UINT32>(Port);
  const UINT32 enableMask = vxreg::HDMI_PHY_ENABLE_MASK(port);
  const UINT32 phyCtrl = vxreg::HDMI_PHY_CTRL_REG(port);
  const UINT32 inputConfig = vxreg::HdmiReg(port, vxreg::HDMI_INPUT_VIDEO_CONFIG_REG);

  // The PHY is held disabled while its control, band word and the input sync
  // polarities change; both enable bits of the port move together, twice.
  ClearBits(Ctx, vxreg::HDMI_PHY_ENABLE_REG, enableMask);
  ClearBits(Ctx, vxreg::HDMI_PHY_ENABLE_REG, enableMask);
  SetBits(Ctx, phyCtrl, vxreg::HDMI_PHY_CTRL_ENABLE_BITS);
  ModifyRegister(Ctx, inputConfig, ~(vxreg::HDMI_INPUT_VSYNC_HIGH_BIT | vxreg::HDMI_INPUT_HSYNC_HIGH_BIT),
                 HdmiInputSyncConfig(0, HSyncNegative, VSyncNegative));
  WriteRegister(Ctx, vxreg::HDMI_PHY_PLL_CONFIG_REG(port), HdmiPhyPllTable[Band]);
  ModifyRegister(Ctx, phyCtrl, ~vxreg::HDMI_PHY_CTRL_HIGH_CLOCK_MASK, HdmiPhyCtrlForClock(0, gPixelClockMHz));
  SetBits(Ctx, vxreg::HDMI_PHY_ENABLE_REG, enableMask);
  SetBits(Ctx, vxreg::HDMI_PHY_ENABLE_REG, enableMask);

  // A device seen gone on the way has no PHY to wait for.
  if (Ctx->DeviceGone) return -1;
  gBS->Stall(kHdmiPhySettleMicroseconds);
  UINT32 lock = 0;
  // A gone device reads all ones, the locked bit among them.
  if (ReadRegister(Ctx, vxreg::HdmiReg(port, vxreg::HDMI_PHY_LOCK_STATUS_REG), &lock) == 0 &&
      !VxDeviceGone(Ctx, lock) && (lock & vxreg::HDMI_PHY_LOCKED_BIT) != 0) {
    VX_DEBUG(DEBUG_INFO, "rvc510_hdmi_config_phy_pll_withcheck success %d\n", __LINE__);
    return 0;
  }
  VX_DEBUG(DEBUG_ERROR, "rvc510_hdmi_config_phy_pll_withcheck failed %d\n", __LINE__);
  return -1;
}
