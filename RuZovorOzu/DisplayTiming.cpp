// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "RuZovorOzu/DisplayTimingTable.h"
#include "RuZovorOzu/PixelPll.h"
#include "RuZovorOzu/VxRegisters.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"

namespace {

constexpr UINT32 kBytesPerPixel = 4;
constexpr UINT32 kPitchUnitBytes = 16;

constexpr UINT32 PackHalves(UINT32 Upper, UINT32 Lower) { return (Upper << 16) | (Lower & 0xFFFFu); }
constexpr UINT32 kUpperHalf = 0xFFFF0000u;
constexpr UINT32 ReplaceLowerHalf(UINT32 Register, UINT32 Lower) {
  return (Register & kUpperHalf) | (Lower & 0xFFFFu);
}

// The channel's register image, computed before anything is written.
struct ChannelTiming {
  UINT32 HSync, HBlank, VBlank, VSync, Pitch, Size;
};

constexpr ChannelTiming PackChannelTiming(UINT32 HTotal, UINT32 HActive, UINT32 HFrontPorch,
                                          UINT32 HSyncWidth, UINT32 VTotal, UINT32 VActive,
                                          UINT32 VFrontPorch, UINT32 VSyncWidth) {
  return ChannelTiming{
      PackHalves(HFrontPorch + HSyncWidth, HFrontPorch),
      PackHalves(HTotal - HActive, 0),
      PackHalves(VTotal - VActive, 0),
      PackHalves(VFrontPorch + VSyncWidth, VFrontPorch),
      HActive * kBytesPerPixel / kPitchUnitBytes,
      PackHalves(VActive - 1, HActive - 1),
  };
}

constexpr ChannelTiming kRow1 = PackChannelTiming(1056, 800, 40, 128, 628, 600, 1, 4);
static_assert(kRow1.HSync == 0x00a80028 && kRow1.HBlank == 0x01000000 && kRow1.VBlank == 0x001c0000 &&
              kRow1.VSync == 0x00050001 && kRow1.Pitch == 200 && kRow1.Size == 0x0257031f);

// The channel's PLL with the dividers for its pixel clock, then its timing.
INT32 ProgramChannel(DeviceContext* Ctx, UINT32 DisplayChannel, const PllSettings& Pll, UINT32 HTotal,
                     UINT32 HActive, UINT32 HFrontPorch, UINT32 HSyncWidth, UINT32 VTotal, UINT32 VActive,
                     UINT32 VFrontPorch, UINT32 VSyncWidth, UINT32 RefreshRate) {
  const INT32 pll = ProgramPixelPll(Ctx, DisplayChannel + 1, HTotal * VTotal * RefreshRate, Pll);
  if (pll != 0) return pll;

  const ChannelTiming timing =
      PackChannelTiming(HTotal, HActive, HFrontPorch, HSyncWidth, VTotal, VActive, VFrontPorch, VSyncWidth);
  const auto reg = [DisplayChannel](UINT32 Channel0Reg) {
    return vxreg::DisplayChannelReg(DisplayChannel, Channel0Reg);
  };

  // Channel timing: the update register brackets the timing writes; the
  // totals' registers keep their upper halves.
  WriteRegister(Ctx, reg(vxreg::DISPLAY_CTRL_64_REG), 0);
  WriteRegister(Ctx, reg(vxreg::DISPLAY_UPDATE_REG), 1);
  WriteRegister(Ctx, reg(vxreg::DISPLAY_CTRL_2C_REG), 0);
  WriteRegister(Ctx, reg(vxreg::DISPLAY_CTRL_30_REG), 0);
  WriteRegister(Ctx, reg(vxreg::DISPLAY_PITCH_REG), timing.Pitch);
  WriteRegister(Ctx, reg(vxreg::DISPLAY_SIZE_REG), timing.Size);
  WriteRegister(Ctx, reg(vxreg::DISPLAY_HSYNC_REG), timing.HSync);
  WriteRegister(Ctx, reg(vxreg::DISPLAY_HBLANK_REG), timing.HBlank);
  ModifyRegister(Ctx, reg(vxreg::DISPLAY_HTOTAL_REG), kUpperHalf, ReplaceLowerHalf(0, HTotal));
  WriteRegister(Ctx, reg(vxreg::DISPLAY_VBLANK_REG), timing.VBlank);
  WriteRegister(Ctx, reg(vxreg::DISPLAY_VBLANK2_REG), timing.VBlank);
  WriteRegister(Ctx, reg(vxreg::DISPLAY_VSYNC_REG), timing.VSync);
  ModifyRegister(Ctx, reg(vxreg::DISPLAY_VTOTAL_REG), kUpperHalf, ReplaceLowerHalf(0, VTotal));
  WriteRegister(Ctx, reg(vxreg::DISPLAY_UPDATE_REG), 1);
  return 0;
}

}  // namespace

// A row of the table takes the dividers worked out for it when the driver was
// built; any other timing has them searched for.
INT32 SetDisplayTiming(DeviceContext* Ctx, UINT32 DisplayChannel, UINT32 RowNumber) {
  const DisplayTimingRow& row = DisplayTimingRowFor(RowNumber);
  return ProgramChannel(Ctx, DisplayChannel, DisplayTimingPllFor(RowNumber), row.HTotal, row.HActive,
                        row.HFrontPorch, row.HSyncWidth, row.VTotal, row.VActive, row.VFrontPorch,
                        row.VSyncWidth, row.RefreshRate);
}

INT32 ProgramDisplayTiming(DeviceContext* Ctx, UINT32 DisplayChannel, UINT32 HTotal, UINT32 HActive,
                           UINT32 HFrontPorch, UINT32 HSyncWidth, UINT32 VTotal, UINT32 VActive,
                           UINT32 VFrontPorch, UINT32 VSyncWidth, UINT32 RefreshRate) {
  return ProgramChannel(Ctx, DisplayChannel, PllSearch(HTotal * VTotal * RefreshRate), HTotal, HActive,
                        HFrontPorch, HSyncWidth, VTotal, VActive, VFrontPorch, VSyncWidth, RefreshRate);
}
