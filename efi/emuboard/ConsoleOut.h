// SPDX-License-Identifier: BSD-2-Clause-Patent
// Formatted lines on the firmware console (ASCII formats of VxFormat).
#pragma once

#include "uefi/Uefi.h"

void VxPrint(const CHAR8* Format, ...);

struct VxBoardStatus;

// A failed step in a sentence, on the console:
//   "TOOL: STEP failed: STATUS. CAUSE. The emulated board: READING"
// Cause may be "" (nothing more the tool knows). With the emulated board
// present, READING is what it was set to do and what it counted since
// *Before (since it was last set when Before is null); without one the
// sentence ends after the cause.
void VxPrintFailure(const CHAR8* Tool, const CHAR8* Step, EFI_STATUS Status, const CHAR8* Cause,
                    const VxBoardStatus* Before);
