// SPDX-License-Identifier: BSD-2-Clause-Patent
// The VX5310's registers as the chip model names them, block by block.
// Chip registers are offsets in the 32 MiB register space; PCIe registers are
// offsets in the PCIe controller's block. Registers without behaviour of
// their own keep what was written, like the rest of the register file.
#pragma once

#include <stdint.h>

namespace vx::reg {

// ---- Register space and the device address map ------------------------------
inline constexpr uint32_t kRegisterSpaceSize = 0x2000000;      // 32 MiB
inline constexpr uint64_t kRegisterDeviceBase = 0x2000000;     // register N at device address 0x2000000 + N
inline constexpr uint64_t kVideoDeviceBase = 0x40000000;       // video memory byte N at 0x40000000 + N
inline constexpr uint64_t kVideoWindowBytes = 0x40000000;      // device addresses 0x40000000-0x7fffffff

// ---- System control ----------------------------------------------------------
inline constexpr uint32_t kGpuStatus = 0x400000;
inline constexpr uint32_t kGpuStatusZoom = 1u << 25;
inline constexpr uint32_t kHdmiPortConfig = 0x400014;
inline constexpr uint32_t kBoardDisplayEnable = 0x400034;
inline constexpr uint32_t kHdmiPortReset = 0x400248;

// ---- Pixel PLL configuration window: kPllSelect picks the PLL, kPllUpdate latches
inline constexpr uint32_t kPllRefDiv = 0x400c00;
inline constexpr uint32_t kPllFbIntDiv = 0x400c04;
inline constexpr uint32_t kPllFbFracDiv = 0x400c08;
inline constexpr uint32_t kPllPostDiv1 = 0x400c0c;
inline constexpr uint32_t kPllPostDiv2 = 0x400c10;
inline constexpr uint32_t kPllDsmPowerDown = 0x400c1c;
inline constexpr uint32_t kPllUpdate = 0x400c40;
inline constexpr uint32_t kPllSelect = 0x400c44;
inline constexpr uint32_t kPllConfigMode = 0x400c48;

// ---- HDMI PHYs -----------------------------------------------------------------
inline constexpr uint32_t kPhyControl0 = 0x403400;  // PHY p at + 0x100 p
inline constexpr uint32_t kPhyEnable = 0x403a00;
inline constexpr uint32_t kPhyPllConfig0 = 0x403a04;  // PHY p at + 4 p
constexpr uint32_t PhyControl(uint32_t phy) { return kPhyControl0 + 0x100 * phy; }
constexpr uint32_t PhyPllConfig(uint32_t phy) { return kPhyPllConfig0 + 4 * phy; }
constexpr uint32_t PhyEnableBits(uint32_t phy) { return 0x11u << phy; }
inline constexpr uint32_t kPhyControlEnable = 0x300;     // bits 9-8
inline constexpr uint32_t kPhyControlBandMask = 0xc0000;  // bits 19-18
inline constexpr uint32_t kPhyControlBandHigh = 0x40000;  // bit 18

// ---- Drawing engine ------------------------------------------------------------
inline constexpr uint32_t kDrawCommand = 0x205000;
inline constexpr uint32_t kDrawBusy = 0x206048;

// ---- Display channels: channel 0's block; channel n at + DisplayChannelOffset(n)
inline constexpr uint32_t kDisplayHsync = 0x409400;
inline constexpr uint32_t kDisplayHblank = 0x409404;
inline constexpr uint32_t kDisplayHtotal = 0x409408;
inline constexpr uint32_t kDisplayVblank = 0x40940c;
inline constexpr uint32_t kDisplayVtotal = 0x409414;
inline constexpr uint32_t kDisplayVsync = 0x409418;
inline constexpr uint32_t kDisplayUpdate = 0x409420;
inline constexpr uint32_t kDisplayControl2c = 0x40942c;
inline constexpr uint32_t kDisplayControl30 = 0x409430;
inline constexpr uint32_t kDisplayPitch = 0x409434;
inline constexpr uint32_t kDisplayControl38 = 0x409438;
inline constexpr uint32_t kDisplaySize = 0x40943c;
inline constexpr uint32_t kDisplayVblank2 = 0x409458;
inline constexpr uint32_t kDisplayControl64 = 0x409464;
inline constexpr uint32_t kDisplayChannelSize = 0x100;
constexpr uint32_t DisplayChannelOffset(uint32_t channel) {
  return (channel & 1u) * 0x100u + ((channel >> 1) & 1u) * 0x800u;
}
constexpr uint32_t DisplayChannelRegister(uint32_t channel, uint32_t channel0Register) {
  return channel0Register + DisplayChannelOffset(channel);
}

// ---- HDMI controllers: 8-bit registers, one per 32-bit word; port 0's block,
// port p at + HdmiOffset(p) ---------------------------------------------------------
inline constexpr uint32_t kHdmiBase = 0x1000000;
inline constexpr uint32_t kHdmiStride = 0x40000;
constexpr uint32_t HdmiOffset(uint32_t port) { return kHdmiStride * port; }
constexpr uint32_t HdmiRegister(uint32_t port, uint32_t port0Register) {
  return port0Register + HdmiOffset(port);
}
inline constexpr uint32_t kHdmiByteStride = 4;  // the next byte of a wider quantity

inline constexpr uint32_t kHdmiPhyStatus = 0x1000410;
inline constexpr uint32_t kHdmiPhyLocked = 1u << 1;
inline constexpr uint32_t kHdmiVideoInput = 0x1004000;
inline constexpr uint32_t kHdmiVideoInputVsyncHigh = 1u << 6;
inline constexpr uint32_t kHdmiVideoInputHsyncHigh = 1u << 5;
inline constexpr uint32_t kHdmiVideoInputBit3 = 1u << 3;
inline constexpr uint32_t kHdmiHactive = 0x1004004;     // two bytes
inline constexpr uint32_t kHdmiHblank = 0x100400c;      // two bytes
inline constexpr uint32_t kHdmiVactive = 0x1004014;     // two bytes
inline constexpr uint32_t kHdmiVblank = 0x100401c;
inline constexpr uint32_t kHdmiHsyncDelay = 0x1004020;  // two bytes
inline constexpr uint32_t kHdmiHsyncWidth = 0x1004028;  // two bytes
inline constexpr uint32_t kHdmiVsyncDelay = 0x1004030;
inline constexpr uint32_t kHdmiVsyncWidth = 0x1004034;
inline constexpr uint32_t kHdmiFrameRate = 0x1004038;  // three bytes
inline constexpr uint32_t kHdmiInput44 = 0x1004044;
inline constexpr uint32_t kHdmiInput48 = 0x1004048;
inline constexpr uint32_t kHdmiInput4c = 0x100404c;
inline constexpr uint32_t kHdmiAviConfig = 0x1004064;
inline constexpr uint32_t kHdmiAviAspect = 0x1004068;
inline constexpr uint32_t kHdmiAviVic = 0x1004070;
inline constexpr uint32_t kHdmiConfigHold = 0x1010004;
inline constexpr uint32_t kHdmiSoftReset = 0x1010008;

// ---- PCIe controller: inbound regions ----------------------------------------------
inline constexpr uint32_t kRegionSelect = 0x900;
inline constexpr uint32_t kRegionType = 0x904;
inline constexpr uint32_t kRegionControl = 0x908;
inline constexpr uint32_t kRegionTargetLow = 0x918;
inline constexpr uint32_t kRegionTargetHigh = 0x91c;
inline constexpr uint32_t kRegionSelectEnable = 0x80000000;
inline constexpr uint32_t kRegionControlEnable = 0xC0000000;

// ---- PCIe controller: DMA engine ---------------------------------------------------
inline constexpr uint32_t kDmaToHostEnable = 0x97c;
inline constexpr uint32_t kDmaToHostDoorbell = 0x980;
inline constexpr uint32_t kDmaFromHostEnable = 0x99c;
inline constexpr uint32_t kDmaFromHostDoorbell = 0x9a0;
inline constexpr uint32_t kDmaToHostStatus = 0x9bc;
inline constexpr uint32_t kDmaToHostMask = 0x9c4;
inline constexpr uint32_t kDmaToHostClear = 0x9c8;
inline constexpr uint32_t kDmaFromHostStatus = 0xa10;
inline constexpr uint32_t kDmaFromHostMask = 0xa18;
inline constexpr uint32_t kDmaFromHostClear = 0xa1c;
inline constexpr uint32_t kDmaChannelSelect = 0xa6c;
inline constexpr uint32_t kDmaChannelControl = 0xa70;
inline constexpr uint32_t kDmaSize = 0xa78;
inline constexpr uint32_t kDmaSourceLow = 0xa7c;
inline constexpr uint32_t kDmaSourceHigh = 0xa80;
inline constexpr uint32_t kDmaDestinationLow = 0xa84;
inline constexpr uint32_t kDmaDestinationHigh = 0xa88;
inline constexpr uint32_t kDmaListLow = 0xa8c;
inline constexpr uint32_t kDmaListHigh = 0xa90;
inline constexpr uint32_t kDmaStatusDone = 1u << 0;
inline constexpr uint32_t kDmaStatusAborted = 1u << 1;
inline constexpr uint32_t kDmaChannelToHost = 0;
inline constexpr uint32_t kDmaChannelFromHost = 0x80000000;
inline constexpr uint32_t kDmaControlSingle = 0x4000008;
inline constexpr uint32_t kDmaControlList = 0x4000308;

// ---- DMA descriptor control words -------------------------------------------------
inline constexpr uint32_t kDescriptorControl = 1;
inline constexpr uint32_t kDescriptorControlLast = 9;
inline constexpr uint32_t kDescriptorLink = 6;

}  // namespace vx::reg
