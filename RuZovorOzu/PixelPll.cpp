// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "RuZovorOzu/PixelPll.h"

#include "RuZovorOzu/VxRegisters.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"

// Release images carry no log text, not even in tables.
#if defined(VX_NO_DEBUG)
#define PLL_LOG_TEXT(Text) nullptr
#else
#define PLL_LOG_TEXT(Text) Text
#endif

namespace {

struct PllConfigStep {
  UINT32 Register;
  const CHAR8* WrittenMessage;  // nullptr: the step logs nothing
  const CHAR8* ReadMessage;
};

void WriteAndReadBack(DeviceContext* Ctx, const PllConfigStep& Step, UINT32 Value) {
  WriteRegister(Ctx, Step.Register, Value);
  if (Step.WrittenMessage != nullptr) VX_DEBUG(DEBUG_ERROR, Step.WrittenMessage, Value);
  UINT32 readBack = 0;
  ReadRegister(Ctx, Step.Register, &readBack);
  if (Step.ReadMessage != nullptr) VX_DEBUG(DEBUG_ERROR, Step.ReadMessage, readBack);
}

}  // namespace

INT32 SetPixelPll(DeviceContext* Ctx, UINT32 PllId, UINT32 Frequency) {
  if (!PllFrequencyInRange(Frequency)) return kPixelPllOutOfRange;
  const PllSettings pll = PllSearch(Frequency);
  if (!pll.ok) return kPixelPllNoCandidate;

  // The window applies every parameter to the PLL selected first; the update
  // write latches them all at once, so it comes last.
  const struct {
    PllConfigStep Step;
    UINT32 Value;
  } sequence[] = {
      {{vxreg::PLL_ID_REG, PLL_LOG_TEXT("pllID 0c44= %d\n"), PLL_LOG_TEXT("read 0c44= %d\n")}, PllId},
      {{vxreg::PLL_REF_DIV_REG, PLL_LOG_TEXT("refDiv 0c00= %d\n"), PLL_LOG_TEXT("read 0c00= %d\n")},
       pll.refDiv},
      {{vxreg::PLL_FB_INT_DIV_REG, PLL_LOG_TEXT("fbIntDiv 0c04= %d\n"), PLL_LOG_TEXT("read 0c04= %d\n")},
       pll.fbIntDiv},
      {{vxreg::PLL_FB_RAC_DIV_REG, PLL_LOG_TEXT("fbRacDiv 0c08= %d\n"), PLL_LOG_TEXT("read 0c08= %d\n")},
       pll.fbRacDiv},
      {{vxreg::PLL_POST_DIV1_REG, PLL_LOG_TEXT("postDiv1 0c0c= %d\n"), PLL_LOG_TEXT("read 0c0c= %d\n")},
       pll.postDiv1},
      {{vxreg::PLL_POST_DIV2_REG, PLL_LOG_TEXT("postDiv2 0c10= %d\n"), PLL_LOG_TEXT("read 0c10= %d\n")},
       pll.postDiv2},
      {{vxreg::PLL_DSM_PD_REG, PLL_LOG_TEXT("PLL_DSM_PD_REG 0c1c= %d\n"), PLL_LOG_TEXT("read 0c1c= %d\n")},
       pll.dsmPd},
      {{vxreg::PLL_CONFIG_MODE_REG, PLL_LOG_TEXT("PLL_CONFIG_MODE_REG 0c48= %d\n"),
        PLL_LOG_TEXT("read 0c48= %d\n")},
       0},
      {{vxreg::PLL_CONFIG_UPDATE_REG, nullptr, nullptr}, 1},
  };
  for (const auto& entry : sequence) WriteAndReadBack(Ctx, entry.Step, entry.Value);
  return 0;
}
