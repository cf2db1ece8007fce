// SPDX-License-Identifier: BSD-2-Clause-Patent
// Names of the registers an access trace shows, taken from the register map
// so that they cannot drift from it.
#include "tools/vxsim/RegisterNames.h"

#include <cstdio>

#include "RuZovorOzu/VxRegisters.h"

namespace vxsim {
namespace {

// Turns traced accesses into register names and prints a trace with those names beside it.
// FormatTrace walks the board's events and asks RegisterName about each one, which picks a lookup
// by address space: chip registers go to ChipRegisterName, PCIe registers to one flat table, and
// other spaces have no names. The tables hold the offsets of the first port or channel, so
// ChipRegisterName takes an instance's block offset away before it searches and then adds the
// instance number to the text. An empty string means that no name was found. The tables are
// constant and no state is kept between calls.
struct Named {
  uint32_t offset;
  const char* name;
};

// Builds an entry from one token, so the offset and the printed text cannot disagree. It works for
// plain constants; registers whose offset is a function of the port cannot be listed this way and
// are handled in ChipRegisterName.
#define VX_NAMED(reg) \
  Named { vxreg::reg, #reg }

// Chip registers with one instance.
constexpr Named kChipRegisters[] = {
    VX_NAMED(GPU_STATUS_REG),       VX_NAMED(HDMI_PORT_CONFIG_REG),  VX_NAMED(BOARD_DISPLAY_ENABLE_REG),
    VX_NAMED(HDMI_PORT_RESET_REG),  VX_NAMED(PLL_REF_DIV_REG),       VX_NAMED(PLL_FB_INT_DIV_REG),
    VX_NAMED(PLL_FB_RAC_DIV_REG),   VX_NAMED(PLL_POST_DIV1_REG),     VX_NAMED(PLL_POST_DIV2_REG),
    VX_NAMED(PLL_DSM_PD_REG),       VX_NAMED(PLL_CONFIG_UPDATE_REG), VX_NAMED(PLL_ID_REG),
    VX_NAMED(PLL_CONFIG_MODE_REG),  VX_NAMED(HDMI_PHY_ENABLE_REG),   VX_NAMED(DRAW_ENGINE_COMMAND_REG),
    VX_NAMED(DRAW_ENGINE_BUSY_REG),
};

// Display channel 0 registers; channel n adds DisplayChannelBlockOffset(n).
constexpr Named kDisplayRegisters[] = {
    VX_NAMED(DISPLAY_HSYNC_REG),   VX_NAMED(DISPLAY_HBLANK_REG),  VX_NAMED(DISPLAY_HTOTAL_REG),
    VX_NAMED(DISPLAY_VBLANK_REG),  VX_NAMED(DISPLAY_VTOTAL_REG),  VX_NAMED(DISPLAY_VSYNC_REG),
    VX_NAMED(DISPLAY_UPDATE_REG),  VX_NAMED(DISPLAY_CTRL_2C_REG), VX_NAMED(DISPLAY_CTRL_30_REG),
    VX_NAMED(DISPLAY_PITCH_REG),   VX_NAMED(DISPLAY_CTRL_38_REG), VX_NAMED(DISPLAY_SIZE_REG),
    VX_NAMED(DISPLAY_VBLANK2_REG), VX_NAMED(DISPLAY_CTRL_64_REG),
};

// HDMI block registers of port 0; port p adds HdmiBlockOffset(p). The
// multi-byte quantities continue at + HDMI_BYTE_NEXT.
constexpr Named kHdmiRegisters[] = {
    VX_NAMED(HDMI_PHY_LOCK_STATUS_REG), VX_NAMED(HDMI_INPUT_VIDEO_CONFIG_REG),
    VX_NAMED(HDMI_IN_HACTIVE_REG),      VX_NAMED(HDMI_IN_HBLANK_REG),
    VX_NAMED(HDMI_IN_VACTIVE_REG),      VX_NAMED(HDMI_IN_VBLANK_REG),
    VX_NAMED(HDMI_IN_HSYNC_DELAY_REG),  VX_NAMED(HDMI_IN_HSYNC_WIDTH_REG),
    VX_NAMED(HDMI_IN_VSYNC_DELAY_REG),  VX_NAMED(HDMI_IN_VSYNC_WIDTH_REG),
    VX_NAMED(HDMI_IN_FRAME_RATE_REG),   VX_NAMED(HDMI_IN_FIXED_44_REG),
    VX_NAMED(HDMI_IN_FIXED_48_REG),     VX_NAMED(HDMI_IN_FIXED_4C_REG),
    VX_NAMED(HDMI_AVI_CONF_REG),        VX_NAMED(HDMI_AVI_ASPECT_REG),
    VX_NAMED(HDMI_AVI_VIC_REG),         VX_NAMED(HDMI_CONFIG_HOLD_REG),
    VX_NAMED(HDMI_SOFT_RESET_REG),
};

// These offsets belong to the PCIe space and are compared as they stand, with no port or channel
// to take away. The same number in chip register space is a different register.
constexpr Named kPcieRegisters[] = {
    VX_NAMED(PCIE_REGION_SELECT),         VX_NAMED(PCIE_REGION_TYPE),
    VX_NAMED(PCIE_REGION_CTRL),           VX_NAMED(PCIE_REGION_TARGADDR_L),
    VX_NAMED(PCIE_REGION_TARGADDR_H),     VX_NAMED(PCIE_DMA_TOHOST_ENABLE),
    VX_NAMED(PCIE_DMA_TOHOST_DOORBELL),   VX_NAMED(PCIE_DMA_FROMHOST_ENABLE),
    VX_NAMED(PCIE_DMA_FROMHOST_DOORBELL), VX_NAMED(PCIE_DMA_TOHOST_STATUS),
    VX_NAMED(PCIE_DMA_TOHOST_MASK),       VX_NAMED(PCIE_DMA_TOHOST_CLEAR),
    VX_NAMED(PCIE_DMA_FROMHOST_STATUS),   VX_NAMED(PCIE_DMA_FROMHOST_MASK),
    VX_NAMED(PCIE_DMA_FROMHOST_CLEAR),    VX_NAMED(PCIE_DMA_CH_SELECT),
    VX_NAMED(PCIE_DMA_CH_CTRL),           VX_NAMED(PCIE_DMA_SIZE),
    VX_NAMED(PCIE_DMA_SRCADDR_L),         VX_NAMED(PCIE_DMA_SRCADDR_H),
    VX_NAMED(PCIE_DMA_DSTADDR_L),         VX_NAMED(PCIE_DMA_DSTADDR_H),
    VX_NAMED(PCIE_DMA_LISTADDR_L),        VX_NAMED(PCIE_DMA_LISTADDR_H),
};

// Two- and three-byte quantities: their further bytes follow at
// + HDMI_BYTE_NEXT each.
struct MultiByte {
  // The lowest byte's register; the names of the further bytes are built from its name.
  Named first;
  // Counts the first byte too, so 3 means the first register and two more after it.
  uint32_t bytes;
};
// Each quantity here also has an entry in kHdmiRegisters, which names its first byte. A new
// multi-byte quantity needs both entries.
constexpr MultiByte kHdmiMultiByte[] = {
    {VX_NAMED(HDMI_IN_HACTIVE_REG), 2},     {VX_NAMED(HDMI_IN_HBLANK_REG), 2},
    {VX_NAMED(HDMI_IN_VACTIVE_REG), 2},     {VX_NAMED(HDMI_IN_HSYNC_DELAY_REG), 2},
    {VX_NAMED(HDMI_IN_HSYNC_WIDTH_REG), 2}, {VX_NAMED(HDMI_IN_FRAME_RATE_REG), 3},
};

#undef VX_NAMED

// Linear search in which the first match wins. The array is taken by reference so that its length
// N comes from the type. An offset must match exactly: an access inside a register gets no name.
template <size_t N>
const char* Find(const Named (&table)[N], uint64_t offset) {
  for (const Named& r : table)
    if (r.offset == offset) return r.name;
  return nullptr;
}

// Formats a name with its instance, such as "HDMI_IN_HACTIVE_REG port 0". A non-zero plus is shown
// as a distance from the named register, so a plus of 4 gives "HDMI_IN_HACTIVE_REG+4 port 0".
std::string Instance(const char* name, const char* what, uint32_t index, uint32_t plus = 0) {
  char text[96];
  if (plus != 0)
    std::snprintf(text, sizeof text, "%s+%u %s %u", name, plus, what, index);
  else
    std::snprintf(text, sizeof text, "%s %s %u", name, what, index);
  return text;
}

// Tries single registers, PHY registers by port, display channels and HDMI blocks in that order
// and returns the first match, or "" when none fits.
std::string ChipRegisterName(uint64_t offset) {
  if (const char* name = Find(kChipRegisters, offset)) return name;
  // The offsets of these two registers are computed from the port, so they are compared port by
  // port instead of through a table.
  for (uint32_t port = 0; port < 4; port++) {
    if (offset == vxreg::HDMI_PHY_CTRL_REG(port)) return Instance("HDMI_PHY_CTRL_REG", "port", port);
    if (offset == vxreg::HDMI_PHY_PLL_CONFIG_REG(port))
      return Instance("HDMI_PHY_PLL_CONFIG_REG", "port", port);
  }
  for (uint32_t channel = 0; channel < 4; channel++) {
    const uint64_t block = vxreg::DisplayChannelBlockOffset(channel);
    // The offset is unsigned, so subtracting a block that starts above it would wrap round to a
    // huge number.
    if (offset < block) continue;
    if (const char* name = Find(kDisplayRegisters, offset - block)) return Instance(name, "channel", channel);
  }
  // The range covers the blocks of four ports. The test keeps the subtraction below from wrapping
  // and the quotient within 0 to 3.
  if (offset >= vxreg::HDMI_BLOCK_BASE && offset < vxreg::HDMI_BLOCK_BASE + 4 * vxreg::HDMI_BLOCK_STRIDE) {
    const uint32_t port = static_cast<uint32_t>((offset - vxreg::HDMI_BLOCK_BASE) / vxreg::HDMI_BLOCK_STRIDE);
    const uint64_t port0 = offset - vxreg::HdmiBlockOffset(port);
    if (const char* name = Find(kHdmiRegisters, port0)) return Instance(name, "port", port);
    // The table lookup above has already tried byte 0, so the search starts at 1. A three-byte
    // quantity is tried at one and at two times HDMI_BYTE_NEXT, and that distance, not the byte's
    // index, goes into the name.
    for (const MultiByte& m : kHdmiMultiByte)
      for (uint32_t byte = 1; byte < m.bytes; byte++)
        if (port0 == m.first.offset + byte * vxreg::HDMI_BYTE_NEXT)
          return Instance(m.first.name, "port", port, byte * vxreg::HDMI_BYTE_NEXT);
  }
  return "";
}

}  // namespace

// Only chip and PCIe registers have tables here. Configuration space, video memory and whatever
// else is traced give "".
std::string RegisterName(const vx::TraceEvent& event) {
  switch (event.space) {
    case vx::TraceSpace::Reg:
      return ChipRegisterName(event.offset);
    case vx::TraceSpace::Pcie:
      if (const char* name = Find(kPcieRegisters, event.offset)) return name;
      return "";
    default:
      return "";
  }
}

// Every event gives one line ending in a newline, the platform's own accesses included; an empty
// trace gives an empty string.
std::string FormatTrace(const sim::SimBoard& board, bool names) {
  std::string text;
  for (const vx::TraceEvent& event : board.Trace()) {
    text += sim::SimBoard::FormatEvent(event);
    if (names) {
      const std::string name = RegisterName(event);
      if (!name.empty()) text += " # " + name;
    }
    text += '\n';
  }
  return text;
}

}  // namespace vxsim
