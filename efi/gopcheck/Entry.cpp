// SPDX-License-Identifier: BSD-2-Clause-Patent
// Image entry of VxGopCheck.efi: table pointers, then the checks.
#include "tools/gopcheck/GopCheck.h"
#include "uefi/Library/UefiLib.h"

extern "C" EFI_STATUS EFIAPI VxGopCheckEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS Status = InitializeTablePointers(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return VxGopCheckMain(ImageHandle, SystemTable);
}
