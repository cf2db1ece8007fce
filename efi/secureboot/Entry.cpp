// SPDX-License-Identifier: BSD-2-Clause-Patent
// VxSecureBootCheck.efi: booted as \EFI\BOOT\BOOTX64.EFI (BOOTAA64.EFI) by
// firmware that enforces Secure Boot (no shell starts there), it reports on
// the console, one "VXSB" line per step, from the SecureBoot and SetupMode
// variables on. With the emulated board's image beside it, it loads the
// images on its own volume: the driver images that must be refused, the
// signed image of an option ROM as the PCI bus hands it over, then the
// emulated board and the signed driver, the binding and the GOP check.
// Without it, it looks at a card in the slot: the images the firmware loaded
// from option ROMs and the drivers they installed, the GOP check on the card,
// and the firmware's console in blue for a screendump. It switches the
// machine off at the end (with a card, after a pause for that screendump).
#include "efi/emuboard/ConsoleOut.h"
#include "efi/emuboard/VxBoardControl.h"
#include "tools/gopcheck/GopCheck.h"
#include "uefi/Guids.h"
#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

constexpr UINT8 kMediaDevicePath = 0x04;
constexpr UINT8 kMediaFilePath = 0x04;
constexpr UINTN kMaxFileName = 64;
constexpr UINTN kResetSystemService = 10;  // position of ResetSystem in the runtime services
constexpr UINTN kGetVariableService = 6;
constexpr UINT32 kEfiResetShutdown = 2;
constexpr UINT8 kMediaRelativeOffsetRange = 0x08;  // the file path of an image read from an option ROM
constexpr UINTN kConsoleBlue = 0x17;               // EFI_LIGHTGRAY on EFI_BACKGROUND_BLUE
constexpr UINTN kScreendumpPauseSeconds = 120;

EFI_GUID gEfiGlobalVariableGuid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

typedef EFI_STATUS(EFIAPI* GetVariableFunction)(CHAR16* Name, EFI_GUID* Vendor, UINT32* Attributes,
                                                UINTN* DataSize, VOID* Data);
typedef VOID(EFIAPI* ResetSystemFunction)(UINT32 Type, EFI_STATUS Status, UINTN DataSize, VOID* Data);

#pragma pack(push, 1)
struct FilePathNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 Name[kMaxFileName];
};
#pragma pack(pop)

const CHAR8* StatusText(EFI_STATUS Status) {
  const CHAR8* Name = EfiStatusName(Status);
  return Name != nullptr ? Name : "EFI_(unnamed)";
}

UINTN CountHandles(EFI_GUID* Protocol) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles))) return 0;
  gBS->FreePool(Handles);
  return Count;
}

// The full device path of a file in the root of the volume this image came from.
EFI_DEVICE_PATH_PROTOCOL* FilePath(EFI_HANDLE Device, const CHAR8* Name) {
  EFI_DEVICE_PATH_PROTOCOL* Volume = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Device, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID**>(&Volume))))
    return nullptr;
  FilePathNode Node;
  UINTN Length = 0;
  Node.Name[Length++] = u'\\';
  for (const CHAR8* P = Name; *P != 0 && Length + 1 < kMaxFileName; ++P) Node.Name[Length++] = *P;
  Node.Name[Length++] = 0;
  Node.Header.Type = kMediaDevicePath;
  Node.Header.SubType = kMediaFilePath;
  SetDevicePathNodeLength(&Node.Header, sizeof(EFI_DEVICE_PATH_PROTOCOL) + Length * sizeof(CHAR16));
  return AppendDevicePathNode(Volume, &Node.Header);
}

// LoadImage of a file beside this application. A refused image may still come
// back with a handle (EFI_SECURITY_VIOLATION: loaded, never to be started):
// it is unloaded here, so only an image that loaded cleanly keeps its handle.
EFI_STATUS Load(EFI_HANDLE Self, EFI_HANDLE Device, const CHAR8* Name, EFI_HANDLE* Image) {
  *Image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* Path = FilePath(Device, Name);
  if (Path == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = gBS->LoadImage(FALSE, Self, Path, nullptr, 0, Image);
  FreePool(Path);
  if (EFI_ERROR(Status) && *Image != nullptr) {
    gBS->UnloadImage(*Image);
    *Image = nullptr;
  }
  return Status;
}

void Refused(EFI_HANDLE Self, EFI_HANDLE Device, const CHAR8* Case, const CHAR8* Name) {
  const UINTN BindingsBefore = CountHandles(&gEfiDriverBindingProtocolGuid);
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Load(Self, Device, Name, &Image);
  EFI_STATUS Started = EFI_NOT_STARTED;
  if (!EFI_ERROR(Status)) {
    // It should not have loaded; show what it does when it runs.
    Started = gBS->StartImage(Image, nullptr, nullptr);
  }
  VxPrint("VXSB refuse %a load=%a start=%a bindings-added=%d\n", Case, StatusText(Status),
          StatusText(Started),
          static_cast<INTN>(CountHandles(&gEfiDriverBindingProtocolGuid) - BindingsBefore));
}

// An image the firmware must accept, loaded and unloaded again unstarted.
void Verified(EFI_HANDLE Self, EFI_HANDLE Device, const CHAR8* Case, const CHAR8* Name) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Load(Self, Device, Name, &Image);
  if (!EFI_ERROR(Status)) gBS->UnloadImage(Image);
  VxPrint("VXSB verify %a load=%a\n", Case, StatusText(Status));
}

EFI_STATUS LoadAndStart(EFI_HANDLE Self, EFI_HANDLE Device, const CHAR8* Case, const CHAR8* Name,
                        EFI_HANDLE* Loaded = nullptr) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Load(Self, Device, Name, &Image);
  if (Loaded != nullptr) *Loaded = Image;
  EFI_STATUS Started = EFI_NOT_STARTED;
  if (!EFI_ERROR(Status)) Started = gBS->StartImage(Image, nullptr, nullptr);
  VxPrint("VXSB accept %a load=%a start=%a\n", Case, StatusText(Status), StatusText(Started));
  return EFI_ERROR(Status) ? Status : Started;
}

// A one-byte global variable (SecureBoot, SetupMode); 255 when it cannot be read.
UINT8 GlobalByte(CHAR16* Name) {
  auto GetVariable = reinterpret_cast<GetVariableFunction>(gRT->Services[kGetVariableService]);
  UINT8 Value = 0xFF;
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  if (EFI_ERROR(GetVariable(Name, &gEfiGlobalVariableGuid, &Attributes, &Size, &Value))) return 0xFF;
  return Value;
}

// Whether an image came from an option ROM: its file path is the offset
// range in the ROM (the PCI bus driver's Offset(...) node).
BOOLEAN FromOptionRom(EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  if (EFI_ERROR(
          gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Loaded))) ||
      Loaded->FilePath == nullptr)
    return FALSE;
  return Loaded->FilePath->Type == kMediaDevicePath && Loaded->FilePath->SubType == kMediaRelativeOffsetRange;
}

// The card in the slot, with nothing of ours loaded from disk: what the
// firmware did with its option ROM, then the GOP check on the card and the
// firmware's console cleared in blue (on the card's screen when its driver
// draws it).
void CheckCard(EFI_HANDLE Self) {
  UINTN Images = 0, Drivers = 0, Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (!EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count, &Handles))) {
    for (UINTN I = 0; I < Count; ++I) Images += FromOptionRom(Handles[I]) ? 1 : 0;
    gBS->FreePool(Handles);
  }
  if (!EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &Count, &Handles))) {
    for (UINTN I = 0; I < Count; ++I) {
      EFI_DRIVER_BINDING_PROTOCOL* Binding = nullptr;
      if (!EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDriverBindingProtocolGuid,
                                         reinterpret_cast<VOID**>(&Binding))) &&
          FromOptionRom(Binding->ImageHandle))
        ++Drivers;
    }
    gBS->FreePool(Handles);
  }
  VxPrint("VXSB rom-images loaded=%d drivers=%d\n", Images, Drivers);
  VxPrint("VXSB gopcheck %a\n", StatusText(VxGopCheckMain(Self, gST)));
  EFI_STATUS Status = gST->ConOut->SetAttribute(gST->ConOut, kConsoleBlue);
  if (!EFI_ERROR(Status)) Status = gST->ConOut->ClearScreen(gST->ConOut);
  VxPrint("VXSB console-blue %a\n", StatusText(Status));
}

BOOLEAN Check(EFI_HANDLE Self) {
  VxPrint("VXSB START\n");
  static CHAR16 SecureBoot[] = u"SecureBoot";
  static CHAR16 SetupMode[] = u"SetupMode";
  VxPrint("VXSB secure-boot %d\n", static_cast<UINTN>(GlobalByte(SecureBoot)));
  VxPrint("VXSB setup-mode %d\n", static_cast<UINTN>(GlobalByte(SetupMode)));
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Self, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Loaded)))) {
    VxPrint("VXSB error no-loaded-image\n");
    return FALSE;
  }
  const EFI_HANDLE Device = Loaded->DeviceHandle;
  EFI_HANDLE BoardImage = nullptr;
  if (Load(Self, Device, "VxEmuBoard.efi", &BoardImage) == EFI_NOT_FOUND) {
    CheckCard(Self);
    return TRUE;
  }
  if (BoardImage != nullptr) gBS->UnloadImage(BoardImage);

  Refused(Self, Device, "unsigned", "RuZovorOzuUnsigned.efi");
  Refused(Self, Device, "tampered", "RuZovorOzuTampered.efi");
  Refused(Self, Device, "other-key", "RuZovorOzuOtherKey.efi");

  Verified(Self, Device, "rom-image", "RuZovorOzuFromRom.efi");

  if (EFI_ERROR(LoadAndStart(Self, Device, "board", "VxEmuBoard.efi"))) return FALSE;
  // The driver's image handle is its binding handle: connect tries it first,
  // ahead of any instance an option ROM started.
  EFI_HANDLE Drivers[2] = {nullptr, nullptr};
  if (EFI_ERROR(LoadAndStart(Self, Device, "driver", "RuZovorOzu.efi", &Drivers[0]))) return FALSE;

  UINTN Count = 0;
  EFI_HANDLE* Boards = nullptr;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gVxBoardControlProtocolGuid, nullptr, &Count, &Boards))) {
    VxPrint("VXSB error no-board\n");
    return FALSE;
  }
  EFI_STATUS Status = gBS->ConnectController(Boards[0], Drivers, nullptr, TRUE);
  VX_BOARD_CONTROL_PROTOCOL* Control = nullptr;
  VxBoardStatus Board;
  BOOLEAN Bound = FALSE;
  if (!EFI_ERROR(
          gBS->HandleProtocol(Boards[0], &gVxBoardControlProtocolGuid, reinterpret_cast<VOID**>(&Control))) &&
      !EFI_ERROR(Control->GetStatus(Control, &Board))) {
    Bound = Board.DriverBound;
  }
  // Which driver holds the board's PCI I/O: the one loaded from disk, we hope.
  const CHAR8* Holder = "none";
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Entry = 0;
  if (!EFI_ERROR(gBS->OpenProtocolInformation(Boards[0], &gEfiPciIoProtocolGuid, &Entries, &Entry))) {
    for (UINTN I = 0; I < Entry; ++I) {
      if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0)
        Holder = Entries[I].AgentHandle == Drivers[0] ? "loaded-driver" : "another-driver";
    }
    gBS->FreePool(Entries);
  }
  gBS->FreePool(Boards);
  VxPrint("VXSB connect %a bound=%d by=%a\n", StatusText(Status), static_cast<UINTN>(Bound), Holder);
  Status = VxGopCheckMain(Self, gST);
  VxPrint("VXSB gopcheck %a\n", StatusText(Status));
  return FALSE;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI VxSecureBootCheckEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS Status = InitializeTablePointers(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  const BOOLEAN Card = Check(ImageHandle);
  VxPrint("VXSB DONE\n");
  // The screen stays as it is for a while, so that it can be read off the card.
  for (UINTN Second = 0; Card && Second < kScreendumpPauseSeconds; ++Second) gBS->Stall(1000000);
  auto ResetSystem = reinterpret_cast<ResetSystemFunction>(gRT->Services[kResetSystemService]);
  ResetSystem(kEfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
