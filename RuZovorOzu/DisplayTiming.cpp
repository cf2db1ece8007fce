// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "RuZovorOzu/DisplayTiming.h"

#include "RuZovorOzu/DisplayTimingTable.h"
#include "RuZovorOzu/PixelPll.h"
#include "RuZovorOzu/VxRegisters.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"

namespace {

// The channel's PLL with the dividers for its pixel clock, then its timing.
INT32 ProgramChannel(DeviceContext* Ctx, UINT32 DisplayChannel, const PllSettings& Pll,
                     const PllProgram& Program, UINT32 PixelClockHz, const ChannelTiming& Timing) {
  const INT32 pll = ProgramPixelPll(Ctx, DisplayChannel + 1, PixelClockHz, Pll, Program);
  if (pll != 0) return pll;

  for (UINT32 write = 0; write < kChannelTimingWrites; write++) {
    const UINT32 entry = kChannelTimingRegisters[write];
    const UINT32 reg = vxreg::DisplayChannelReg(
        DisplayChannel, vxreg::DISPLAY_HSYNC_REG + (entry & ~UINT32{channeltiming::kKeepsUpperHalf}));
    if ((entry & channeltiming::kKeepsUpperHalf) != 0) {
      ModifyRegister(Ctx, reg, channeltiming::kUpperHalf, Timing.Values[write]);
    } else {
      WriteRegister(Ctx, reg, Timing.Values[write]);
    }
  }
  return 0;
}

}  // namespace

// A row of the table takes its dividers and register values worked out when
// the driver was built; any other timing has them worked out now.
INT32 SetDisplayTiming(DeviceContext* Ctx, UINT32 DisplayChannel, UINT32 RowNumber) {
  return ProgramChannel(Ctx, DisplayChannel, DisplayTimingPllFor(RowNumber),
                        DisplayTimingPllProgramFor(RowNumber),
                        RowPixelClockHz(DisplayTimingRowFor(RowNumber)), DisplayTimingChannelFor(RowNumber));
}

INT32 ProgramDisplayTiming(DeviceContext* Ctx, UINT32 DisplayChannel, UINT32 HTotal, UINT32 HActive,
                           UINT32 HFrontPorch, UINT32 HSyncWidth, UINT32 VTotal, UINT32 VActive,
                           UINT32 VFrontPorch, UINT32 VSyncWidth, UINT32 RefreshRate) {
  const UINT32 PixelClockHz = HTotal * VTotal * RefreshRate;
  const PllSettings Pll = PllSearch(PixelClockHz);
  return ProgramChannel(
      Ctx, DisplayChannel, Pll, PllProgramFor(Pll), PixelClockHz,
      ChannelTimingFor(HTotal, HActive, HFrontPorch, HSyncWidth, VTotal, VActive, VFrontPorch, VSyncWidth));
}
