// SPDX-License-Identifier: BSD-2-Clause-Patent
// The graphics output protocol of a bound controller: production and
// teardown on the child handle, the mode list, QueryMode, SetMode and Blt.
#include "RuZovorOzu/vxefiDisplayDriver.h"

// Publishes a graphics output protocol for one bound controller and carries its calls to the
// mode-set and block-transfer code. Producing it builds the mode list, allocates the protocol's
// mode block, performs the first mode set, and only then installs the protocol on the child handle
// and records the child's use of PCI I/O. Teardown starts with the uninstall, so nothing is freed
// while the protocol is still published. The shared state lives in the DeviceContext: the mode
// list must exist before the constructor runs, because its first mode set indexes that list.
const VX_VIDEO_MODE_RECORD VideoModeRecord[kVideoModeRecordCount] = {
    {800, 600, 32, 60},
};

namespace {

// BAR 2: the VBE control window whose base SetMode reports.
constexpr UINT8 kVbeControlBarIndex = 2;

// Held in Mode->Mode from construction until SetMode has passed its checks and stores a real mode
// number.
constexpr UINT32 kModeNotSet = 0xFFFF;

struct PixelLayout {
  EFI_GRAPHICS_PIXEL_FORMAT Format;
  bool WritesMasks;
  EFI_PIXEL_BITMASK Masks;
};

// Masks are listed red, green, blue, reserved, so depth 8 is a 3-3-2 layout: 0xE0, 0x1C and 0x03.
// The one listed mode is 32-bit and takes the default branch, whose format already fixes the
// channel order and needs no masks.
constexpr PixelLayout PixelLayoutForDepth(UINT32 ColorDepth) {
  switch (ColorDepth) {
    case 8:
      return {PixelBitMask, true, {0xE0, 0x1C, 0x03, 0}};
    case 24:
      return {PixelBitMask, true, {0xFF0000, 0xFF00, 0xFF, 0}};
    default:
      return {PixelBlueGreenRedReserved8BitPerColor, false, {0, 0, 0, 0}};
  }
}

// The depth of a listed mode is that of its row of the built-in table, which
// the mode list copies: read from the table, it is known when the driver is
// built, and so is the layout.
UINT32 ModeColorDepth(const VX_VIDEO_MODE_DATA& Mode) {
  return VideoModeRecord[Mode.InternalModeIndex].ColorDepth;
}

VOID FillModeInformation(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info, const VX_VIDEO_MODE_DATA& Mode) {
  const PixelLayout Layout = PixelLayoutForDepth(ModeColorDepth(Mode));
  Info->Version = 0;
  Info->HorizontalResolution = Mode.HorizontalResolution;
  Info->VerticalResolution = Mode.VerticalResolution;
  Info->PixelFormat = Layout.Format;
  if (Layout.WritesMasks) {
    Info->PixelInformation = Layout.Masks;
  }
  Info->PixelsPerScanLine = Mode.HorizontalResolution;
}

VOID FreeModeList(DeviceContext* Ctx) {
  FreePool(Ctx->ModeData);
  Ctx->ModeData = nullptr;
  Ctx->MaxMode = 0;
}

EFI_STATUS UninstallGop(DeviceContext* Ctx) {
  const EFI_STATUS Status =
      UninstallProtocol(Ctx->Handle, &gEfiGraphicsOutputProtocolGuid, &Ctx->GraphicsOutput);
  if (!EFI_ERROR(Status)) {
    Ctx->GopInstalled = FALSE;
  }
  return Status;
}

// The child open of PCI I/O goes with the child: one the firmware refused is
// closed once more, and then counted closed.
VOID CloseChildOpen(DeviceContext* Ctx) {
  for (UINT32 Attempt = 0; Attempt < 2 && Ctx->ChildOpenedPciIo; Attempt++) {
    if (!EFI_ERROR(gBS->CloseProtocol(Ctx->ControllerHandle, &gEfiPciIoProtocolGuid,
                                      gVxDriverBinding.DriverBindingHandle, Ctx->Handle))) {
      break;
    }
  }
  Ctx->ChildOpenedPciIo = FALSE;
}

}  // namespace

EFI_STATUS VxModeListSetup(DeviceContext* Ctx) {
  auto* Modes =
      static_cast<VX_VIDEO_MODE_DATA*>(AllocatePool(sizeof(VX_VIDEO_MODE_DATA) * kVideoModeRecordCount));
  if (Modes == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINT32 Index = 0; Index < kVideoModeRecordCount; Index++) {
    const VX_VIDEO_MODE_RECORD& Record = VideoModeRecord[Index];
    // The stored index leads back to the VideoModeRecord row, which SetMode hands to vbeSetMode.
    Modes[Index] = {Index, Record.Width, Record.Height, Record.ColorDepth, Record.RefreshRate};
    VX_DEBUG(DEBUG_INFO, "Adding Video Mode %d: %dx%d, %d-bit, %d Hz\n", Index, Record.Width, Record.Height,
             Record.ColorDepth, Record.RefreshRate);
  }
  Ctx->ModeData = Modes;
  Ctx->MaxMode = kVideoModeRecordCount;
  return EFI_SUCCESS;
}

EFI_STATUS vxefiVideoGraphicsOutputConstructor(DeviceContext* Ctx) {
  VX_DEBUG(DEBUG_INFO, "vxefiVideoGraphicsOutputConstructor.\n");
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = &Ctx->GraphicsOutput;
  Gop->QueryMode = vxefiVideoGraphicsOutputQueryMode;
  Gop->SetMode = VX_TRACED(vxefiVideoGraphicsOutputSetMode);
  Gop->Blt = VX_TRACED(vxefiVideoGraphicsOutputBlt);

  // A non-null Mode doubles as the mark of a live protocol: VxGopTeardown uninstalls only when it
  // is set, so each failure path must leave it null.
  Gop->Mode = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE*>(
      AllocateZeroPool(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE)));
  if (Gop->Mode == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Gop->Mode->Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
      AllocateZeroPool(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
  if (Gop->Mode->Info == nullptr) {
    FreePool(Gop->Mode);
    Gop->Mode = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  Gop->Mode->MaxMode = static_cast<UINT32>(Ctx->MaxMode);
  Gop->Mode->Mode = kModeNotSet;
  // Makes QueryMode answer EFI_NOT_STARTED until a mode set has gone through completely.
  Ctx->HardwareNeedsStarting = TRUE;

  // A GOP whose first mode set failed is of no use to any console.
  const EFI_STATUS Status = Gop->SetMode(Gop, 0);
  if (EFI_ERROR(Status)) {
    vxefiVideoGraphicsOutputDestructor(Ctx);
  }
  return Status;
}

EFI_STATUS vxefiVideoGraphicsOutputDestructor(DeviceContext* Ctx) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode = Ctx->GraphicsOutput.Mode;
  if (Mode != nullptr) {
    FreePool(Mode->Info);
    FreePool(Mode);
    Ctx->GraphicsOutput.Mode = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VxGopProduceChild(DeviceContext* Ctx, EFI_DRIVER_BINDING_PROTOCOL* Binding) {
  // A controller whose child was stopped has given its mode list back.
  EFI_STATUS Status = Ctx->ModeData == nullptr ? VxModeListSetup(Ctx) : EFI_SUCCESS;
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Status = vxefiVideoGraphicsOutputConstructor(Ctx);
  // A device that fails its mode set is a board condition, not a driver bug.
  if (Status != EFI_DEVICE_ERROR) {
    VX_ASSERT_EFI_ERROR(Status);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Status = InstallProtocol(&Ctx->Handle, &gEfiGraphicsOutputProtocolGuid, &Ctx->GraphicsOutput);
  VX_DEBUG(DEBUG_INFO, "InstallMultipleProtocolInterfaces Status = %r.\n", Status);
  if (EFI_ERROR(Status)) {
    vxefiVideoGraphicsOutputDestructor(Ctx);
    return Status;
  }
  Ctx->GopInstalled = TRUE;

  VOID* ChildPciIo = nullptr;
  Status =
      gBS->OpenProtocol(Ctx->ControllerHandle, &gEfiPciIoProtocolGuid, &ChildPciIo,
                        Binding->DriverBindingHandle, Ctx->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    // Nothing of ours may stay installed on the child once Start fails.
    UninstallGop(Ctx);
    vxefiVideoGraphicsOutputDestructor(Ctx);
    return Status;
  }
  Ctx->ChildOpenedPciIo = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS VxGopTeardown(DeviceContext* Ctx) {
  if (Ctx->GraphicsOutput.Mode != nullptr) {
    const EFI_STATUS Status = VxGopWithdraw(Ctx, false);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    vxefiVideoGraphicsOutputDestructor(Ctx);
  }
  CloseChildOpen(Ctx);
  FreeModeList(Ctx);
  return EFI_SUCCESS;
}

EFI_STATUS VxGopWithdraw(DeviceContext* Ctx, bool RecordConsumers) {
  if (!Ctx->GopInstalled) {
    return EFI_SUCCESS;
  }
  Ctx->GopConsumerCount = 0;
  if (RecordConsumers) {
    // Who holds the GOP now is what goes back with it; unknown, it cannot go.
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
    UINTN EntryCount = 0;
    EFI_STATUS Status =
        gBS->OpenProtocolInformation(Ctx->Handle, &gEfiGraphicsOutputProtocolGuid, &Entries, &EntryCount);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // More holders than the context keeps: they could not all be put back.
    Status = EFI_SUCCESS;
    for (UINTN Index = 0; Index < EntryCount; Index++) {
      if ((Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) == 0) {
        continue;
      }
      if (Ctx->GopConsumerCount == kMaxGopConsumers) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      Ctx->GopConsumers[Ctx->GopConsumerCount++] = Entries[Index].AgentHandle;
    }
    FreePool(Entries);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return UninstallGop(Ctx);
}

VOID VxGopReinstate(DeviceContext* Ctx) {
  if (Ctx->GopInstalled || Ctx->GraphicsOutput.Mode == nullptr || Ctx->Handle == nullptr) {
    return;
  }
  if (EFI_ERROR(InstallProtocol(&Ctx->Handle, &gEfiGraphicsOutputProtocolGuid, &Ctx->GraphicsOutput))) {
    return;
  }
  Ctx->GopInstalled = TRUE;
  if (Ctx->GopConsumerCount == 0) {
    return;
  }
  Ctx->GopConsumers[Ctx->GopConsumerCount] = nullptr;
  gBS->ConnectController(Ctx->Handle, Ctx->GopConsumers, nullptr, TRUE);
}

EFI_STATUS EFIAPI vxefiVideoGraphicsOutputQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber,
                                                    UINTN* SizeOfInfo,
                                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info) {
  DeviceContext* Ctx = DeviceContextFromGop(This);
  VX_DEBUG(DEBUG_INFO, "vxefiVideoGraphicsOutputQueryMode.\n");
  if (Ctx->HardwareNeedsStarting) {
    return EFI_NOT_STARTED;
  }
  if (Info == nullptr || SizeOfInfo == nullptr || ModeNumber >= This->Mode->MaxMode) {
    VX_DEBUG(DEBUG_ERROR, "queryMode parameter error \n");
    return EFI_INVALID_PARAMETER;
  }
  // The block comes from pool and passes to the caller, who frees it.
  auto* Block = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
      AllocateZeroPool(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  FillModeInformation(Block, Ctx->ModeData[ModeNumber]);
  *SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  *Info = Block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI vxefiVideoGraphicsOutputSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber) {
  DeviceContext* Ctx = DeviceContextFromGop(This);
  VX_DEBUG(DEBUG_ERROR, "vxefiVideoGraphicsOutputSetMode.\n");
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode = This->Mode;
  if (ModeNumber >= Mode->MaxMode) {
    return EFI_UNSUPPORTED;
  }
  // A device left failed or hung by earlier calls is brought back first; one
  // that has gone stays gone. From an event while a call of this
  // controller waits for an engine, nothing is touched.
  if (Ctx->WaitYielding || Ctx->DeviceGone || !RecoverRegisterWindow(Ctx)) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS Recovered;
  {
    VxEngineTpl Tpl(Ctx);
    Recovered = VxRecoverEngines(Ctx);
  }
  if (EFI_ERROR(Recovered)) {
    return EFI_DEVICE_ERROR;
  }

  // Both descriptors first, so that a failing read changes nothing.
  UINT64 FrameBufferBase = 0;
  UINT64 VideoBarBytes = 0;
  UINT64 ControlRegisterBase = 0;
  if (EFI_ERROR(VxReadBarDescriptor(Ctx->PciIo, 0, &FrameBufferBase, &VideoBarBytes)) ||
      EFI_ERROR(VxReadBarDescriptor(Ctx->PciIo, VxPciIoBar(Ctx, kVbeControlBarIndex), &ControlRegisterBase,
                                    nullptr))) {
    return EFI_DEVICE_ERROR;
  }

  const VX_VIDEO_MODE_DATA& Data = Ctx->ModeData[ModeNumber];
  Ctx->VideoBarBytes = VideoBarBytes;
  Mode->Mode = ModeNumber;
  FillModeInformation(Mode->Info, Data);
  Mode->SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  Mode->FrameBufferBase = FrameBufferBase;
  Mode->FrameBufferSize = static_cast<UINTN>(Data.VerticalResolution) * Data.HorizontalResolution *
                          ((ModeColorDepth(Data) + 7) / 8);
  VX_DEBUG(DEBUG_ERROR, "FrameBufferBase: 0x%lx, FrameBufferSize: 0x%lx\n", Mode->FrameBufferBase,
           Mode->FrameBufferSize);
  VX_DEBUG(DEBUG_INFO, "VBE Ctrl Register Base: 0x%x\n", static_cast<UINT32>(ControlRegisterBase));

  // The mode set may end in writes alone (the clear; on some boards the
  // display is not programmed at all), and a gone device drops them unseen.
  if (EFI_ERROR(vbeSetMode(Ctx, &VideoModeRecord[Data.InternalModeIndex])) || !VxDevicePresent(Ctx)) {
    return EFI_DEVICE_ERROR;
  }
  // The Blt library is told the mode from the same description, made afresh
  // here (what the mode record holds cannot change in between), so that
  // its layout is known when the driver is built.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION BltInfo = {};
  FillModeInformation(&BltInfo, Data);
  SetBltFrameBuffer(FrameBufferBase, &BltInfo);
  Ctx->HardwareNeedsStarting = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI vxefiVideoGraphicsOutputBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                              EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                                              EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                                              UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                                              UINTN Width, UINTN Height, UINTN Delta) {
  DeviceContext* Ctx = DeviceContextFromGop(This);
  // From an event while a call of this controller waits for an engine: refused.
  if (Ctx->WaitYielding) {
    return EFI_DEVICE_ERROR;
  }
  VxEngineTpl Tpl(Ctx);
  SetBltContext(Ctx);
  EFI_STATUS Status;
  if (Ctx->RegisterWindowFailed || Ctx->DeviceGone) {
    Status = EFI_DEVICE_ERROR;
  } else if (static_cast<UINT32>(BltOperation) > EfiBltVideoToVideo) {
    VX_ASSERT_MSG(false, "((BOOLEAN)(0==1))");
    Status = EFI_INVALID_PARAMETER;
  } else {
    Status = BltDispatch(BltBuffer, BltOperation, SourceX, SourceY, DestinationX, DestinationY, Width, Height,
                         Delta);
  }
  return Status;
}
