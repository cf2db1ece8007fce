// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "RuZovorOzu/PixelPll.h"

#include "RuZovorOzu/VxRegisters.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"

namespace {

// The window applies every parameter to the PLL selected first; the update
// write latches them all at once, so it comes last.
constexpr UINT32 kPllSequenceRegisters[] = {
    vxreg::PLL_ID_REG,         vxreg::PLL_REF_DIV_REG,     vxreg::PLL_FB_INT_DIV_REG,
    vxreg::PLL_FB_RAC_DIV_REG, vxreg::PLL_POST_DIV1_REG,   vxreg::PLL_POST_DIV2_REG,
    vxreg::PLL_DSM_PD_REG,     vxreg::PLL_CONFIG_MODE_REG, vxreg::PLL_CONFIG_UPDATE_REG,
};
static_assert(sizeof(kPllSequenceRegisters) / sizeof(kPllSequenceRegisters[0]) == kPllSequenceSteps);

#if !defined(VX_NO_DEBUG)
// What each step logs after its write and after its read-back; nullptr: nothing.
struct PllStepMessages {
  const CHAR8* Written;
  const CHAR8* Read;
};
constexpr PllStepMessages kPllStepMessages[kPllSequenceSteps] = {
    {"pllID 0c44= %d\n", "read 0c44= %d\n"},
    {"refDiv 0c00= %d\n", "read 0c00= %d\n"},
    {"fbIntDiv 0c04= %d\n", "read 0c04= %d\n"},
    {"fbRacDiv 0c08= %d\n", "read 0c08= %d\n"},
    {"postDiv1 0c0c= %d\n", "read 0c0c= %d\n"},
    {"postDiv2 0c10= %d\n", "read 0c10= %d\n"},
    {"PLL_DSM_PD_REG 0c1c= %d\n", "read 0c1c= %d\n"},
    {"PLL_CONFIG_MODE_REG 0c48= %d\n", "read 0c48= %d\n"},
    {nullptr, nullptr},
};
#endif

// The update strobe clears itself: every other parameter reads back as written.
constexpr bool ReadsBackAsWritten(UINTN Step) {
  return kPllSequenceRegisters[Step] != vxreg::PLL_CONFIG_UPDATE_REG;
}

bool WriteAndReadBackOnce(DeviceContext* Ctx, UINTN Step, UINT32 Value) {
  const UINT32 Register = kPllSequenceRegisters[Step];
  const UINT32 Written = WriteRegister(Ctx, Register, Value);
#if !defined(VX_NO_DEBUG)
  if (kPllStepMessages[Step].Written != nullptr) VX_DEBUG(DEBUG_ERROR, kPllStepMessages[Step].Written, Value);
#endif
  UINT32 readBack = 0;
  const UINT32 Read = ReadRegister(Ctx, Register, &readBack);
#if !defined(VX_NO_DEBUG)
  if (kPllStepMessages[Step].Read != nullptr) VX_DEBUG(DEBUG_ERROR, kPllStepMessages[Step].Read, readBack);
#endif
  return Written == 0 && Read == 0 && (!ReadsBackAsWritten(Step) || readBack == Value);
}

// A parameter that does not read back as written is written once more.
bool WriteAndReadBack(DeviceContext* Ctx, UINTN Step, UINT32 Value) {
  return WriteAndReadBackOnce(Ctx, Step, Value) || WriteAndReadBackOnce(Ctx, Step, Value);
}

}  // namespace

INT32 SetPixelPll(DeviceContext* Ctx, UINT32 PllId, UINT32 Frequency) {
  return ProgramPixelPll(Ctx, PllId, Frequency, PllSearch(Frequency));
}

INT32 ProgramPixelPll(DeviceContext* Ctx, UINT32 PllId, UINT32 Frequency, const PllSettings& pll) {
  return ProgramPixelPll(Ctx, PllId, Frequency, pll, PllProgramFor(pll));
}

INT32 ProgramPixelPll(DeviceContext* Ctx, UINT32 PllId, UINT32 Frequency, const PllSettings& pll,
                      const PllProgram& Program) {
  if (!PllFrequencyInRange(Frequency)) return kPixelPllOutOfRange;
  if (!pll.ok) return kPixelPllNoCandidate;

  for (UINTN step = 0; step < kPllSequenceSteps; step++) {
    if (!WriteAndReadBack(Ctx, step, step == 0 ? PllId : Program.Values[step])) return kPixelPllNotProgrammed;
  }
  return 0;
}
