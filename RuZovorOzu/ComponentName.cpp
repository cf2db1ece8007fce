// SPDX-License-Identifier: BSD-2-Clause-Patent
// Names of the driver and of the controllers it manages, for the firmware's
// user interfaces, in ISO 639-2 ("eng") and RFC 4646 ("en") flavours.
#include "RuZovorOzu/vxefiDisplayDriver.h"

// The debug and trace images say which image they are wherever the firmware
// lists drivers by name (the shell's drivers and dh); the release image is
// plainly "VXGPU Video Driver".
#if defined(VX_IMAGE_KIND_TRACE)
#define VX_DRIVER_NAME u"VXGPU Video Driver (trace)"
#elif defined(VX_IMAGE_KIND_DEBUG)
#define VX_DRIVER_NAME u"VXGPU Video Driver (debug)"
#else
#define VX_DRIVER_NAME u"VXGPU Video Driver"
#endif

namespace {

// Both names in the same two languages.
constexpr const CHAR8* kNameLanguages = "eng;en";
constexpr const CHAR16* kDriverName = VX_DRIVER_NAME;
constexpr const CHAR16* kControllerName = u"VXGPU Video PCI Adapter";

// Name in Language, as This (either flavour) lists its languages. Each name's
// table (its one entry and the NULLs that end it) is made here, on the stack:
// a table in the image would hold addresses the loader has to relocate.
VX_OUT_OF_LINE EFI_STATUS LookUpName(const EFI_COMPONENT_NAME_PROTOCOL* This, const CHAR8* Language,
                                     const CHAR16* Name, CHAR16** Found) {
  const EFI_UNICODE_STRING_TABLE Table[] = {
      {kNameLanguages, Name},
      {nullptr, nullptr},
  };
  return LookupUnicodeString2(Language, This->SupportedLanguages, Table, Found, This == &gVxComponentName);
}

}  // namespace

EFI_STATUS EFIAPI vxefiComponentNameGetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* Language,
                                                  CHAR16** DriverName) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return LookUpName(This, Language, kDriverName, DriverName);
}

EFI_STATUS EFIAPI vxefiComponentNameGetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This,
                                                      EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                      CHAR8* Language, CHAR16** ControllerName) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (ChildHandle != nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(EfiTestManagedDevice(ControllerHandle, gVxDriverBinding.DriverBindingHandle,
                                     &gEfiPciIoProtocolGuid))) {
    return EFI_UNSUPPORTED;
  }
  return LookUpName(This, Language, kControllerName, ControllerName);
}

// Component name 2 has the same layout and the same two functions; these
// entries only adapt the protocol pointer type.
namespace {

EFI_STATUS EFIAPI GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL* This, CHAR8* Language, CHAR16** DriverName) {
  // After the cast, SupportedLanguages is still read from the caller's own instance, here "en".
  return vxefiComponentNameGetDriverName(reinterpret_cast<EFI_COMPONENT_NAME_PROTOCOL*>(This), Language,
                                         DriverName);
}

EFI_STATUS EFIAPI GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                     EFI_HANDLE ChildHandle, CHAR8* Language, CHAR16** ControllerName) {
  return vxefiComponentNameGetControllerName(reinterpret_cast<EFI_COMPONENT_NAME_PROTOCOL*>(This),
                                             ControllerHandle, ChildHandle, Language, ControllerName);
}

}  // namespace

// IsIso639Instance recognises this object by its address, so a copy of it would be treated as RFC
// 4646.
EFI_COMPONENT_NAME_PROTOCOL gVxComponentName = {
    vxefiComponentNameGetDriverName,
    vxefiComponentNameGetControllerName,
    const_cast<CHAR8*>("eng"),
};

EFI_COMPONENT_NAME2_PROTOCOL gVxComponentName2 = {
    GetDriverName2,
    GetControllerName2,
    const_cast<CHAR8*>("en"),
};
