// SPDX-License-Identifier: BSD-2-Clause-Patent
// VxGopCalls.efi: a few driver calls on the VX5310 controller from the
// shell, each once, so that a trace of them stays short:
//   VxGopCalls connect       ConnectController of the controller, not recursive
//                            (no console takes the GOP, so nothing else draws)
//   VxGopCalls draw          SetMode(0) and one Blt of each operation
//   VxGopCalls disconnect    DisconnectController of the controller
// One "vxgopcalls CALL STATUS" line per call.
#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "efi/emuboard/BoardOptions.h"
#include "efi/emuboard/ConsoleOut.h"
#include "uefi/Library/UefiLib.h"

namespace {

constexpr UINTN kBufferWidth = 24;
constexpr UINTN kBufferHeight = 20;
EFI_GRAPHICS_OUTPUT_BLT_PIXEL gPixels[kBufferWidth * kBufferHeight];

// The PCI function with the chip's IDs.
EFI_HANDLE FindController() {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_HANDLE Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    VOID* Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiPciIoProtocolGuid, &Interface))) continue;
    auto* PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(Interface);
    UINT32 Ids = 0;
    if (!EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, 1, &Ids)) &&
        Ids == (static_cast<UINT32>(SupportedDeviceId) << 16 | SupportedVendorId)) {
      Found = Handles[I];
    }
  }
  gBS->FreePool(Handles);
  return Found;
}

// The GOP on a handle whose device path leads through the controller.
EFI_GRAPHICS_OUTPUT_PROTOCOL* FindGop(EFI_HANDLE Controller) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    VOID* Path = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, &Path))) continue;
    auto* Remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
    EFI_HANDLE Parent = nullptr;
    VOID* Gop = nullptr;
    if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiPciIoProtocolGuid, &Remaining, &Parent)) &&
        Parent == Controller &&
        !EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiGraphicsOutputProtocolGuid, &Gop))) {
      Found = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(Gop);
    }
  }
  gBS->FreePool(Handles);
  return Found;
}

EFI_STATUS Draw(EFI_HANDLE Controller) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = FindGop(Controller);
  if (Gop == nullptr) {
    VxPrint("vxgopcalls no GOP below the controller\n");
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = Gop->SetMode(Gop, 0);
  VxPrint("vxgopcalls SetMode %r\n", Status);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Color = {0xFF, 0x80, 0x40, 0};
  Status = Gop->Blt(Gop, &Color, EfiBltVideoFill, 0, 0, 16, 16, 64, 32, 0);
  VxPrint("vxgopcalls EfiBltVideoFill %r\n", Status);
  for (UINTN I = 0; I < kBufferWidth * kBufferHeight; I++) {
    gPixels[I] = EFI_GRAPHICS_OUTPUT_BLT_PIXEL{static_cast<UINT8>(I), static_cast<UINT8>(I >> 8), 0x30, 0};
  }
  Status = Gop->Blt(Gop, gPixels, EfiBltBufferToVideo, 0, 0, 100, 50, kBufferWidth, kBufferHeight, 0);
  VxPrint("vxgopcalls EfiBltBufferToVideo %r\n", Status);
  Status = Gop->Blt(Gop, gPixels, EfiBltVideoToBltBuffer, 100, 50, 0, 0, kBufferWidth, kBufferHeight, 0);
  VxPrint("vxgopcalls EfiBltVideoToBltBuffer %r\n", Status);
  Status = Gop->Blt(Gop, nullptr, EfiBltVideoToVideo, 16, 16, 200, 100, 64, 32, 0);
  VxPrint("vxgopcalls EfiBltVideoToVideo %r\n", Status);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI VxGopCallsEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS Status = InitializeTablePointers(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  VxWord Words[kVxMaxWords];
  const UINTN Count = VxLoadOptionWords(ImageHandle, Words, kVxMaxWords);
  // The shell's command line starts with the program's own name.
  const VxWord* Verb = Count >= 2 ? &Words[1] : nullptr;
  EFI_HANDLE Controller = FindController();
  if (Controller == nullptr) {
    VxPrint("vxgopcalls no VX5310 controller\n");
    return EFI_NOT_FOUND;
  }
  if (Verb != nullptr && VxWordIs(*Verb, "connect")) {
    Status = gBS->ConnectController(Controller, nullptr, nullptr, FALSE);
    VxPrint("vxgopcalls connect %r\n", Status);
    return Status;
  }
  if (Verb != nullptr && VxWordIs(*Verb, "disconnect")) {
    Status = gBS->DisconnectController(Controller, nullptr, nullptr);
    VxPrint("vxgopcalls disconnect %r\n", Status);
    return Status;
  }
  if (Verb != nullptr && VxWordIs(*Verb, "draw")) {
    return Draw(Controller);
  }
  VxPrint("usage: VxGopCalls connect | draw | disconnect\n");
  return EFI_INVALID_PARAMETER;
}
