// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's register map and the chip model's register names are two
// sources for one chip: every name in the driver's map must sit where the
// model has it, so that a typo in either one shows.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "RuZovorOzu/VxRegisters.h"
#include "sim/vx5310/ChipRegisters.h"

namespace {

// Holds the driver's register map and the chip model's to each other in two steps. The tables pair
// driver names with model names, and the first test compares the two values of each pair, calling
// the per-instance functions with a few instance numbers. The second test reads the driver's
// header as text, pulls out the names it declares, and checks them against the names in the tables
// plus a short list of exceptions. The first step catches a wrong value, the second a name that
// was never paired, so a new register needs both its declaration and a table entry.
struct SamePlace {
  // Spelled exactly as in the driver's header, because the coverage test looks up names found in
  // the header's text by this string.
  const char* driverName;
  // 64 bits wide so that uint32_t and uint64_t constants share one table without narrowing.
  uint64_t driver;
  uint64_t model;
};
// One argument gives both the string and the value, so the name looked up by the coverage test
// cannot drift from the constant compared. A name missing from either namespace stops the build.
#define SAME(Driver, Model) \
  { #Driver, vxreg::Driver, vx::reg::Model }

// Driver name first, model name second. Bits, masks, sizes and strides are paired here as well as
// offsets, since the coverage test asks for an entry whatever the constant means.
const SamePlace kConstants[] = {
    SAME(kRegisterSpaceSize, kRegisterSpaceSize),
    SAME(kRegisterDeviceBase, kRegisterDeviceBase),
    SAME(kVideoDeviceBase, kVideoDeviceBase),
    SAME(kVideoDeviceWindowBytes, kVideoWindowBytes),
    SAME(GPU_STATUS_REG, kGpuStatus),
    SAME(GPU_STATUS_ZOOM_BIT, kGpuStatusZoom),
    SAME(HDMI_PORT_CONFIG_REG, kHdmiPortConfig),
    SAME(BOARD_DISPLAY_ENABLE_REG, kBoardDisplayEnable),
    SAME(HDMI_PORT_RESET_REG, kHdmiPortReset),
    SAME(PLL_REF_DIV_REG, kPllRefDiv),
    SAME(PLL_FB_INT_DIV_REG, kPllFbIntDiv),
    SAME(PLL_FB_RAC_DIV_REG, kPllFbFracDiv),
    SAME(PLL_POST_DIV1_REG, kPllPostDiv1),
    SAME(PLL_POST_DIV2_REG, kPllPostDiv2),
    SAME(PLL_DSM_PD_REG, kPllDsmPowerDown),
    SAME(PLL_CONFIG_UPDATE_REG, kPllUpdate),
    SAME(PLL_ID_REG, kPllSelect),
    SAME(PLL_CONFIG_MODE_REG, kPllConfigMode),
    SAME(HDMI_PHY_CTRL_REG_BASE, kPhyControl0),
    SAME(HDMI_PHY_ENABLE_REG, kPhyEnable),
    SAME(HDMI_PHY_PLL_CONFIG_REG_BASE, kPhyPllConfig0),
    SAME(HDMI_PHY_CTRL_ENABLE_BITS, kPhyControlEnable),
    SAME(HDMI_PHY_CTRL_HIGH_CLOCK_MASK, kPhyControlBandMask),
    SAME(HDMI_PHY_CTRL_HIGH_CLOCK, kPhyControlBandHigh),
    SAME(DRAW_ENGINE_COMMAND_REG, kDrawCommand),
    SAME(DRAW_ENGINE_BUSY_REG, kDrawBusy),
    SAME(DISPLAY_HSYNC_REG, kDisplayHsync),
    SAME(DISPLAY_HBLANK_REG, kDisplayHblank),
    SAME(DISPLAY_HTOTAL_REG, kDisplayHtotal),
    SAME(DISPLAY_VBLANK_REG, kDisplayVblank),
    SAME(DISPLAY_VTOTAL_REG, kDisplayVtotal),
    SAME(DISPLAY_VSYNC_REG, kDisplayVsync),
    SAME(DISPLAY_UPDATE_REG, kDisplayUpdate),
    SAME(DISPLAY_CTRL_2C_REG, kDisplayControl2c),
    SAME(DISPLAY_CTRL_30_REG, kDisplayControl30),
    SAME(DISPLAY_PITCH_REG, kDisplayPitch),
    SAME(DISPLAY_CTRL_38_REG, kDisplayControl38),
    SAME(DISPLAY_SIZE_REG, kDisplaySize),
    SAME(DISPLAY_VBLANK2_REG, kDisplayVblank2),
    SAME(DISPLAY_CTRL_64_REG, kDisplayControl64),
    SAME(DISPLAY_CHANNEL_BLOCK_SIZE, kDisplayChannelSize),
    SAME(HDMI_BLOCK_BASE, kHdmiBase),
    SAME(HDMI_BLOCK_STRIDE, kHdmiStride),
    SAME(HDMI_BYTE_NEXT, kHdmiByteStride),
    SAME(HDMI_PHY_LOCK_STATUS_REG, kHdmiPhyStatus),
    SAME(HDMI_PHY_LOCKED_BIT, kHdmiPhyLocked),
    SAME(HDMI_INPUT_VIDEO_CONFIG_REG, kHdmiVideoInput),
    SAME(HDMI_INPUT_VSYNC_HIGH_BIT, kHdmiVideoInputVsyncHigh),
    SAME(HDMI_INPUT_HSYNC_HIGH_BIT, kHdmiVideoInputHsyncHigh),
    SAME(HDMI_INPUT_BIT3, kHdmiVideoInputBit3),
    SAME(HDMI_IN_HACTIVE_REG, kHdmiHactive),
    SAME(HDMI_IN_HBLANK_REG, kHdmiHblank),
    SAME(HDMI_IN_VACTIVE_REG, kHdmiVactive),
    SAME(HDMI_IN_VBLANK_REG, kHdmiVblank),
    SAME(HDMI_IN_HSYNC_DELAY_REG, kHdmiHsyncDelay),
    SAME(HDMI_IN_HSYNC_WIDTH_REG, kHdmiHsyncWidth),
    SAME(HDMI_IN_VSYNC_DELAY_REG, kHdmiVsyncDelay),
    SAME(HDMI_IN_VSYNC_WIDTH_REG, kHdmiVsyncWidth),
    SAME(HDMI_IN_FRAME_RATE_REG, kHdmiFrameRate),
    SAME(HDMI_IN_FIXED_44_REG, kHdmiInput44),
    SAME(HDMI_IN_FIXED_48_REG, kHdmiInput48),
    SAME(HDMI_IN_FIXED_4C_REG, kHdmiInput4c),
    SAME(HDMI_AVI_CONF_REG, kHdmiAviConfig),
    SAME(HDMI_AVI_ASPECT_REG, kHdmiAviAspect),
    SAME(HDMI_AVI_VIC_REG, kHdmiAviVic),
    SAME(HDMI_CONFIG_HOLD_REG, kHdmiConfigHold),
    SAME(HDMI_SOFT_RESET_REG, kHdmiSoftReset),
    SAME(PCIE_REGION_SELECT, kRegionSelect),
    SAME(PCIE_REGION_TYPE, kRegionType),
    SAME(PCIE_REGION_CTRL, kRegionControl),
    SAME(PCIE_REGION_TARGADDR_L, kRegionTargetLow),
    SAME(PCIE_REGION_TARGADDR_H, kRegionTargetHigh),
    SAME(PCIE_REGION_SELECT_ENABLE, kRegionSelectEnable),
    SAME(PCIE_REGION_CTRL_ENABLE, kRegionControlEnable),
    SAME(PCIE_DMA_TOHOST_ENABLE, kDmaToHostEnable),
    SAME(PCIE_DMA_TOHOST_DOORBELL, kDmaToHostDoorbell),
    SAME(PCIE_DMA_FROMHOST_ENABLE, kDmaFromHostEnable),
    SAME(PCIE_DMA_FROMHOST_DOORBELL, kDmaFromHostDoorbell),
    SAME(PCIE_DMA_TOHOST_STATUS, kDmaToHostStatus),
    SAME(PCIE_DMA_TOHOST_MASK, kDmaToHostMask),
    SAME(PCIE_DMA_TOHOST_CLEAR, kDmaToHostClear),
    SAME(PCIE_DMA_FROMHOST_STATUS, kDmaFromHostStatus),
    SAME(PCIE_DMA_FROMHOST_MASK, kDmaFromHostMask),
    SAME(PCIE_DMA_FROMHOST_CLEAR, kDmaFromHostClear),
    SAME(PCIE_DMA_CH_SELECT, kDmaChannelSelect),
    SAME(PCIE_DMA_CH_CTRL, kDmaChannelControl),
    SAME(PCIE_DMA_SIZE, kDmaSize),
    SAME(PCIE_DMA_SRCADDR_L, kDmaSourceLow),
    SAME(PCIE_DMA_SRCADDR_H, kDmaSourceHigh),
    SAME(PCIE_DMA_DSTADDR_L, kDmaDestinationLow),
    SAME(PCIE_DMA_DSTADDR_H, kDmaDestinationHigh),
    SAME(PCIE_DMA_LISTADDR_L, kDmaListLow),
    SAME(PCIE_DMA_LISTADDR_H, kDmaListHigh),
    SAME(PCIE_DMA_STATUS_DONE, kDmaStatusDone),
    SAME(PCIE_DMA_STATUS_ABORTED, kDmaStatusAborted),
    SAME(PCIE_DMA_CH_SELECT_TOHOST, kDmaChannelToHost),
    SAME(PCIE_DMA_CH_SELECT_FROMHOST, kDmaChannelFromHost),
    SAME(PCIE_DMA_CH_CTRL_SINGLE, kDmaControlSingle),
    SAME(PCIE_DMA_CH_CTRL_LIST, kDmaControlList),
    SAME(kDmaDescriptorControl, kDescriptorControl),
    SAME(kDmaDescriptorControlLast, kDescriptorControlLast),
    SAME(kDmaLinkControl, kDescriptorLink),
};

// Per-instance registers, compared for every port, PHY and channel.
struct SameFunction {
  // Typed by hand here, unlike in SAME, so it has to follow the header's spelling when a function
  // is renamed.
  const char* driverName;
  // A plain function pointer: a function with this exact signature goes in directly, and anything
  // else needs a lambda without captures.
  uint32_t (*driver)(uint32_t);
  uint32_t (*model)(uint32_t);
};

// Functions that also take a register are wrapped in lambdas that fix it to one sample, such as
// DISPLAY_PITCH_REG. That is enough to compare the per-instance step, while the register offsets
// themselves are compared in kConstants.
const SameFunction kFunctions[] = {
    {"HDMI_PHY_CTRL_REG", vxreg::HDMI_PHY_CTRL_REG, vx::reg::PhyControl},
    {"HDMI_PHY_PLL_CONFIG_REG", vxreg::HDMI_PHY_PLL_CONFIG_REG, vx::reg::PhyPllConfig},
    {"HDMI_PHY_ENABLE_MASK", vxreg::HDMI_PHY_ENABLE_MASK, vx::reg::PhyEnableBits},
    {"DisplayChannelBlockOffset", vxreg::DisplayChannelBlockOffset, vx::reg::DisplayChannelOffset},
    {"DisplayChannelReg", [](uint32_t n) { return vxreg::DisplayChannelReg(n, vxreg::DISPLAY_PITCH_REG); },
     [](uint32_t n) { return vx::reg::DisplayChannelRegister(n, vx::reg::kDisplayPitch); }},
    {"HdmiBlockOffset", vxreg::HdmiBlockOffset, vx::reg::HdmiOffset},
    {"HdmiReg", [](uint32_t p) { return vxreg::HdmiReg(p, vxreg::HDMI_AVI_VIC_REG); },
     [](uint32_t p) { return vx::reg::HdmiRegister(p, vx::reg::kHdmiAviVic); }},
};

// Where the driver chooses to put its own things (the upper register
// window's target, its DMA list): no register of the chip, none in the model.
const char* const kDriverArrangements[] = {"kRegisterUpperHalf", "kRegisterUpperWindow", "kDmaListBar0Offset",
                                           "kDmaListDeviceAddress"};

// EXPECT_EQ carries on after a mismatch, so one run lists all the names that differ.
TEST(ChipRegisters, EveryNameInTheDriversMapSitsAtTheModelsOffset) {
  for (const SamePlace& c : kConstants) {
    EXPECT_EQ(c.driver, c.model) << c.driverName;
  }
  for (const SameFunction& f : kFunctions) {
    // Instance 0 alone would show only the base; 1 to 3 also bring a wrong stride to light.
    for (uint32_t instance = 0; instance < 4; ++instance) {
      EXPECT_EQ(f.driver(instance), f.model(instance)) << f.driverName << "(" << instance << ")";
    }
  }
}

// A register added to the driver's map without its counterpart in the model
// (or an entry above) fails here.
TEST(ChipRegisters, TheCheckCoversEveryNameInTheDriversMap) {
  // VX_SOURCE_DIR must be a string literal for this joining to work, and the source tree must be
  // present when the test runs, not only when it is built.
  std::ifstream in(VX_SOURCE_DIR "/RuZovorOzu/VxRegisters.h");
  // Stops here, since an unreadable file would leave no names to check and end in a puzzling count
  // mismatch.
  ASSERT_TRUE(in) << "cannot read the driver's register map";
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Starts with the names that have no counterpart by design. As a set, it counts a name listed
  // twice once.
  std::set<std::string> covered(std::begin(kDriverArrangements), std::end(kDriverArrangements));
  for (const SamePlace& c : kConstants) covered.insert(c.driverName);
  for (const SameFunction& f : kFunctions) covered.insert(f.driverName);

  // The final "=" or "(" lets one pattern take constants and functions: "constexpr uint32_t
  // GPU_STATUS_REG =" yields GPU_STATUS_REG. Declarations in another form, such as brace
  // initialisation or another type, are not matched.
  const std::regex named(R"(constexpr\s+uint(?:32|64)_t\s+(\w+)\s*[=(])");
  size_t names = 0;
  // The default-constructed end marks the end of the matches. The iterator refers to text and
  // named, so both must outlive the loop.
  for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it, ++names) {
    EXPECT_TRUE(covered.count((*it)[1].str())) << (*it)[1].str() << " has no counterpart in the chip model";
  }
  // The loop shows that the names found are covered; equal counts check the other direction. If a
  // name leaves the header but stays in kDriverArrangements, covered is one larger than names and
  // this fails.
  EXPECT_EQ(names, covered.size());
}

}  // namespace
