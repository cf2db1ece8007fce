// SPDX-License-Identifier: BSD-2-Clause-Patent
// Protocol GUIDs. Writable objects, because boot services take EFI_GUID*.
#pragma once

#include "uefi/Uefi.h"

// Declares the protocol identifiers that library code hands to boot services by address; each line
// is only a declaration, so an image that uses one must link exactly one definition of it.
extern EFI_GUID gEfiPciIoProtocolGuid;
extern EFI_GUID gEfiDevicePathProtocolGuid;
extern EFI_GUID gEfiDriverBindingProtocolGuid;
extern EFI_GUID gEfiComponentNameProtocolGuid;
extern EFI_GUID gEfiComponentName2ProtocolGuid;
extern EFI_GUID gEfiDriverSupportedEfiVersionProtocolGuid;
extern EFI_GUID gEfiGraphicsOutputProtocolGuid;
extern EFI_GUID gEfiLoadedImageProtocolGuid;
extern EFI_GUID gEfiLoadedImageDevicePathProtocolGuid;
extern EFI_GUID gEfiSimpleTextOutProtocolGuid;
extern EFI_GUID gEfiSerialIoProtocolGuid;
