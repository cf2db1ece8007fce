// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "uefi/Library/UefiLib.h"

// Wraps boot services and compiler builtins into the helpers the driver calls. The pool and
// protocol helpers go through gBS without testing it, so InitializeTablePointers must have
// succeeded first; the memory, string and language helpers need no table. Memory from the pool
// allocators goes back through FreePool. A name lookup checks the language against the supported
// list, then searches the string table for a row carrying it.
VOID* AllocatePool(UINTN Size) {
  VOID* Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID* AllocateZeroPool(UINTN Size) {
  VOID* Buffer = AllocatePool(Size);
  if (Buffer != nullptr) {
    ZeroMem(Buffer, Size);
  }
  return Buffer;
}

VOID FreePool(VOID* Buffer) {
  if (Buffer != nullptr) {
    gBS->FreePool(Buffer);
  }
}

VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  // Done as memmove, so the two ranges may overlap.
  return __builtin_memmove(Destination, Source, Length);
}

VOID* SetMem(VOID* Buffer, UINTN Length, UINT8 Value) { return __builtin_memset(Buffer, Value, Length); }

VOID* ZeroMem(VOID* Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

#if defined(__aarch64__)
UINT64 ReadUnaligned64(const VOID* Buffer) {
  UINT64 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}
#endif

INTN CompareMem(const VOID* A, const VOID* B, UINTN Length) {
  const UINT8* a = static_cast<const UINT8*>(A);
  const UINT8* b = static_cast<const UINT8*>(B);
  for (UINTN i = 0; i < Length; i++) {
    if (a[i] != b[i]) {
      // The bytes are compared unsigned: 0x80 against 0x7F gives 1, not a negative number.
      return static_cast<INTN>(a[i]) - static_cast<INTN>(b[i]);
    }
  }
  return 0;
}

BOOLEAN CompareGuid(const EFI_GUID* A, const EFI_GUID* B) { return CompareMem(A, B, sizeof(EFI_GUID)) == 0; }

UINTN AsciiStrLen(const CHAR8* String) {
  UINTN Length = 0;
  while (String[Length] != 0) Length++;
  return Length;
}

UINTN StrLen(const CHAR16* String) {
  UINTN Length = 0;
  while (String[Length] != 0) Length++;
  return Length;
}

EFI_STATUS InstallProtocol(EFI_HANDLE* Handle, EFI_GUID* Guid, VOID* Interface) {
  // The trailing null ends the variadic list of GUID and interface pairs.
  return gBS->InstallMultipleProtocolInterfaces(Handle, Guid, Interface, nullptr);
}

EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, EFI_GUID* Guid, VOID* Interface) {
  return gBS->UninstallMultipleProtocolInterfaces(Handle, Guid, Interface, nullptr);
}

EFI_STATUS EfiLibInstallDriverBindingComponentName2(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                                                    EFI_DRIVER_BINDING_PROTOCOL* DriverBinding,
                                                    EFI_HANDLE DriverBindingHandle,
                                                    EFI_COMPONENT_NAME_PROTOCOL* ComponentName,
                                                    EFI_COMPONENT_NAME2_PROTOCOL* ComponentName2) {
  (void)SystemTable;
  // Both handles are filled in before the install, so code that finds the binding protocol sees
  // them set.
  DriverBinding->ImageHandle = ImageHandle;
  DriverBinding->DriverBindingHandle = DriverBindingHandle;
  EFI_HANDLE Handle = DriverBindingHandle;
  // One call for every combination: the protocols given, in this order, and
  // the list ends at the first NULL GUID (the service reads no further).
  EFI_GUID* FirstGuid = &gEfiComponentNameProtocolGuid;
  VOID* First = ComponentName;
  EFI_GUID* SecondGuid = &gEfiComponentName2ProtocolGuid;
  VOID* Second = ComponentName2;
  // With only ComponentName2 given, its pair moves to the front; a null GUID left in first place
  // would end the list and the protocol would not be installed.
  if (First == nullptr) {
    FirstGuid = SecondGuid;
    First = Second;
    Second = nullptr;
  }
  // With neither name given, the list ends right after the driver binding.
  if (First == nullptr) FirstGuid = nullptr;
  if (Second == nullptr) SecondGuid = nullptr;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, DriverBinding,
                                                FirstGuid, First, SecondGuid, Second, nullptr);
}

// Probes by trying to open the protocol BY_DRIVER for the same agent and controller:
// EFI_ALREADY_STARTED means this binding already holds it that way.
EFI_STATUS EfiTestManagedDevice(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverBindingHandle,
                                EFI_GUID* ProtocolGuid) {
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, ProtocolGuid, &Interface, DriverBindingHandle,
                                        ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    // A successful open proves the device was not managed, and must be undone so the test leaves
    // no claim behind.
    gBS->CloseProtocol(ControllerHandle, ProtocolGuid, DriverBindingHandle, ControllerHandle);
    return EFI_UNSUPPORTED;
  }
  if (Status != EFI_ALREADY_STARTED) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

namespace {

// Length of the ";"-terminated segment that starts at List.
UINTN SegmentLength(const CHAR8* List) {
  UINTN Length = 0;
  while (List[Length] != 0 && List[Length] != ';') Length++;
  return Length;
}

// True when Language equals the Length characters at Segment exactly.
bool SegmentEquals(const CHAR8* Segment, UINTN Length, const CHAR8* Language) {
  for (UINTN i = 0; i < Length; i++) {
    // A shorter Language differs at its own terminator, so the loop stops before reading past it:
    // "en" against "eng" fails at index 2.
    if (Language[i] != Segment[i]) return false;
  }
  // Rejects a Language that merely starts with the segment, such as "en-US" against "en".
  return Language[Length] == 0;
}

// True when Language is one of the ';'-separated codes of List.
bool InLanguageList(const CHAR8* List, const CHAR8* Language) {
  // For "eng;en" and "en", the first segment fails, p skips three letters and the separator, and
  // the second matches. An empty list matches nothing.
  for (const CHAR8* p = List; *p != 0;) {
    UINTN Length = SegmentLength(p);
    if (SegmentEquals(p, Length, Language)) return true;
    p += Length;
    if (*p == ';') p++;
  }
  return false;
}

bool LanguageSupported(const CHAR8* Language, const CHAR8* SupportedLanguages, BOOLEAN Iso639Language) {
  if (Iso639Language) {
    // ISO 639-2 lists are packed three-letter codes (none is 0): a language
    // of another length equals none of them.
    for (const CHAR8* p = SupportedLanguages; p[0] != 0 && p[1] != 0 && p[2] != 0; p += 3) {
      // The tests run left to right and stop at the first difference, so a short Language is not
      // read past its terminator.
      if (p[0] == Language[0] && p[1] == Language[1] && p[2] == Language[2] && Language[3] == 0) return true;
    }
    return false;
  }
  return InLanguageList(SupportedLanguages, Language);
}

}  // namespace

// Null Language or UnicodeString is an invalid parameter; a missing list, table or match is
// unsupported. UnicodeString is written only on success.
EFI_STATUS LookupUnicodeString2(const CHAR8* Language, const CHAR8* SupportedLanguages,
                                const EFI_UNICODE_STRING_TABLE* UnicodeStringTable, CHAR16** UnicodeString,
                                BOOLEAN Iso639Language) {
  if (Language == nullptr || UnicodeString == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SupportedLanguages == nullptr || UnicodeStringTable == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (!LanguageSupported(Language, SupportedLanguages, Iso639Language)) {
    return EFI_UNSUPPORTED;
  }
  for (const EFI_UNICODE_STRING_TABLE* Entry = UnicodeStringTable; Entry->Language != nullptr; Entry++) {
    // Rows are matched as ';' lists under both language rules, so one "eng;en" row serves either.
    // The caller gets a pointer into the table, not a copy, and must not free it.
    if (InLanguageList(Entry->Language, Language)) {
      *UnicodeString = const_cast<CHAR16*>(Entry->UnicodeString);
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

const CHAR8* EfiStatusName(EFI_STATUS Status) {
  // Indexed by the status code without its error bit, so the order of entries matters.
  static const CHAR8* const kErrors[] = {
      nullptr,
      "EFI_LOAD_ERROR",
      "EFI_INVALID_PARAMETER",
      "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL",
      "EFI_NOT_READY",
      "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED",
      "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED",
      "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",
      "EFI_NO_MAPPING",
      "EFI_TIMEOUT",
      "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",
      "EFI_ABORTED",
      "EFI_ICMP_ERROR",
      "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",
      "EFI_INCOMPATIBLE_VERSION",
      "EFI_SECURITY_VIOLATION",
      "EFI_CRC_ERROR",
  };
  if (Status == EFI_SUCCESS) return "EFI_SUCCESS";
  if (EFI_ERROR(Status)) {
    // EFI_NOT_FOUND, for example, leaves 14 and picks that entry. Warnings and codes past the
    // table's end fall through to null.
    UINTN Code = Status & ~kEfiErrorBit;
    if (Code < sizeof(kErrors) / sizeof(kErrors[0])) return kErrors[Code];
  }
  return nullptr;
}
