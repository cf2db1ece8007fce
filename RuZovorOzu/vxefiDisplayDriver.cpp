// SPDX-License-Identifier: BSD-2-Clause-Patent
// Driver entry, registration and the driver-model binding of the VX5310.
#include "RuZovorOzu/vxefiDisplayDriver.h"

#include "RuZovorOzu/VxRegisters.h"

// Driver-private: installed on each bound controller, its interface is the
// controller's DeviceContext, so Stop finds it with or without a child.
EFI_GUID gVxDeviceContextGuid = {
    0x6f1c2a57, 0x3b8e, 0x4d02, {0x9a, 0x61, 0x5e, 0x31, 0x0c, 0x7d, 0x24, 0xb9}};

EFI_DRIVER_BINDING_PROTOCOL gVxDriverBinding = {
    VX_TRACED(vxefiVideoControllerDriverSupported),
    VX_TRACED(vxefiVideoControllerDriverStart),
    VX_TRACED(vxefiVideoControllerDriverStop),
    kDriverVersion,
    nullptr,
    nullptr,
};

EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL gVxSupportedEfiVersion = {
    sizeof(EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL),
    VX_SUPPORTED_FIRMWARE_VERSION,
};

namespace {

constexpr UINT32 kPciVendorIdOffset = 0x00;
constexpr UINT32 kPciDeviceIdOffset = 0x02;
constexpr UINT32 kPciCommandOffset = 0x04;
constexpr UINT32 kPciBar0Offset = 0x10;
constexpr UINT16 kPciCommandIoMemBusMaster = 0x0007;
constexpr UINT16 kPciCommandBusMaster = 0x0004;
constexpr UINT32 kBar0Is64Bit = 1u << 2;
constexpr UINT64 kEmbeddedVideoBarBytes = 0x4000000;  // 64 MiB
constexpr UINT64 kHalfRegisterBarBytes = 0x1000000;   // 16 MiB
constexpr UINT64 kStartAttributes =
    EFI_PCI_DEVICE_ENABLE | EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY | EFI_PCI_IO_ATTRIBUTE_VGA_IO;
static_assert(kStartAttributes == 0x718);

struct BoardBars {
  UINT8 Register;
  UINT8 Pcie;
};
// By BoardVariantId: the 64-bit BAR board, the 32-bit BAR board, the embedded one.
constexpr BoardBars kBoardBars[] = {{3, 2}, {1, 3}, {2, 4}};
static_assert(kBoard64BitBar == 0 && kBoard32BitBar == 1 && kBoardEmbedded == 2);

// A DMA transfer that outlived its wait and Stop's recovery may still run
// when the controller is started again, and the chip shows no busy state:
// Stop leaves the controller here, its handle's low bit (handles are aligned
// pointers) set for a transfer to the host, and the next Start keeps bus
// mastering off and that direction presumed hung until its done bit or a
// probe says it finished. One controller at a time (the image's flash
// budget): a second one stopped so replaces the first.
UINTN gLateDmaController;

// Whether an earlier binding of Controller left a transfer running, and its direction.
bool TakeLateDma(EFI_HANDLE Controller, BOOLEAN* ToHost) {
  if ((gLateDmaController & ~UINTN{1}) != reinterpret_cast<UINTN>(Controller)) {
    return false;
  }
  *ToHost = (gLateDmaController & 1) != 0;
  gLateDmaController = 0;
  return true;
}

bool IsAcpiAdrNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node->Type == ACPI_DEVICE_PATH && Node->SubType == ACPI_ADR_DP;
}

// The one rule for a caller's remaining device path: NULL, an end node, or
// one well-formed ACPI _ADR node. A node is trusted only after its length;
// one shorter than its own header is just another node no child is made for.
EFI_STATUS CheckRemainingDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Remaining) {
  if (Remaining == nullptr || IsDevicePathEnd(Remaining)) {
    return EFI_SUCCESS;
  }
  if (IsAcpiAdrNode(Remaining) && DevicePathNodeLength(Remaining) == sizeof(ACPI_ADR_DEVICE_PATH)) {
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// The controller's PCI I/O, opened and closed by the driver binding that manages it.
VX_OUT_OF_LINE EFI_STATUS OpenPciIoByDriver(EFI_HANDLE DriverBindingHandle, EFI_HANDLE Controller,
                                            EFI_PCI_IO_PROTOCOL** PciIo) {
  return VX_TRACED_OPEN_PROTOCOL(Controller, &gEfiPciIoProtocolGuid, reinterpret_cast<VOID**>(PciIo),
                                 DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

VX_OUT_OF_LINE VOID ClosePciIoByDriver(EFI_HANDLE DriverBindingHandle, EFI_HANDLE Controller) {
  VX_TRACED_CLOSE_PROTOCOL(Controller, &gEfiPciIoProtocolGuid, DriverBindingHandle, Controller);
}

// The child's device path on the child handle: put on, taken off.
EFI_STATUS InstallChildDevicePath(DeviceContext* Ctx) {
  return InstallProtocol(&Ctx->Handle, &gEfiDevicePathProtocolGuid, Ctx->GopDevicePath);
}

EFI_STATUS UninstallChildDevicePath(DeviceContext* Ctx) {
  return UninstallProtocol(Ctx->Handle, &gEfiDevicePathProtocolGuid, Ctx->GopDevicePath);
}

// Removes the child: its GOP first (a consumer may refuse to let go, and
// then nothing else changes), then the child open of PCI I/O and the device
// path, which takes the handle away.
EFI_STATUS TearDownChild(DeviceContext* Ctx) {
  if (Ctx->Handle == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = VxGopTeardown(Ctx);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = UninstallChildDevicePath(Ctx);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Ctx->Handle = nullptr;
  FreePool(Ctx->GopDevicePath);
  Ctx->GopDevicePath = nullptr;
  return EFI_SUCCESS;
}

// Releases the controller, in reverse order of Start.
VOID ReleaseController(DeviceContext* Ctx, EFI_HANDLE Controller, bool AttributesSaved,
                       bool ContextInstalled) {
  if (ContextInstalled) {
    UninstallProtocol(Controller, &gVxDeviceContextGuid, Ctx);
  }
  BltReleaseController(Ctx);
  if (Ctx->PciIo != nullptr) {
    // The controller is handed back whatever happens; a refused restore is
    // tried once more so that it is not left decoding with bus mastering on.
    // A DMA engine still presumed hung keeps bus mastering off: its late
    // transfer must not reach memory whose mapping was released.
    const UINT64 Restored = Ctx->DmaEngineHung ? Ctx->SavedPciAttributes & ~EFI_PCI_IO_ATTRIBUTE_BUS_MASTER
                                               : Ctx->SavedPciAttributes;
    for (UINT32 Attempt = 0; AttributesSaved && Attempt < 2; Attempt++) {
      if (!EFI_ERROR(Ctx->PciIo->Attributes(Ctx->PciIo, EfiPciIoAttributeOperationSet, Restored, nullptr))) {
        Ctx->BusMasterStopped |= Ctx->DmaEngineHung;
        break;
      }
    }
    // Mappings a call could not give back go now, each tried once more; one
    // a transfer may still reach only once bus mastering is off.
    ReleaseHeldMappings(Ctx);
    // (A device that left the bus runs nothing more; one that comes back is reset.)
    if (Ctx->DmaEngineHung && !Ctx->DeviceGone) {
      gLateDmaController = reinterpret_cast<UINTN>(Controller) | (Ctx->HungDmaToHost ? 1 : 0);
    }
    ReleaseStagingBuffer(Ctx);
    ClosePciIoByDriver(gVxDriverBinding.DriverBindingHandle, Controller);
  }
  FreePool(Ctx->GopDevicePath);
  FreePool(Ctx->ModeData);
  FreePool(Ctx);
}

// The child's device path: the controller's path plus the display's _ADR
// node, or plus the caller's first node when one was asked for.
EFI_DEVICE_PATH_PROTOCOL* BuildChildDevicePath(EFI_DEVICE_PATH_PROTOCOL* Parent,
                                               const EFI_DEVICE_PATH_PROTOCOL* Remaining) {
  ACPI_ADR_DEVICE_PATH AdrNode;
  AdrNode.Header.Type = ACPI_DEVICE_PATH;
  AdrNode.Header.SubType = ACPI_ADR_DP;
  SetDevicePathNodeLength(&AdrNode.Header, sizeof(AdrNode));
  AdrNode.ADR = kGopChildAdr;
  return AppendDevicePathNode(Parent, Remaining != nullptr ? Remaining : &AdrNode.Header);
}

// The controller this driver already manages, or nullptr.
DeviceContext* BoundContext(EFI_HANDLE Controller) {
  DeviceContext* Ctx = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gVxDeviceContextGuid, reinterpret_cast<VOID**>(&Ctx))) ||
      Ctx == nullptr || Ctx->Signature != kDeviceContextSignature) {
    return nullptr;
  }
  return Ctx;
}

// A controller started with an end node has no child yet; a later connect
// that asks for one (no remaining path, or the display's node) gets it.
bool WantsMissingChild(const DeviceContext* Ctx, const EFI_DEVICE_PATH_PROTOCOL* Remaining) {
  return Ctx->Handle == nullptr && (Remaining == nullptr || !IsDevicePathEnd(Remaining));
}

// The parent's device path, then, unless Remaining is an end node (which asks
// for no child: the mode list alone), the child: its device path on a new
// handle, then its GOP. On failure nothing of the child stays.
EFI_STATUS MakeChild(DeviceContext* Ctx, EFI_DRIVER_BINDING_PROTOCOL* This,
                     EFI_DEVICE_PATH_PROTOCOL* Remaining) {
  EFI_DEVICE_PATH_PROTOCOL* ParentDevicePath = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Ctx->ControllerHandle, &gEfiDevicePathProtocolGuid,
                                          reinterpret_cast<VOID**>(&ParentDevicePath));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Remaining != nullptr && IsDevicePathEnd(Remaining)) {
    return VxModeListSetup(Ctx);
  }
  Ctx->GopDevicePath = BuildChildDevicePath(ParentDevicePath, Remaining);
  if (Ctx->GopDevicePath == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ctx->Handle = nullptr;
  Status = InstallChildDevicePath(Ctx);
  if (!EFI_ERROR(Status)) {
    Status = VxGopProduceChild(Ctx, This);
    if (!EFI_ERROR(Status)) {
      return EFI_SUCCESS;
    }
    UninstallChildDevicePath(Ctx);
  }
  Ctx->Handle = nullptr;
  FreePool(Ctx->GopDevicePath);
  Ctx->GopDevicePath = nullptr;
  return Status;
}

// The child of a controller that is already bound; on failure the controller
// stays bound as it was.
EFI_STATUS AddChild(DeviceContext* Ctx, EFI_DRIVER_BINDING_PROTOCOL* This,
                    EFI_DEVICE_PATH_PROTOCOL* Remaining) {
  if (!WantsMissingChild(Ctx, Remaining)) {
    return EFI_ALREADY_STARTED;
  }
  return MakeChild(Ctx, This, Remaining);
}

// The controller's context when this image made it, else nullptr.
DeviceContext* OwnContext(EFI_HANDLE Controller) {
  DeviceContext* Ctx = BoundContext(Controller);
  return Ctx != nullptr && Ctx->Owner == &gVxDriverBinding ? Ctx : nullptr;
}

// A refused unload puts back what it took: a GOP taken off goes back on its
// child (its consumers connected again); a controller that was stopped, or
// lost its GOP in a Stop that failed part-way, is connected again, consumers
// included (there a new GOP and a mode set cannot be helped).
VOID PutBackControllers(EFI_HANDLE* Handles, UINTN Count) {
  EFI_HANDLE ThisDriver[] = {gVxDriverBinding.DriverBindingHandle, nullptr};
  for (UINTN i = 0; i < Count; i++) {
    if (Handles[i] == nullptr) {
      continue;
    }
    DeviceContext* Ctx = OwnContext(Handles[i]);
    if (Ctx != nullptr && Ctx->GraphicsOutput.Mode != nullptr) {
      VxGopReinstate(Ctx);
    } else if (Ctx == nullptr || Ctx->Handle != nullptr) {
      gBS->ConnectController(Handles[i], ThisDriver, nullptr, TRUE);
    }
  }
}

// What the entry installed in one call, taken off the image handle in one.
EFI_STATUS UninstallBindingAndNames(EFI_HANDLE ImageHandle) {
  return gBS->UninstallMultipleProtocolInterfaces(
      ImageHandle, &gEfiDriverBindingProtocolGuid, &gVxDriverBinding, &gEfiComponentNameProtocolGuid,
      &gVxComponentName, &gEfiComponentName2ProtocolGuid, &gVxComponentName2, nullptr);
}

}  // namespace

EFI_STATUS VxReadBarDescriptor(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 BarIndex, UINT64* Minimum, UINT64* Length) {
  VOID* Resources = nullptr;
  EFI_STATUS Status = PciIo->GetBarAttributes(PciIo, BarIndex, nullptr, &Resources);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Resources == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  const auto* Descriptor = static_cast<const EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR*>(Resources);
  if (Descriptor->Desc != ACPI_ADDRESS_SPACE_DESCRIPTOR) {
    Status = EFI_DEVICE_ERROR;
  } else {
    if (Minimum != nullptr) *Minimum = ReadUnaligned64(&Descriptor->AddrRangeMin);
    if (Length != nullptr) *Length = ReadUnaligned64(&Descriptor->AddrLen);
  }
  FreePool(Resources);
  return Status;
}

DeviceContext* DeviceContextFromGop(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop) {
  auto* Ctx = reinterpret_cast<DeviceContext*>(reinterpret_cast<UINT8*>(Gop) -
                                               offsetof(DeviceContext, GraphicsOutput));
  VX_ASSERT_MSG(Ctx->Signature == kDeviceContextSignature, "CR has Bad Signature");
  return Ctx;
}

EFI_STATUS EFIAPI vxefiVideoControllerDriverSupported(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                      EFI_HANDLE Controller,
                                                      EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
  EFI_STATUS Status = OpenPciIoByDriver(This->DriverBindingHandle, Controller, &PciIo);
  if (Status == EFI_ALREADY_STARTED) {
    // Already ours: supported again only to make a child it does not have yet.
    const DeviceContext* Ctx = BoundContext(Controller);
    if (Ctx != nullptr && CheckRemainingDevicePath(RemainingDevicePath) == EFI_SUCCESS &&
        WantsMissingChild(Ctx, RemainingDevicePath)) {
      return EFI_SUCCESS;
    }
    return Status;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Config[16];
  Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, 16, Config);
  if (!EFI_ERROR(Status)) {
    const UINT16 VendorId = static_cast<UINT16>(Config[kPciVendorIdOffset / 4]);
    const UINT16 DeviceId = static_cast<UINT16>(Config[kPciDeviceIdOffset / 4] >> 16);
    if (VendorId != SupportedVendorId || DeviceId != SupportedDeviceId) {
      Status = EFI_UNSUPPORTED;
    } else {
      VX_DEBUG(DEBUG_INFO, "VXGPU Supported\n");
      Status = CheckRemainingDevicePath(RemainingDevicePath);
    }
  }
  ClosePciIoByDriver(This->DriverBindingHandle, Controller);
  return Status;
}

EFI_STATUS EFIAPI vxefiVideoControllerDriverStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                                  EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  VX_DEBUG(DEBUG_INFO, "vxefiVideoControllerDriverStart.1.11 \n");
  VX_DEBUG(DEBUG_INFO, "vx5310gop-x8664le-1-1.0.6-20210510.1728\n");

  EFI_STATUS Status = CheckRemainingDevicePath(RemainingDevicePath);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (DeviceContext* Bound = BoundContext(Controller)) {
    // Ours only when this image made the context (and so holds the PCI I/O).
    if (Bound != OwnContext(Controller)) {
      return EFI_ACCESS_DENIED;
    }
    return AddChild(Bound, This, RemainingDevicePath);
  }

  auto* Ctx = static_cast<DeviceContext*>(AllocateZeroPool(sizeof(DeviceContext)));
  if (Ctx == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ctx->Signature = kDeviceContextSignature;
  Ctx->ControllerHandle = Controller;
  Ctx->Owner = &gVxDriverBinding;
  // A list an earlier binding left running (its wait ran out, and so did
  // Stop's) may keep the drawing engine busy, and words written to it then
  // are lost: it is presumed busy until it reads idle.
  Ctx->DrawEngineHung = TRUE;
  if (TakeLateDma(Controller, &Ctx->HungDmaToHost)) {
    Ctx->DmaEngineHung = TRUE;
    Ctx->BusMasterStopped = TRUE;
  }
  const UINT64 Withheld = Ctx->BusMasterStopped ? EFI_PCI_IO_ATTRIBUTE_BUS_MASTER : 0;

  bool AttributesSaved = false;
  bool ContextInstalled = false;
  EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
  UINT16 Command = 0;
  UINT16 DeviceId = 0;
  UINT32 Bar0 = 0;
  UINT32 GpuStatus = 0;
  UINT64 BarLength = 0;
  EFI_STATUS EnableStatus;
  BoardVariantId Variant;

  Status = OpenPciIoByDriver(This->DriverBindingHandle, Controller, &PciIo);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Ctx->PciIo = PciIo;

  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Ctx->SavedPciAttributes);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }

  // A refused enable changed nothing: the command register is not written
  // and there is nothing to restore.
  EnableStatus =
      PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, kStartAttributes & ~Withheld, nullptr);
  if (EFI_ERROR(EnableStatus)) {
    // A platform gives the legacy VGA ranges to one display only: beside
    // another one (a management controller's VGA) the card is enabled
    // without them, which the GOP does not need.
    const EFI_STATUS PlainStatus = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable,
                                                     EFI_PCI_DEVICE_ENABLE & ~Withheld, nullptr);
    if (!EFI_ERROR(PlainStatus)) {
      VX_DEBUG(DEBUG_INFO, "VGA ranges held by another display, enabled without them\n");
      EnableStatus = PlainStatus;
    }
  }
  VX_DEBUG(DEBUG_INFO, "EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY Status = %x\n", static_cast<UINT32>(EnableStatus));
  if (EFI_ERROR(EnableStatus)) {
    Status = EnableStatus;
    goto Fail;
  }
  AttributesSaved = true;

  PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, kPciCommandOffset, 1, &Command);
  VX_DEBUG(DEBUG_ERROR, "In Driver, line %d. command 0x%x\n", __LINE__, Command);
  PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, kPciDeviceIdOffset, 1, &DeviceId);
  VX_DEBUG(DEBUG_ERROR, "In Driver, line %d. deviceid 0x%x\n", __LINE__, DeviceId);

  Command = Withheld != 0 ? kPciCommandIoMemBusMaster & ~kPciCommandBusMaster : kPciCommandIoMemBusMaster;
  PciIo->Pci.Write(PciIo, EfiPciIoWidthUint16, kPciCommandOffset, 1, &Command);
  PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, kPciCommandOffset, 1, &Command);
  VX_DEBUG(DEBUG_ERROR, "In Driver, line %d. command 0x%x\n", __LINE__, Command);

  // The board variant is read from this dword: an unread one would pass
  // for a 32-bit BAR.
  Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, kPciBar0Offset, 1, &Bar0);
  VX_DEBUG(DEBUG_ERROR, "In Driver, line %d. Bar0 0x10 Value = 0x%x\n", __LINE__, Bar0);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  // A BAR dword of all ones is no board variant but a device that has gone.
  if (VxDeviceGone(Ctx, Bar0)) {
    Status = EFI_DEVICE_ERROR;
    goto Fail;
  }

  if ((Bar0 & kBar0Is64Bit) != 0) {
    Variant = kBoard64BitBar;
    VX_DEBUG(DEBUG_INFO, "vbios 64bit version\n");
  } else {
    Status = VxReadBarDescriptor(PciIo, 0, nullptr, &BarLength);
    if (EFI_ERROR(Status)) {
      VX_DEBUG(DEBUG_ERROR, "Get mem bar 0 atrribute failed\n");
      goto Fail;
    }
    if (BarLength == kEmbeddedVideoBarBytes) {
      Variant = kBoardEmbedded;
      VX_DEBUG(DEBUG_INFO, "vbios embed version\n");
    } else {
      Variant = kBoard32BitBar;
      VX_DEBUG(DEBUG_INFO, "vbios 32bit version\n");
    }
  }
  // The BAR slots of the register BAR and the PCIe block on each board.
  Ctx->BoardVariant = Variant;
  Ctx->RegisterBarIndex = kBoardBars[Variant].Register;
  Ctx->PcieBarIndex = kBoardBars[Variant].Pcie;

  Status = VxReadBarDescriptor(PciIo, VxPciIoBar(Ctx, Ctx->RegisterBarIndex), nullptr, &BarLength);
  if (EFI_ERROR(Status)) {
    VX_DEBUG(DEBUG_ERROR, "Get reg bar atrribute failed\n");
    goto Fail;
  }
  Ctx->FullRegisterBar = BarLength != kHalfRegisterBarBytes;
  Ctx->RegisterBarBytes = BarLength;

  // The zoom strap decides whether the display is programmed: a status that
  // was not read decides nothing.
  if (ReadRegister(VX_TRACE_BARS(Ctx), vxreg::GPU_STATUS_REG, &GpuStatus) != 0 ||
      VxDeviceGone(Ctx, GpuStatus)) {
    Status = EFI_DEVICE_ERROR;
    goto Fail;
  }
  VX_DEBUG(DEBUG_INFO, "GPU_STATUS_REG = %x\n", GpuStatus);
  if ((GpuStatus & vxreg::GPU_STATUS_ZOOM_BIT) != 0) {
    VX_DEBUG(DEBUG_INFO, "Zoom Flag is 1\n");
    Ctx->ZoomFlag = TRUE;
  } else {
    Ctx->ZoomFlag = FALSE;
  }

  Status = InstallProtocol(&Controller, &gVxDeviceContextGuid, Ctx);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  ContextInstalled = true;

  // The child and its GOP (the GOP production: the mode list, the GOP
  // constructor with its mode set, the GOP's installation).
  Status = MakeChild(Ctx, This, RemainingDevicePath);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  return EFI_SUCCESS;

Fail:
  ReleaseController(Ctx, Controller, AttributesSaved, ContextInstalled);
  return Status;
}

EFI_STATUS EFIAPI vxefiVideoControllerDriverStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                                 UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer) {
  (void)This;
  (void)ChildHandleBuffer;
  VX_DEBUG(DEBUG_INFO, "vxefiVideoControllerDriverStop\n");

  // A context that is not there, or not one of this driver's, is nothing to stop.
  DeviceContext* Ctx = BoundContext(Controller);
  // From an event while a call of this controller waits for an engine: refused.
  if (Ctx == nullptr || Ctx->WaitYielding) {
    return EFI_DEVICE_ERROR;
  }
  // The driver model first stops the children, then the controller; a single
  // call without children while one still exists does both.
  const EFI_STATUS Status = TearDownChild(Ctx);
  if (EFI_ERROR(Status) || NumberOfChildren > 0) {
    return Status;
  }
  // An engine presumed hung is brought back before the controller goes, so
  // that no done status of a late transfer greets the next Start.
  if (Ctx->DmaEngineHung || Ctx->DrawEngineHung) {
    VxEngineTpl Tpl(Ctx);
    (void)VxRecoverEngines(Ctx);
  }
  ReleaseController(Ctx, Controller, true, true);
  return EFI_SUCCESS;
}

// Disconnects the driver from every controller it manages, then takes its
// protocols off the image handle, so the image can be unloaded and reloaded.
// All or nothing: first every GOP comes off its child, which asks each
// consumer to let go while nothing else has changed; when one refuses, the
// GOPs already taken off go back on (the same interfaces on the same
// handles, the screens untouched) and their consumers are connected again.
// Only then are the controllers stopped.
EFI_STATUS EFIAPI vxefiUnload(EFI_HANDLE ImageHandle) {
  // Both are written by a successful search and read only after one.
  UINTN Count;
  EFI_HANDLE* Handles;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gVxDeviceContextGuid, nullptr, &Count, &Handles);
  if (!EFI_ERROR(Status)) {
    // Another copy of the driver (the one a card's option ROM started, say)
    // may manage other boards, whose contexts carry the same GUID: their
    // handles are left out of everything below.
    for (UINTN i = 0; i < Count; i++) {
      DeviceContext* Ctx = OwnContext(Handles[i]);
      if (Ctx == nullptr) {
        Handles[i] = nullptr;
      } else if (!EFI_ERROR(Status)) {
        Status = VxGopWithdraw(Ctx, true);
      }
    }
    UINTN Stopped = 0;
    for (; Stopped < Count && !EFI_ERROR(Status); Stopped++) {
      if (Handles[Stopped] != nullptr) {
        Status = gBS->DisconnectController(Handles[Stopped], ImageHandle, nullptr);
      }
    }
    if (EFI_ERROR(Status)) {
      PutBackControllers(Handles, Count);
    }
    FreePool(Handles);
  }
  // Only "none found" means no controller of this image is bound; after any
  // other error the image must stay, or a bound GOP would point into freed
  // memory.
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    return Status;
  }
  Status = UninstallBindingAndNames(ImageHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return UninstallProtocol(ImageHandle, &gEfiDriverSupportedEfiVersionProtocolGuid, &gVxSupportedEfiVersion);
}

EFI_STATUS EFIAPI vxefiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  VX_DEBUG(DEBUG_INFO, "vxefiEntry\n");
  // A fresh image knows of no transfer (a simulator may enter the same image again).
  gLateDmaController = 0;

  EFI_STATUS Status = EfiLibInstallDriverBindingComponentName2(
      ImageHandle, SystemTable, &gVxDriverBinding, ImageHandle, &gVxComponentName, &gVxComponentName2);
  VX_ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_HANDLE Handle = ImageHandle;
  Status = InstallProtocol(&Handle, &gEfiDriverSupportedEfiVersionProtocolGuid, &gVxSupportedEfiVersion);
  VX_ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    // The image is about to be unloaded: nothing may keep pointing into it.
    UninstallBindingAndNames(ImageHandle);
    return Status;
  }

  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                     reinterpret_cast<VOID**>(&LoadedImage))) &&
      LoadedImage != nullptr) {
    LoadedImage->Unload = vxefiUnload;
  }
  return Status;
}
