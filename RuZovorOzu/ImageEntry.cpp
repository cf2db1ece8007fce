// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image entry: table pointers first, then the driver's own entry.
#include "uefi/Library/UefiLib.h"

extern "C" EFI_STATUS EFIAPI VxImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS Status = InitializeTablePointers(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return vxefiEntry(ImageHandle, SystemTable);
}
