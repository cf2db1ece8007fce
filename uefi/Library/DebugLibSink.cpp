// SPDX-License-Identifier: BSD-2-Clause-Patent
// Debug back end of the host build: every formatted message goes to a sink
// that the simulator installs (it keeps each line with its level).
#include "uefi/Library/DebugLib.h"

VX_DEBUG_SINK gVxDebugSink = nullptr;
VX_ASSERT_SINK gVxAssertSink = nullptr;

void DebugPrint(UINTN ErrorLevel, const CHAR8* Format, ...) {
  if (gVxDebugSink == nullptr) return;
  CHAR8 Buffer[512];
  va_list Args;
  va_start(Args, Format);
  VxFormatV(Buffer, sizeof(Buffer), Format, Args);
  va_end(Args);
  gVxDebugSink(ErrorLevel, Buffer);
}

void DebugAssert(const CHAR8* FileName, UINTN LineNumber, const CHAR8* Description) {
  if (gVxAssertSink != nullptr) gVxAssertSink(FileName, LineNumber, Description);
}
