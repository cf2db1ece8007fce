// SPDX-License-Identifier: BSD-2-Clause-Patent
// VxEmuBoard.efi: a VX5310 board inside real firmware. The chip model and
// its PCI I/O protocol run unchanged on one controller handle of their own;
// a periodic timer shows what display channel 0 scans out on the platform's
// display through the platform's GOP. The board takes that GOP with a driver
// binding of its own, so that the firmware stops the board before the
// platform's video driver takes its GOP away.
#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "efi/emuboard/BoardOptions.h"
#include "efi/emuboard/ConsoleOut.h"
#include "efi/emuboard/VxBoardControl.h"
#include "sim/board/BoardPciIo.h"
#include "sim/vx5310/Chip.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/GraphicsOutput.h"

namespace {

constexpr UINT64 kPageBytes = 4096;
constexpr UINT64 kVideoBytes = 32ull << 20;
constexpr UINT64 kEmbeddedVideoBytes = 64ull << 20;
// BAR addresses other than BAR 0 only appear in configuration space and in
// descriptors; nothing dereferences them, they just must not collide.
constexpr UINT64 kRegisterBarAddress = 0xF4000000;
constexpr UINT64 kPcieBarAddress = 0xF6000000;
// The board's function sends INTA#, and platforms take a device path whose
// first PCI node is device 0 for the host bridge, which has no interrupt pin
// (OVMF's boot manager asserts on it when it routes interrupt lines). Device
// 0x10 is free on QEMU's pc and q35 root buses.
constexpr UINT8 kPciDevice = 0x10;
constexpr UINT64 kSupportedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                        EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY |
                                        EFI_PCI_IO_ATTRIBUTE_VGA_IO | EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO |
                                        EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
constexpr UINT64 kShowPeriod100ns = 2500000;  // 4 frames a second
constexpr UINT32 kDisplayAdr = 0x80010100;    // the driver's child: VGA display, head 0
constexpr UINT32 kVariableNvBsRt = 0x7;
constexpr UINT32 kDisplayBindingVersion = 0x10;
constexpr UINTN kMaxConOutBytes = 1024;

EFI_GUID gEfiGlobalVariableGuid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

const EFI_UNICODE_STRING_TABLE kBoardDriverNames[] = {{"en", u"VX5310 Emulated Board"}, {nullptr, nullptr}};

// Slots of the runtime-services table after its header.
constexpr UINTN kGetVariableSlot = 6;
constexpr UINTN kSetVariableSlot = 8;
typedef EFI_STATUS(EFIAPI* GetVariableFunction)(CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* Size,
                                                VOID* Data);
typedef EFI_STATUS(EFIAPI* SetVariableFunction)(CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN Size,
                                                VOID* Data);

struct BoardDevicePath {
  VENDOR_DEVICE_PATH vendor;
  PCI_DEVICE_PATH pci;
  EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));
static_assert(sizeof(BoardDevicePath) == 30);

struct DisplayDevicePath {
  VENDOR_DEVICE_PATH vendor;
  PCI_DEVICE_PATH pci;
  ACPI_ADR_DEVICE_PATH adr;
  EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));

struct EmuBoard {
  VOID* allocation;  // pool block holding this board (pool is only 8-byte aligned)
  VX_BOARD_CONTROL_PROTOCOL control;
  VxBoardSettings settings;
  vx::ChipConfig config;
  vx::BoardPciIo pci;
  vx::Chip chip;
  BoardDevicePath devicePath;
  EFI_HANDLE controller;
  EFI_PHYSICAL_ADDRESS videoBase;
  UINT64 videoBytes;
  EFI_EVENT timer;  // runs while the board holds a platform display
  EFI_EVENT exitBootServices;
  // Set between the binding's Start and Stop on the platform's display.
  EFI_HANDLE platformHandle;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* platformGop;
  bool platformExclusive;
  UINT64 platformTaken;
  UINT64 busOffset;  // the host bridge's, see BusOffsetForPlatform
  VxAccessCounters accesses;
  UINT64 framesShown;
  UINT64 framesFailed;
  UINT64 counterBase;
  UINT64 counterHz;  // ticks a second; below 18 GHz NowNs stays within 64 bits
};

EmuBoard* gBoard = nullptr;

void SetNode(EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subType, UINT16 length) {
  node->Type = type;
  node->SubType = subType;
  node->Length[0] = static_cast<UINT8>(length & 0xff);
  node->Length[1] = static_cast<UINT8>(length >> 8);
}

// The processor's free-running counter: the time-stamp counter on x64, the
// architected generic timer's virtual count on AArch64.
UINT64 ReadCounter() {
#if defined(__x86_64__)
  UINT32 low, high;
  __asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
  return (static_cast<UINT64>(high) << 32) | low;
#elif defined(__aarch64__)
  UINT64 count;
  __asm__ volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(count) : : "memory");
  return count;
#else
#error "the emulated board needs a free-running counter for this architecture"
#endif
}

// The counter's rate when the processor states it (the generic timer's
// frequency register, set by firmware at reset); 0 when it must be measured.
UINT64 StatedCounterHz() {
#if defined(__aarch64__)
  UINT64 hz;
  __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(hz));
  return hz & 0xFFFFFFFF;
#else
  return 0;
#endif
}

// Nanoseconds since load, from the processor's counter.
uint64_t NowNs(void* context) {
  auto* b = static_cast<EmuBoard*>(context);
  UINT64 ticks = ReadCounter() - b->counterBase;
  UINT64 hz = b->counterHz;
  return ticks / hz * 1000000000ull + ticks % hz * 1000000000ull / hz;
}

// The counter's rate, measured against Stall where the processor does not
// state it.
void CalibrateTime(EmuBoard* b) {
  constexpr UINTN kMicroseconds = 2000;
  UINT64 hz = StatedCounterHz();
  if (hz == 0) {
    UINT64 start = ReadCounter();
    gBS->Stall(kMicroseconds);
    hz = (ReadCounter() - start) * (1000000 / kMicroseconds);
  }
  b->counterHz = hz == 0 ? 1 : hz;
  b->counterBase = ReadCounter();
}

void Observe(void* context, const vx::TraceEvent& event) {
  VxAccessCounters& a = static_cast<EmuBoard*>(context)->accesses;
  switch (event.space) {
    case vx::TraceSpace::Cfg:
      ++a.Cfg;
      break;
    case vx::TraceSpace::Reg:
      ++a.Reg;
      break;
    case vx::TraceSpace::Pcie:
      ++a.Pcie;
      break;
    case vx::TraceSpace::Vram:
      ++a.Vram;
      break;
    case vx::TraceSpace::Other:
      ++a.Other;
      break;
  }
}

UINT64 VideoBytesFor(vx::Board board) {
  return board == vx::Board::Embedded ? kEmbeddedVideoBytes : kVideoBytes;
}

// Zeroed video memory below 4 GiB (BAR 0 may be a 32-bit BAR), aligned to its
// size as a BAR address is: twice the size is allocated, the rest given back.
// Reserved memory, as a card's memory is no RAM: an operating system leaves
// it alone and can keep the frame buffer handed over in the GOP, where boot
// services memory would become its RAM at ExitBootServices.
EFI_STATUS AllocateVideo(UINT64 bytes, EFI_PHYSICAL_ADDRESS* base) {
  const UINTN pages = bytes / kPageBytes;
  EFI_PHYSICAL_ADDRESS raw = 0xFFFFFFFF;
  EFI_STATUS status = gBS->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 2 * pages, &raw);
  if (EFI_ERROR(status)) return status;
  EFI_PHYSICAL_ADDRESS aligned = (raw + bytes - 1) & ~(bytes - 1);
  UINTN head = (aligned - raw) / kPageBytes;
  UINTN tail = pages - head;
  if (head != 0) gBS->FreePages(raw, head);
  if (tail != 0) gBS->FreePages(aligned + bytes, tail);
  ZeroMem(reinterpret_cast<VOID*>(aligned), bytes);
  *base = aligned;
  return EFI_SUCCESS;
}

// The chip claims device addresses [1 GiB, 2 GiB) for its video memory, so a
// bus-master transfer cannot reach host memory placed there. Where the
// platform has memory in that range (AArch64 virt machines start RAM at
// 1 GiB) the board's host bridge places host memory 4 GiB up, as bridges
// with a DMA offset do; elsewhere device and processor addresses are one.
constexpr UINT64 kChipWindowBase = 0x40000000;
constexpr UINT64 kChipWindowBytes = 0x40000000;
constexpr UINT64 kTranslatedBusOffset = 1ull << 32;

bool IsMemory(UINT32 type) {
  return type >= EfiLoaderCode && type <= EfiACPIMemoryNVS && type != EfiUnusableMemory;
}

UINT64 BusOffsetForPlatform() {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  EFI_STATUS status = gBS->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  if (status != EFI_BUFFER_TOO_SMALL || descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR))
    return kTranslatedBusOffset;
  size += 8 * descriptorSize;  // the pool block below may split an entry or two
  auto* map = static_cast<UINT8*>(AllocatePool(size));
  if (map == nullptr) return kTranslatedBusOffset;
  status = gBS->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map), &key, &descriptorSize,
                             &version);
  UINT64 offset = EFI_ERROR(status) ? kTranslatedBusOffset : 0;
  for (UINTN at = 0; offset == 0 && at + descriptorSize <= size; at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    CopyMem(&d, map + at, sizeof(d));
    const UINT64 end = d.PhysicalStart + d.NumberOfPages * kPageBytes;
    if (IsMemory(d.Type) && d.PhysicalStart < kChipWindowBase + kChipWindowBytes && end > kChipWindowBase)
      offset = kTranslatedBusOffset;
  }
  FreePool(map);
  return offset;
}

// Power-on state of chip and PCI I/O with the board's settings.
void InitChip(EmuBoard* b) {
  b->config = vx::ChipConfig{};
  b->config.board = b->settings.Variant;
  b->config.registerBarBytes = b->settings.RegisterBarMiB << 20;
  b->config.videoMemory = reinterpret_cast<uint8_t*>(b->videoBase);
  b->config.videoMemoryBytes = b->videoBytes;
  b->config.bar0Address = b->videoBase;
  b->config.registerBarAddress = kRegisterBarAddress;
  b->config.pcieBarAddress = kPcieBarAddress;
  b->config.vendorId = SupportedVendorId;
  b->config.deviceId = SupportedDeviceId;
  b->config.host = b->pci.HostPort();
  b->config.time = vx::TimeSource{b, &NowNs};
  b->chip.Init(b->config);
  b->chip.Faults() = b->settings.ChipFaults;
  b->pci.Init(&b->chip, kSupportedAttributes, kPciDevice, gBS);
  b->pci.faults = b->settings.BoardFaults;
  b->pci.busOffset = b->busOffset;
  b->pci.observer = &Observe;
  b->pci.observerContext = b;
  b->accesses = VxAccessCounters{};
}

bool IsBoardPath(const EmuBoard* b, const EFI_DEVICE_PATH_PROTOCOL* path) {
  return CompareMem(path, &b->devicePath.vendor, sizeof(b->devicePath.vendor)) == 0;
}

void ClearPlatformDisplay(EmuBoard* b) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = b->platformGop;
  if (gop == nullptr || gop->Mode == nullptr || gop->Mode->Info == nullptr) return;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL black{};
  gop->Blt(gop, &black, EfiBltVideoFill, 0, 0, 0, 0, gop->Mode->Info->HorizontalResolution,
           gop->Mode->Info->VerticalResolution, 0);
}

// The platform's own display: a GOP on a handle with a device path that is
// not below this board (the console splitter's GOP has no device path).
bool IsPlatformDisplay(const EmuBoard* b, EFI_HANDLE controller) {
  VOID* path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(controller, &gEfiDevicePathProtocolGuid, &path)) || path == nullptr)
    return false;
  if (IsBoardPath(b, static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path))) return false;
  return !EFI_ERROR(gBS->OpenProtocol(controller, &gEfiGraphicsOutputProtocolGuid, nullptr, gImageHandle,
                                      controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
}

// One platform display at a time.
EFI_STATUS EFIAPI DisplaySupported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL*) {
  EmuBoard* b = gBoard;
  if (b == nullptr) return EFI_UNSUPPORTED;
  if (b->platformHandle != nullptr)
    return b->platformHandle == Controller ? EFI_ALREADY_STARTED : EFI_UNSUPPORTED;
  return IsPlatformDisplay(b, Controller) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Opened exclusively when possible, so that the graphics console leaves it
// and the only console on the screen is the one drawn through the board;
// otherwise shared with the drivers that hold it.
EFI_STATUS EFIAPI DisplayStart(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL*) {
  EmuBoard* b = gBoard;
  if (b == nullptr) return EFI_UNSUPPORTED;
  if (b->platformHandle != nullptr)
    return b->platformHandle == Controller ? EFI_ALREADY_STARTED : EFI_UNSUPPORTED;
  if (!IsPlatformDisplay(b, Controller)) return EFI_UNSUPPORTED;
  VOID* gop = nullptr;
  bool exclusive = true;
  EFI_STATUS status =
      gBS->OpenProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, &gop, gImageHandle, Controller,
                        EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  if (EFI_ERROR(status)) {
    exclusive = false;
    status = gBS->OpenProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, &gop, gImageHandle, Controller,
                               EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  if (EFI_ERROR(status)) return status;
  if (gop == nullptr) {
    gBS->CloseProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, gImageHandle, Controller);
    return EFI_DEVICE_ERROR;
  }
  EFI_TPL old = gBS->RaiseTPL(TPL_CALLBACK);
  b->platformHandle = Controller;
  b->platformGop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(gop);
  b->platformExclusive = exclusive;
  ++b->platformTaken;
  ClearPlatformDisplay(b);
  gBS->SetTimer(b->timer, TimerPeriodic, kShowPeriod100ns);
  gBS->RestoreTPL(old);
  return EFI_SUCCESS;
}

// Called before the platform's video driver uninstalls its GOP: from here on
// the board draws nothing until it is started on a display again.
EFI_STATUS EFIAPI DisplayStop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  EmuBoard* b = gBoard;
  if (b == nullptr || b->platformHandle != Controller) return EFI_NOT_STARTED;
  EFI_TPL old = gBS->RaiseTPL(TPL_CALLBACK);
  gBS->SetTimer(b->timer, TimerCancel, 0);
  b->platformHandle = nullptr;
  b->platformGop = nullptr;
  b->platformExclusive = false;
  gBS->RestoreTPL(old);
  return gBS->CloseProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, gImageHandle, Controller);
}

EFI_STATUS EFIAPI BoardGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL* This, CHAR8* Language,
                                     CHAR16** DriverName) {
  return LookupUnicodeString2(Language, This->SupportedLanguages, kBoardDriverNames, DriverName, FALSE);
}

EFI_STATUS EFIAPI BoardGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE, EFI_HANDLE, CHAR8*,
                                         CHAR16**) {
  return EFI_UNSUPPORTED;
}

// Once boot services end, the screen belongs to the operating system.
VOID EFIAPI LeaveDisplay(EFI_EVENT, VOID* context) {
  auto* b = static_cast<EmuBoard*>(context);
  gBS->SetTimer(b->timer, TimerCancel, 0);
  b->platformGop = nullptr;
}

// Hands every platform display to the board's binding, which takes the first.
void TakePlatformDisplay(EmuBoard* b) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr, &count, &handles)))
    return;
  EFI_HANDLE drivers[] = {gImageHandle, nullptr};
  for (UINTN i = 0; i < count && b->platformGop == nullptr; ++i) {
    if (IsPlatformDisplay(b, handles[i])) gBS->ConnectController(handles[i], drivers, nullptr, FALSE);
  }
  gBS->FreePool(handles);
}

bool HasPlatformDisplay(const EmuBoard* b) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr, &count, &handles)))
    return false;
  bool found = false;
  for (UINTN i = 0; i < count && !found; ++i) found = IsPlatformDisplay(b, handles[i]);
  gBS->FreePool(handles);
  return found;
}

// PCI display controllers usually get their GOP when connected.
void ConnectPlatformDisplays(EmuBoard* b) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &count, &handles)))
    return;
  for (UINTN i = 0; i < count; ++i) {
    if (handles[i] != b->controller) gBS->ConnectController(handles[i], nullptr, nullptr, FALSE);
  }
  gBS->FreePool(handles);
}

// Copies the scanned-out frame, clipped, to the top left of the platform display.
VOID EFIAPI ShowScanout(EFI_EVENT, VOID* context) {
  auto* b = static_cast<EmuBoard*>(context);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = b->platformGop;
  if (gop == nullptr || gop->Mode == nullptr || gop->Mode->Info == nullptr) return;
  const vx::ScanoutGeometry scan = b->chip.Scanout(0);
  if (!scan.scanning || scan.hActive == 0 || scan.vActive == 0) return;
  const UINT64 rowBytes = UINT64{scan.hActive} * 4;
  if (scan.pitchBytes < rowBytes) return;
  const UINT64 span = UINT64{scan.pitchBytes} * (scan.vActive - 1) + rowBytes;
  if (scan.videoOffset > b->videoBytes || span > b->videoBytes - scan.videoOffset) return;
  UINTN width = scan.hActive, height = scan.vActive;
  if (width > gop->Mode->Info->HorizontalResolution) width = gop->Mode->Info->HorizontalResolution;
  if (height > gop->Mode->Info->VerticalResolution) height = gop->Mode->Info->VerticalResolution;
  auto* frame = reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(b->videoBase + scan.videoOffset);
  EFI_STATUS status = gop->Blt(gop, frame, EfiBltBufferToVideo, 0, 0, 0, 0, width, height, scan.pitchBytes);
  ++(EFI_ERROR(status) ? b->framesFailed : b->framesShown);
}

// A platform's boot manager lists its display devices in ConOut; the console
// splitter only takes text outputs listed there. The board lists the path
// the driver gives its display child, as an extra ConOut instance.
const CHAR8* ListDisplayInConOut(const EmuBoard* b) {
  if (gRT == nullptr) return "no-runtime";
  auto getVariable = reinterpret_cast<GetVariableFunction>(gRT->Services[kGetVariableSlot]);
  auto setVariable = reinterpret_cast<SetVariableFunction>(gRT->Services[kSetVariableSlot]);
  DisplayDevicePath display;
  display.vendor = b->devicePath.vendor;
  display.pci = b->devicePath.pci;
  SetNode(&display.adr.Header, ACPI_DEVICE_PATH, ACPI_ADR_DP, sizeof(ACPI_ADR_DEVICE_PATH));
  display.adr.ADR = kDisplayAdr;
  SetNode(&display.end, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
          sizeof(EFI_DEVICE_PATH_PROTOCOL));
  const UINTN instanceBytes = sizeof(display) - sizeof(EFI_DEVICE_PATH_PROTOCOL);

  static CHAR16 name[] = u"ConOut";
  UINT8 data[kMaxConOutBytes];
  UINTN size = sizeof(data) - sizeof(display);
  UINT32 attributes = kVariableNvBsRt;
  EFI_STATUS status = getVariable(name, &gEfiGlobalVariableGuid, &attributes, &size, data);
  if (status == EFI_NOT_FOUND) {
    size = 0;
    attributes = kVariableNvBsRt;
  } else if (EFI_ERROR(status) || size < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return "unreadable";
  }
  // Instances are separated by end-instance nodes; look for ours.
  UINTN start = 0;
  for (UINTN at = 0; at + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= size;) {
    auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(data + at);
    UINTN length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return "unreadable";
    if (node->Type == END_DEVICE_PATH_TYPE) {
      if (at - start == instanceBytes && CompareMem(data + start, &display, instanceBytes) == 0)
        return "listed";
      start = at + length;
    }
    at += length;
  }
  if (size != 0) {
    auto* last = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(data + size - sizeof(EFI_DEVICE_PATH_PROTOCOL));
    if (last->Type != END_DEVICE_PATH_TYPE) return "unreadable";
    last->SubType = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  }
  CopyMem(data + size, &display, sizeof(display));
  size += sizeof(display);
  status = setVariable(name, &gEfiGlobalVariableGuid, attributes, size, data);
  return EFI_ERROR(status) ? "refused" : "added";
}

bool DriverBound(EmuBoard* b) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(b->controller, &gEfiPciIoProtocolGuid, &entries, &count)))
    return false;
  bool bound = false;
  for (UINTN i = 0; i < count; ++i) {
    if (entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) bound = true;
  }
  if (entries != nullptr) gBS->FreePool(entries);
  return bound;
}

EFI_STATUS EFIAPI GetStatus(VX_BOARD_CONTROL_PROTOCOL*, VxBoardStatus* Status) {
  if (Status == nullptr) return EFI_INVALID_PARAMETER;
  EmuBoard* b = gBoard;
  EFI_TPL old = gBS->RaiseTPL(TPL_NOTIFY);
  b->chip.Sync();  // the engines finish what is due by now: the counters say what the chip has done
  *Status = VxBoardStatus{};
  Status->Settings = b->settings;
  Status->Board = b->pci.counters;
  Status->Chip = b->chip.Counters();
  Status->Accesses = b->accesses;
  Status->FramesShown = b->framesShown;
  Status->FramesFailed = b->framesFailed;
  const vx::ScanoutGeometry scan = b->chip.Scanout(0);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = b->platformGop;
  if (gop != nullptr && gop->Mode != nullptr && gop->Mode->Info != nullptr) {
    Status->PlatformDisplay = TRUE;
    Status->PlatformExclusive = b->platformExclusive;
    Status->PlatformWidth = gop->Mode->Info->HorizontalResolution;
    Status->PlatformHeight = gop->Mode->Info->VerticalResolution;
  }
  Status->PlatformTaken = b->platformTaken;
  for (UINT32 port = 0; port < kVxBoardHdmiPorts; ++port) Status->Hdmi[port] = b->chip.HdmiPort(port);
  gBS->RestoreTPL(old);
  Status->VideoBase = b->videoBase;
  Status->VideoBytes = b->videoBytes;
  Status->BusOffset = b->busOffset;
  Status->ScanoutProgrammed = scan.scanning;
  Status->ScanoutWidth = scan.hActive;
  Status->ScanoutHeight = scan.vActive;
  Status->ScanoutPitch = scan.pitchBytes;
  Status->ScanoutOffset = scan.videoOffset;
  Status->DriverBound = DriverBound(b);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Reconfigure(VX_BOARD_CONTROL_PROTOCOL*, const VxBoardSettings* Settings) {
  if (Settings == nullptr || Settings->Variant > vx::Board::Embedded ||
      (Settings->RegisterBarMiB != 16 && Settings->RegisterBarMiB != 32))
    return EFI_INVALID_PARAMETER;
  EmuBoard* b = gBoard;
  if (DriverBound(b)) return EFI_ACCESS_DENIED;
  const UINT64 bytes = VideoBytesFor(Settings->Variant);
  EFI_PHYSICAL_ADDRESS base = 0;
  EFI_STATUS status = AllocateVideo(bytes, &base);
  if (EFI_ERROR(status)) return status;
  const EFI_PHYSICAL_ADDRESS oldBase = b->videoBase;
  const UINT64 oldBytes = b->videoBytes;
  // The timer must not see a chip half way through its power-on.
  EFI_TPL old = gBS->RaiseTPL(TPL_NOTIFY);
  b->settings = *Settings;
  b->videoBase = base;
  b->videoBytes = bytes;
  InitChip(b);
  gBS->RestoreTPL(old);
  gBS->FreePages(oldBase, oldBytes / kPageBytes);
  return EFI_SUCCESS;
}

// Settings from the load options: the shell passes the command line, whose
// first word is the image's name.
EFI_STATUS ReadLoadOptions(EFI_HANDLE imageHandle, VxBoardSettings* settings) {
  VxWord words[kVxMaxWords];
  UINTN count = VxLoadOptionWords(imageHandle, words, kVxMaxWords);
  for (UINTN i = 0; i < count; ++i) {
    if (i == 0 && !VxWordIsSetting(words[i])) continue;
    if (!VxApplySetting(words[i], settings)) {
      CHAR8 text[64];
      VxWordToAscii(words[i], text, sizeof(text));
      VxPrint("VxEmuBoard: unknown setting '%a'\n", text);
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

EFI_DRIVER_BINDING_PROTOCOL gDisplayBinding = {&DisplaySupported,      &DisplayStart, &DisplayStop,
                                               kDisplayBindingVersion, nullptr,       nullptr};
CHAR8 gBoardLanguages[] = "en";
EFI_COMPONENT_NAME2_PROTOCOL gBoardComponentName2 = {&BoardGetDriverName, &BoardGetControllerName,
                                                     gBoardLanguages};

}  // namespace

extern "C" EFI_STATUS EFIAPI VxEmuBoardEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS status = InitializeTablePointers(ImageHandle, SystemTable);
  if (EFI_ERROR(status)) return status;
  if (gBoard != nullptr) return EFI_ALREADY_STARTED;

  VxBoardSettings settings;
  status = ReadLoadOptions(ImageHandle, &settings);
  if (EFI_ERROR(status)) return status;

  VOID* allocation = AllocateZeroPool(sizeof(EmuBoard) + alignof(EmuBoard));
  if (allocation == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINTN mask = alignof(EmuBoard) - 1;
  auto* b = reinterpret_cast<EmuBoard*>((reinterpret_cast<UINTN>(allocation) + mask) & ~mask);
  b->allocation = allocation;
  b->settings = settings;
  b->pci = vx::BoardPciIo{};
  b->videoBytes = VideoBytesFor(settings.Variant);
  status = AllocateVideo(b->videoBytes, &b->videoBase);
  if (EFI_ERROR(status)) {
    FreePool(b->allocation);
    return status;
  }
  CalibrateTime(b);
  b->busOffset = BusOffsetForPlatform();
  InitChip(b);

  SetNode(&b->devicePath.vendor.Header, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH));
  b->devicePath.vendor.Guid = gVxEmuBoardDevicePathGuid;
  SetNode(&b->devicePath.pci.Header, HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH));
  b->devicePath.pci.Device = kPciDevice;
  b->devicePath.pci.Function = 0;
  SetNode(&b->devicePath.end, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
          sizeof(EFI_DEVICE_PATH_PROTOCOL));
  b->control.Revision = kVxBoardControlRevision;
  b->control.GetStatus = &GetStatus;
  b->control.Reconfigure = &Reconfigure;
  gBoard = b;

  // Set-up in order; on failure, undone in reverse.
  int done = 0;
  status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &ShowScanout, b, &b->timer);
  if (!EFI_ERROR(status)) {
    ++done;
    status =
        gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, &LeaveDisplay, b, &b->exitBootServices);
  }
  if (!EFI_ERROR(status)) {
    ++done;
    status = gBS->InstallMultipleProtocolInterfaces(&b->controller, &gEfiDevicePathProtocolGuid,
                                                    &b->devicePath, &gEfiPciIoProtocolGuid, &b->pci.protocol,
                                                    &gVxBoardControlProtocolGuid, &b->control, nullptr);
  }
  if (!EFI_ERROR(status)) {
    ++done;
    status = EfiLibInstallDriverBindingComponentName2(ImageHandle, SystemTable, &gDisplayBinding, ImageHandle,
                                                      nullptr, &gBoardComponentName2);
  }
  if (EFI_ERROR(status)) {
    if (done >= 3)
      gBS->UninstallMultipleProtocolInterfaces(b->controller, &gEfiDevicePathProtocolGuid, &b->devicePath,
                                               &gEfiPciIoProtocolGuid, &b->pci.protocol,
                                               &gVxBoardControlProtocolGuid, &b->control, nullptr);
    if (done >= 2) gBS->CloseEvent(b->exitBootServices);
    if (done >= 1) gBS->CloseEvent(b->timer);
    gBoard = nullptr;
    gBS->FreePages(b->videoBase, b->videoBytes / kPageBytes);
    FreePool(b->allocation);
    return status;
  }

  if (!HasPlatformDisplay(b)) ConnectPlatformDisplays(b);
  TakePlatformDisplay(b);
  const CHAR8* conOut = ListDisplayInConOut(b);

  CHAR8 faults[128];
  VxFormatFaults(b->settings, faults, sizeof(faults));
  VxPrint(
      "VxEmuBoard: %a board, register BAR %u MiB, faults %a, video at 0x%lx (%lu MiB), display %a, ConOut "
      "%a\n",
      VxBoardName(b->settings.Variant), b->settings.RegisterBarMiB, faults, b->videoBase, b->videoBytes >> 20,
      b->platformGop == nullptr ? "none"
      : b->platformExclusive    ? "exclusive"
                                : "shared",
      conOut);
  return EFI_SUCCESS;
}
