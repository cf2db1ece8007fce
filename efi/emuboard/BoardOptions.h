// SPDX-License-Identifier: BSD-2-Clause-Patent
// The words of a command line or load options (UCS-2, as the shell passes
// them) and the board settings they name:
//   board=64bit|32bit|embedded  regbar=16|32  fault=NAME[,NAME...]
// The fault names are the board's fault words (sim/board/FaultWords.h), the
// same for the simulated board and vxsim.
#pragma once

#include "efi/emuboard/VxBoardControl.h"

struct VxWord {
  const CHAR16* Text;
  UINTN Length;
};

inline constexpr UINTN kVxMaxWords = 16;

// The words of the image's load options (none when it has no loaded-image
// protocol).
UINTN VxLoadOptionWords(EFI_HANDLE ImageHandle, VxWord* Words, UINTN Max);
// Splits at blanks; stops at a NUL, at the size, or after Max words.
UINTN VxSplitWords(const VOID* Options, UINT32 OptionsBytes, VxWord* Words, UINTN Max);
// Case-insensitive comparison with an ASCII string.
bool VxWordIs(const VxWord& Word, const CHAR8* Ascii);
bool VxWordIsSetting(const VxWord& Word);  // holds '='
// Applies one key=value word; false when key or value is unknown.
bool VxApplySetting(const VxWord& Word, VxBoardSettings* Settings);
// The word as ASCII for messages (truncated, NUL-terminated).
void VxWordToAscii(const VxWord& Word, CHAR8* Buffer, UINTN Size);
// Why VxApplySetting refused the word, in words ("unknown fault word
// 'dma-nevr'"), NUL-terminated, truncated to the size.
void VxWhySettingRefused(const VxWord& Word, CHAR8* Buffer, UINTN Size);

const CHAR8* VxBoardName(vx::Board Board);
// "none" or the fault names, comma-separated, as VxApplySetting reads them.
void VxFormatFaults(const VxBoardSettings& Settings, CHAR8* Buffer, UINTN Size);
