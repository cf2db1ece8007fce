// SPDX-License-Identifier: BSD-2-Clause-Patent
// Release back end: messages and assertions are inert. Release code is
// compiled with VX_NO_DEBUG, so these are only a safety net for callers
// that reach DebugPrint directly.
#include "uefi/Library/DebugLib.h"

void DebugPrint(UINTN, const CHAR8*, ...) {}

void DebugAssert(const CHAR8*, UINTN, const CHAR8*) {}
