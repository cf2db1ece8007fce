// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "efi/emuboard/ConsoleOut.h"

#include <stdarg.h>

#include "efi/emuboard/BoardReading.h"
#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/SimpleTextOut.h"

// Formats ASCII text, widens it and writes it to the firmware console. Without a console the text
// is dropped. VxPrintFailure builds its sentence on top, adding the emulated board's reading when
// a snapshot succeeds.
void VxPrint(const CHAR8* Format, ...) {
  if (gST == nullptr || gST->ConOut == nullptr) return;
  CHAR8 text[1024];
  va_list args;
  va_start(args, Format);
  VxFormatV(text, sizeof(text), Format, args);
  va_end(args);
  // The console wants UCS-2 with CR LF line ends.
  CHAR16 wide[2 * sizeof(text) + 1];
  UINTN used = 0;
  for (const CHAR8* p = text; *p != '\0'; ++p) {
    if (*p == '\n') wide[used++] = u'\r';
    // Goes through UINT8 so that a byte of 0x80 or above is not sign-extended.
    wide[used++] = static_cast<CHAR16>(static_cast<UINT8>(*p));
  }
  wide[used] = u'\0';
  gST->ConOut->OutputString(gST->ConOut, wide);
}

void VxPrintFailure(const CHAR8* Tool, const CHAR8* Step, EFI_STATUS Status, const CHAR8* Cause,
                    const VxBoardStatus* Before) {
  CHAR8 reading[512] = {};
  VxBoardStatus after;
  if (VxBoardSnapshot(gBS, &after)) {
    const VxBoardStatus fresh = {};
    VxBoardReading(Before != nullptr ? *Before : fresh, after, reading, sizeof(reading));
  }
  // An empty cause also drops its space and full stop, so no stray punctuation remains.
  const bool cause = Cause[0] != '\0';
  VxPrint("%a: %a failed: %r.%a%a%a%a%a\n", Tool, Step, Status, cause ? " " : "", Cause, cause ? "." : "",
          reading[0] != '\0' ? " The emulated board: " : "", reading);
}
