// SPDX-License-Identifier: BSD-2-Clause-Patent
// Images: LoadImage runs a driver's entry point on a new image handle; UnloadImage
// calls the image's Unload handler and removes the handle.
//
// As the platform does it:
// - The image handle carries EFI_LOADED_IMAGE_PROTOCOL with the load options.
// - An entry that fails, or an Unload that succeeds, removes the image handle
//   and every open record it made; an image without Unload is
//   EFI_UNSUPPORTED and stays.
// Stricter on purpose: protocols the image leaves on its handle when it goes
// are a recorded violation. Not simulated: loading from a device path or a
// buffer (LoadImage, StartImage and Exit of the table are EFI_UNSUPPORTED).
#include "sim/firmware/FirmwareCore.h"

#include "uefi/Guids.h"

namespace sim {

void Firmware::Impl::RemoveImageHandle(HandleRecord* rec, const char* when) {
  PurgeOpensOf(rec);
  if (!rec->live) return;
  for (auto& p : rec->protocols) {
    if (!SameGuid(p->guid, gEfiLoadedImageProtocolGuid)) {
      Violate(Name(rec) + " " + when + " with " + GuidText(p->guid) + " still installed on it");
    }
  }
  DestroyHandle(rec);
}

namespace {

EFI_STATUS EFIAPI BsLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*) {
  VX_BS_ENTER("LoadImage");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE, UINTN*, CHAR16**) {
  VX_BS_ENTER("StartImage");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BsExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) {
  VX_BS_ENTER("Exit");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE ImageHandle) {
  VX_BS_ENTER("UnloadImage");
  I.TplAtMost("UnloadImage", TPL_CALLBACK - 1);
  return I.self->UnloadImage(ImageHandle);
}

}  // namespace

void SetImageServices(EFI_BOOT_SERVICES& bs) {
  bs.LoadImage = BsLoadImage;
  bs.StartImage = BsStartImage;
  bs.Exit = BsExit;
  bs.UnloadImage = BsUnloadImage;
}

EFI_STATUS Firmware::LoadImage(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE* ImageHandle, const std::u16string& LoadOptions) {
  Impl& I = *impl_;
  if (Entry == nullptr || ImageHandle == nullptr) return EFI_INVALID_PARAMETER;
  I.TplAtMost("LoadImage", TPL_CALLBACK - 1);
  HandleRecord* rec = I.NewHandle();
  rec->loadOptions = LoadOptions;
  rec->loadedImage = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  EFI_LOADED_IMAGE_PROTOCOL& li = *rec->loadedImage;
  li = {};
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.SystemTable = &I.st;
  if (!LoadOptions.empty()) {
    li.LoadOptions = rec->loadOptions.data();
    li.LoadOptionsSize = static_cast<UINT32>((LoadOptions.size() + 1) * sizeof(CHAR16));
  }
  li.ImageCodeType = EfiBootServicesCode;
  li.ImageDataType = EfiBootServicesData;
  li.Unload = nullptr;
  EFI_HANDLE handle = rec;
  I.Install(&handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &li);
  *ImageHandle = handle;
  EFI_STATUS status = Entry(handle, &I.st);
  if (EFI_ERROR(status) && rec->live) I.RemoveImageHandle(rec, "failed its entry");
  return status;
}

EFI_STATUS Firmware::UnloadImage(EFI_HANDLE ImageHandle) {
  Impl& I = *impl_;
  HandleRecord* rec = I.H(ImageHandle);
  ProtocolEntry* p = Impl::Find(rec, &gEfiLoadedImageProtocolGuid);
  if (p == nullptr) return EFI_INVALID_PARAMETER;
  auto* li = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(p->iface);
  if (li->Unload == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS status = li->Unload(ImageHandle);
  if (EFI_ERROR(status)) return status;
  if (rec->live) I.RemoveImageHandle(rec, "unloaded");
  return EFI_SUCCESS;
}

}  // namespace sim
