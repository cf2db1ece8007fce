// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "efi/emuboard/BoardOptions.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/DriverBinding.h"

// Fetches the image's load options through its loaded image protocol for VxSplitWords to split;
// without that protocol it returns 0, the same as no words.
UINTN VxLoadOptionWords(EFI_HANDLE ImageHandle, VxWord* Words, UINTN Max) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface)) ||
      Interface == nullptr)
    return 0;
  auto* Image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
  // LoadOptionsSize counts bytes, not CHAR16 units.
  return VxSplitWords(Image->LoadOptions, Image->LoadOptionsSize, Words, Max);
}
