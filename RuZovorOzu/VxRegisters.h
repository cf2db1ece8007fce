// SPDX-License-Identifier: BSD-2-Clause-Patent
// VX5310 register map. Every register the driver or the chip model touches
// is named here once. Chip registers are offsets in the 32 MiB chip register
// space (register BAR); PCIe registers are offsets in the PCIe-controller
// block (PCIe BAR); descriptor offsets are in video memory (BAR 0).
#pragma once

#include <stdint.h>

namespace vxreg {

// ---- Chip register space --------------------------------------------------
inline constexpr uint32_t kRegisterSpaceSize = 0x2000000;  // 32 MiB
inline constexpr uint32_t kRegisterUpperHalf = 0x1000000;  // above: windowed on a 16 MiB BAR

inline constexpr uint32_t GPU_STATUS_REG = 0x400000;
inline constexpr uint32_t GPU_STATUS_ZOOM_BIT = 1u << 25;

inline constexpr uint32_t HDMI_PORT_CONFIG_REG = 0x400014;
inline constexpr uint32_t BOARD_DISPLAY_ENABLE_REG = 0x400034;  // closing write of the 64-bit board
inline constexpr uint32_t HDMI_PORT_RESET_REG = 0x400248;

// Pixel PLL configuration window: pllID selects, the update write latches.
inline constexpr uint32_t PLL_REF_DIV_REG = 0x400c00;          // refDiv
inline constexpr uint32_t PLL_FB_INT_DIV_REG = 0x400c04;       // fbIntDiv
inline constexpr uint32_t PLL_FB_RAC_DIV_REG = 0x400c08;       // fbRacDiv
inline constexpr uint32_t PLL_POST_DIV1_REG = 0x400c0c;        // postDiv1
inline constexpr uint32_t PLL_POST_DIV2_REG = 0x400c10;        // postDiv2
inline constexpr uint32_t PLL_DSM_PD_REG = 0x400c1c;
inline constexpr uint32_t PLL_CONFIG_UPDATE_REG = 0x400c40;
inline constexpr uint32_t PLL_ID_REG = 0x400c44;               // pllID
inline constexpr uint32_t PLL_CONFIG_MODE_REG = 0x400c48;

// HDMI PHYs (main register space).
inline constexpr uint32_t HDMI_PHY_CTRL_REG_BASE = 0x403400;  // + 0x100 x port
inline constexpr uint32_t HDMI_PHY_ENABLE_REG = 0x403a00;
inline constexpr uint32_t HDMI_PHY_PLL_CONFIG_REG_BASE = 0x403a04;  // + 4 x port
constexpr uint32_t HDMI_PHY_CTRL_REG(uint32_t port) { return HDMI_PHY_CTRL_REG_BASE + 0x100 * port; }
constexpr uint32_t HDMI_PHY_PLL_CONFIG_REG(uint32_t port) { return HDMI_PHY_PLL_CONFIG_REG_BASE + 4 * port; }
constexpr uint32_t HDMI_PHY_ENABLE_MASK(uint32_t port) { return 0x11u << port; }
inline constexpr uint32_t HDMI_PHY_CTRL_ENABLE_BITS = 0x300;       // bits 9-8
inline constexpr uint32_t HDMI_PHY_CTRL_HIGH_CLOCK_MASK = 0xc0000;  // bits 19-18
inline constexpr uint32_t HDMI_PHY_CTRL_HIGH_CLOCK = 0x40000;       // bit 18

// Drawing engine.
inline constexpr uint32_t DRAW_ENGINE_COMMAND_REG = 0x205000;
inline constexpr uint32_t DRAW_ENGINE_BUSY_REG = 0x206048;

// Display channel timing block; channel n adds DisplayChannelBlockOffset(n).
inline constexpr uint32_t DISPLAY_HSYNC_REG = 0x409400;
inline constexpr uint32_t DISPLAY_HBLANK_REG = 0x409404;
inline constexpr uint32_t DISPLAY_HTOTAL_REG = 0x409408;
inline constexpr uint32_t DISPLAY_VBLANK_REG = 0x40940c;
inline constexpr uint32_t DISPLAY_VTOTAL_REG = 0x409414;
inline constexpr uint32_t DISPLAY_VSYNC_REG = 0x409418;
inline constexpr uint32_t DISPLAY_UPDATE_REG = 0x409420;
inline constexpr uint32_t DISPLAY_CTRL_2C_REG = 0x40942c;
inline constexpr uint32_t DISPLAY_CTRL_30_REG = 0x409430;
inline constexpr uint32_t DISPLAY_PITCH_REG = 0x409434;
inline constexpr uint32_t DISPLAY_CTRL_38_REG = 0x409438;
inline constexpr uint32_t DISPLAY_SIZE_REG = 0x40943c;
inline constexpr uint32_t DISPLAY_VBLANK2_REG = 0x409458;
inline constexpr uint32_t DISPLAY_CTRL_64_REG = 0x409464;
inline constexpr uint32_t DISPLAY_CHANNEL_BLOCK_SIZE = 0x100;
constexpr uint32_t DisplayChannelBlockOffset(uint32_t channel) {
  return (channel & 1u) * 0x100u + ((channel >> 1) & 1u) * 0x800u;
}
constexpr uint32_t DisplayChannelReg(uint32_t channel, uint32_t channel0Reg) {
  return channel0Reg + DisplayChannelBlockOffset(channel);
}

// HDMI controller blocks: 8-bit registers, one per 32-bit word; port p adds
// HdmiBlockOffset(p).
inline constexpr uint32_t HDMI_BLOCK_BASE = 0x1000000;
inline constexpr uint32_t HDMI_BLOCK_STRIDE = 0x40000;
constexpr uint32_t HdmiBlockOffset(uint32_t port) { return HDMI_BLOCK_STRIDE * port; }
constexpr uint32_t HdmiReg(uint32_t port, uint32_t port0Reg) { return port0Reg + HdmiBlockOffset(port); }

inline constexpr uint32_t HDMI_PHY_LOCK_STATUS_REG = 0x1000410;
inline constexpr uint32_t HDMI_PHY_LOCKED_BIT = 1u << 1;
inline constexpr uint32_t HDMI_INPUT_VIDEO_CONFIG_REG = 0x1004000;
inline constexpr uint32_t HDMI_INPUT_VSYNC_HIGH_BIT = 1u << 6;
inline constexpr uint32_t HDMI_INPUT_HSYNC_HIGH_BIT = 1u << 5;
inline constexpr uint32_t HDMI_INPUT_BIT3 = 1u << 3;
inline constexpr uint32_t HDMI_IN_HACTIVE_REG = 0x1004004;   // + 0x4: bits 15-8
inline constexpr uint32_t HDMI_IN_HBLANK_REG = 0x100400c;    // + 0x4: bits 15-8
inline constexpr uint32_t HDMI_IN_VACTIVE_REG = 0x1004014;   // + 0x4: bits 15-8
inline constexpr uint32_t HDMI_IN_VBLANK_REG = 0x100401c;
inline constexpr uint32_t HDMI_IN_HSYNC_DELAY_REG = 0x1004020;  // + 0x4: bits 15-8
inline constexpr uint32_t HDMI_IN_HSYNC_WIDTH_REG = 0x1004028;  // + 0x4: bits 15-8
inline constexpr uint32_t HDMI_IN_VSYNC_DELAY_REG = 0x1004030;
inline constexpr uint32_t HDMI_IN_VSYNC_WIDTH_REG = 0x1004034;
inline constexpr uint32_t HDMI_IN_FRAME_RATE_REG = 0x1004038;   // + 0x4: 15-8, + 0x8: 23-16
inline constexpr uint32_t HDMI_IN_FIXED_44_REG = 0x1004044;
inline constexpr uint32_t HDMI_IN_FIXED_48_REG = 0x1004048;
inline constexpr uint32_t HDMI_IN_FIXED_4C_REG = 0x100404c;
inline constexpr uint32_t HDMI_AVI_CONF_REG = 0x1004064;
inline constexpr uint32_t HDMI_AVI_ASPECT_REG = 0x1004068;
inline constexpr uint32_t HDMI_AVI_VIC_REG = 0x1004070;
inline constexpr uint32_t HDMI_CONFIG_HOLD_REG = 0x1010004;
inline constexpr uint32_t HDMI_SOFT_RESET_REG = 0x1010008;
inline constexpr uint32_t HDMI_BYTE_NEXT = 4;  // next byte of a multi-byte quantity

// ---- PCIe-controller block --------------------------------------------------
inline constexpr uint32_t PCIE_REGION_SELECT = 0x900;
inline constexpr uint32_t PCIE_REGION_TYPE = 0x904;
inline constexpr uint32_t PCIE_REGION_CTRL = 0x908;
inline constexpr uint32_t PCIE_REGION_TARGADDR_L = 0x918;
inline constexpr uint32_t PCIE_REGION_TARGADDR_H = 0x91c;
inline constexpr uint32_t PCIE_REGION_SELECT_ENABLE = 0x80000000;
inline constexpr uint32_t PCIE_REGION_CTRL_ENABLE = 0xC0000000;

inline constexpr uint32_t PCIE_DMA_TOHOST_ENABLE = 0x97c;
inline constexpr uint32_t PCIE_DMA_TOHOST_DOORBELL = 0x980;
inline constexpr uint32_t PCIE_DMA_FROMHOST_ENABLE = 0x99c;
inline constexpr uint32_t PCIE_DMA_FROMHOST_DOORBELL = 0x9a0;
inline constexpr uint32_t PCIE_DMA_TOHOST_STATUS = 0x9bc;
inline constexpr uint32_t PCIE_DMA_TOHOST_MASK = 0x9c4;
inline constexpr uint32_t PCIE_DMA_TOHOST_CLEAR = 0x9c8;
inline constexpr uint32_t PCIE_DMA_FROMHOST_STATUS = 0xa10;
inline constexpr uint32_t PCIE_DMA_FROMHOST_MASK = 0xa18;
inline constexpr uint32_t PCIE_DMA_FROMHOST_CLEAR = 0xa1c;
inline constexpr uint32_t PCIE_DMA_CH_SELECT = 0xa6c;
inline constexpr uint32_t PCIE_DMA_CH_CTRL = 0xa70;
inline constexpr uint32_t PCIE_DMA_SIZE = 0xa78;
inline constexpr uint32_t PCIE_DMA_SRCADDR_L = 0xa7c;
inline constexpr uint32_t PCIE_DMA_SRCADDR_H = 0xa80;
inline constexpr uint32_t PCIE_DMA_DSTADDR_L = 0xa84;
inline constexpr uint32_t PCIE_DMA_DSTADDR_H = 0xa88;
inline constexpr uint32_t PCIE_DMA_LISTADDR_L = 0xa8c;
inline constexpr uint32_t PCIE_DMA_LISTADDR_H = 0xa90;
inline constexpr uint32_t PCIE_DMA_STATUS_DONE = 1u << 0;
inline constexpr uint32_t PCIE_DMA_CH_SELECT_TOHOST = 0;
inline constexpr uint32_t PCIE_DMA_CH_SELECT_FROMHOST = 0x80000000;
inline constexpr uint32_t PCIE_DMA_CH_CTRL_SINGLE = 0x4000008;
inline constexpr uint32_t PCIE_DMA_CH_CTRL_LIST = 0x4000308;

// ---- Device address space ---------------------------------------------------
inline constexpr uint64_t kRegisterDeviceBase = 0x2000000;   // register offset N at 0x2000000 + N
inline constexpr uint64_t kRegisterUpperWindow = 0x3000000;  // inbound target for the upper half
inline constexpr uint64_t kVideoDeviceBase = 0x40000000;     // BAR 0 offset N at 0x40000000 + N
inline constexpr uint64_t kVideoDeviceWindowBytes = 0x40000000;  // up to 0x7fffffff, never host memory

// ---- DMA descriptor list (video memory) -------------------------------------
inline constexpr uint32_t kDmaListBar0Offset = 0x1000000;
inline constexpr uint32_t kDmaListDeviceAddress = 0x41000000;
inline constexpr uint32_t kDmaDescriptorControl = 1;
inline constexpr uint32_t kDmaDescriptorControlLast = 9;
inline constexpr uint32_t kDmaLinkControl = 6;

}  // namespace vxreg
