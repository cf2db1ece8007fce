// SPDX-License-Identifier: BSD-2-Clause-Patent
// The small platform library the driver links: table pointers, pool and
// memory helpers, device-path helpers, driver-model installation, the
// managed-device test, the Unicode-string-table lookup.
#pragma once

#include "uefi/Guids.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Uefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;

// Sets the four table pointers; the image entry calls it before anything else.
EFI_STATUS InitializeTablePointers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The driver's own entry, run by the image entry once the pointers are set.
EFI_STATUS EFIAPI vxefiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// Image entry: table pointers, then vxefiEntry.
extern "C" EFI_STATUS EFIAPI VxImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Boot-services pool (EfiBootServicesData). NULL on failure. FreePool of
// NULL frees nothing (the boot service is not called).
VOID* AllocatePool(UINTN Size);
VOID* AllocateZeroPool(UINTN Size);
VOID FreePool(VOID* Buffer);

VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length);
VOID* SetMem(VOID* Buffer, UINTN Length, UINT8 Value);
VOID* ZeroMem(VOID* Buffer, UINTN Length);
// A 64-bit value at any address: one load on x64; byte loads on AArch64, where
// firmware may run with alignment checks on, in one routine rather than at
// every caller.
#if defined(__aarch64__)
UINT64 ReadUnaligned64(const VOID* Buffer);
#else
inline UINT64 ReadUnaligned64(const VOID* Buffer) {
  UINT64 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}
#endif
INTN CompareMem(const VOID* A, const VOID* B, UINTN Length);
BOOLEAN CompareGuid(const EFI_GUID* A, const EFI_GUID* B);
UINTN AsciiStrLen(const CHAR8* String);
UINTN StrLen(const CHAR16* String);

// Device paths.
BOOLEAN IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL* Node);
UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node);
VOID SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Length);
EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* Node);
VOID SetDevicePathEndNode(EFI_DEVICE_PATH_PROTOCOL* Node);
// Size in bytes including the end node; 0 for NULL.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
// A new pool copy of DevicePath with Node appended before the end node; NULL
// on allocation failure or a malformed path or node.
EFI_DEVICE_PATH_PROTOCOL* AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL* Node);

// One protocol interface put on (a new handle when *Handle is NULL) or taken
// off a handle, through the multiple-interface services: one call site each
// instead of a variadic call at every place that installs one protocol.
EFI_STATUS InstallProtocol(EFI_HANDLE* Handle, EFI_GUID* Guid, VOID* Interface);
EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, EFI_GUID* Guid, VOID* Interface);

// Installs the binding (setting its ImageHandle and DriverBindingHandle) and
// both component-name protocols on DriverBindingHandle in one
// InstallMultipleProtocolInterfaces call.
EFI_STATUS EfiLibInstallDriverBindingComponentName2(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                                                    EFI_DRIVER_BINDING_PROTOCOL* DriverBinding,
                                                    EFI_HANDLE DriverBindingHandle,
                                                    EFI_COMPONENT_NAME_PROTOCOL* ComponentName,
                                                    EFI_COMPONENT_NAME2_PROTOCOL* ComponentName2);

// EFI_SUCCESS when DriverBindingHandle manages ControllerHandle through
// ProtocolGuid (opened by driver), EFI_UNSUPPORTED otherwise. Leaves nothing open.
EFI_STATUS EfiTestManagedDevice(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverBindingHandle,
                                EFI_GUID* ProtocolGuid);

struct EFI_UNICODE_STRING_TABLE {
  const CHAR8* Language;  // ";"-separated list, e.g. "eng;en"
  const CHAR16* UnicodeString;
};

// Looks Language up in a string table. Iso639Language selects the ISO 639-2
// rules (three letters at a time) over the RFC 4646 ones (whole entries).
EFI_STATUS LookupUnicodeString2(const CHAR8* Language, const CHAR8* SupportedLanguages,
                                const EFI_UNICODE_STRING_TABLE* UnicodeStringTable, CHAR16** UnicodeString,
                                BOOLEAN Iso639Language);

// Name of a status code, such as "EFI_SUCCESS"; NULL for a code without a name.
const CHAR8* EfiStatusName(EFI_STATUS Status);
