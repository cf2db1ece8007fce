// SPDX-License-Identifier: BSD-2-Clause-Patent
// VxGopCalls.efi: a few driver calls on the VX5310 controller from the
// shell, each once, so that a trace of them stays short:
//   VxGopCalls connect       ConnectController of the controller, not recursive
//                            (no console takes the GOP, so nothing else draws)
//   VxGopCalls draw          SetMode(0) and one Blt of each operation
//   VxGopCalls disconnect    DisconnectController of the controller
// One "vxgopcalls CALL STATUS" line per call; a call that failed is followed
// by a "vxgopcalls: ..." sentence with the call, its status, the cause the
// tool can tell and, on the emulated board, what the board did.
#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "efi/emuboard/BoardOptions.h"
#include "efi/emuboard/BoardReading.h"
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

// Whether a driver holds the controller's PCI I/O by driver.
bool Bound(EFI_HANDLE Controller) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, &gEfiPciIoProtocolGuid, &Entries, &Count)))
    return false;
  bool Found = false;
  for (UINTN I = 0; I < Count; I++)
    Found = Found || (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  if (Entries != nullptr) gBS->FreePool(Entries);
  return Found;
}

// The call's line, and for a failure its sentence.
void Result(const CHAR8* Call, const CHAR8* Step, EFI_STATUS Status, const VxBoardStatus* Before,
            const CHAR8* Cause = "") {
  VxPrint("vxgopcalls %a %r\n", Call, Status);
  if (EFI_ERROR(Status)) VxPrintFailure("vxgopcalls", Step, Status, Cause, Before);
}

EFI_STATUS Draw(EFI_HANDLE Controller) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = FindGop(Controller);
  if (Gop == nullptr) {
    VxPrint("vxgopcalls no GOP below the controller\n");
    VxPrintFailure("vxgopcalls", "finding the GOP of the VX5310", EFI_NOT_FOUND,
                   Bound(Controller) ? "A driver holds the controller but made no GOP child"
                                     : "No driver holds the controller: run VxGopCalls connect first",
                   nullptr);
    return EFI_NOT_FOUND;
  }
  VxBoardStatus Before;
  const VxBoardStatus* B = VxBoardSnapshot(gBS, &Before) ? &Before : nullptr;
  EFI_STATUS Status = Gop->SetMode(Gop, 0);
  Result("SetMode", "SetMode(0)", Status, B);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Color = {0xFF, 0x80, 0x40, 0};
  B = VxBoardSnapshot(gBS, &Before) ? &Before : nullptr;
  Status = Gop->Blt(Gop, &Color, EfiBltVideoFill, 0, 0, 16, 16, 64, 32, 0);
  Result("EfiBltVideoFill", "Blt(EfiBltVideoFill, 64x32 at (16,16))", Status, B);
  for (UINTN I = 0; I < kBufferWidth * kBufferHeight; I++) {
    gPixels[I] = EFI_GRAPHICS_OUTPUT_BLT_PIXEL{static_cast<UINT8>(I), static_cast<UINT8>(I >> 8), 0x30, 0};
  }
  B = VxBoardSnapshot(gBS, &Before) ? &Before : nullptr;
  Status = Gop->Blt(Gop, gPixels, EfiBltBufferToVideo, 0, 0, 100, 50, kBufferWidth, kBufferHeight, 0);
  Result("EfiBltBufferToVideo", "Blt(EfiBltBufferToVideo, 24x20 at (100,50))", Status, B);
  B = VxBoardSnapshot(gBS, &Before) ? &Before : nullptr;
  Status = Gop->Blt(Gop, gPixels, EfiBltVideoToBltBuffer, 100, 50, 0, 0, kBufferWidth, kBufferHeight, 0);
  Result("EfiBltVideoToBltBuffer", "Blt(EfiBltVideoToBltBuffer, 24x20 from (100,50))", Status, B);
  B = VxBoardSnapshot(gBS, &Before) ? &Before : nullptr;
  Status = Gop->Blt(Gop, nullptr, EfiBltVideoToVideo, 16, 16, 200, 100, 64, 32, 0);
  Result("EfiBltVideoToVideo", "Blt(EfiBltVideoToVideo, 64x32 from (16,16) to (200,100))", Status, B);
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
    VxPrintFailure("vxgopcalls", "finding the VX5310", EFI_NOT_FOUND,
                   "No PCI function reads its IDs: the card is not there or has left the bus", nullptr);
    return EFI_NOT_FOUND;
  }
  VxBoardStatus Before;
  const VxBoardStatus* B = VxBoardSnapshot(gBS, &Before) ? &Before : nullptr;
  if (Verb != nullptr && VxWordIs(*Verb, "connect")) {
    Status = gBS->ConnectController(Controller, nullptr, nullptr, FALSE);
    const CHAR8* Cause = "";
    if (Status == EFI_NOT_FOUND) {
      Cause = Bound(Controller)
                  ? "A driver already holds the controller, and no other one started on it"
                  : "No driver took the controller: none is loaded, or the driver's Start failed "
                    "(RuZovorOzuDebug.efi logs which step)";
    }
    Result("connect", "ConnectController of the VX5310", Status, B, Cause);
    return Status;
  }
  if (Verb != nullptr && VxWordIs(*Verb, "disconnect")) {
    Status = gBS->DisconnectController(Controller, nullptr, nullptr);
    Result("disconnect", "DisconnectController of the VX5310", Status, B,
           Bound(Controller) ? "A driver still holds the controller: its Stop refused" : "");
    return Status;
  }
  if (Verb != nullptr && VxWordIs(*Verb, "draw")) {
    return Draw(Controller);
  }
  VxPrint("usage: VxGopCalls connect | draw | disconnect\n");
  return EFI_INVALID_PARAMETER;
}
