// SPDX-License-Identifier: BSD-2-Clause-Patent
// Debug image back end: the log goes to the firmware console. Assertions
// print where they failed and execution continues.
#include <stdarg.h>

#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

constexpr UINTN kMaxMessage = 256;

// The console wants UCS-2 with CR LF line ends; chunks keep the stack small.
void ConsoleWrite(const CHAR8* Text) {
  if (gST == nullptr || gST->ConOut == nullptr) return;
  CHAR16 Chunk[64];
  UINTN Used = 0;
  for (const CHAR8* P = Text;; ++P) {
    if (*P == '\0' || Used + 3 > sizeof(Chunk) / sizeof(Chunk[0])) {
      Chunk[Used] = u'\0';
      if (Used > 0) gST->ConOut->OutputString(gST->ConOut, Chunk);
      Used = 0;
      if (*P == '\0') return;
    }
    if (*P == '\n') Chunk[Used++] = u'\r';
    Chunk[Used++] = static_cast<CHAR16>(static_cast<UINT8>(*P));
  }
}

}  // namespace

void DebugPrint(UINTN, const CHAR8* Format, ...) {
  CHAR8 Buffer[kMaxMessage];
  va_list Args;
  va_start(Args, Format);
  VxFormatV(Buffer, sizeof(Buffer), Format, Args);
  va_end(Args);
  ConsoleWrite(Buffer);
}

void DebugAssert(const CHAR8* FileName, UINTN LineNumber, const CHAR8* Description) {
  CHAR8 Buffer[kMaxMessage];
  VxFormat(Buffer, sizeof(Buffer), "ASSERT [RuZovorOzu] %a(%ld): %a\n", FileName, LineNumber, Description);
  ConsoleWrite(Buffer);
}
