// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "uefi/Library/UefiLib.h"

// Holds the table pointers the library works through, null until InitializeTablePointers fills
// them; a null handle, system table or boot services table is refused before any pointer changes.
EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;
EFI_RUNTIME_SERVICES* gRT = nullptr;

EFI_STATUS InitializeTablePointers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (ImageHandle == nullptr || SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}
