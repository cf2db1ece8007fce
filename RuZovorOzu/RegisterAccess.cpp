// SPDX-License-Identifier: BSD-2-Clause-Patent
// Chip register and PCIe-block access. The register BAR is 16 MiB on some
// boards while the chip's register space is 32 MiB; there the upper half is
// reached by retargeting the BAR's PCIe inbound region for one access.
#include "RuZovorOzu/VxRegisters.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"

namespace {

constexpr UINT32 kInboundReadbackTries = 51;
constexpr UINT32 kNoControllerBar = 0xFFFFFFFF;
constexpr UINT32 kWindowRestoreAttempts = 2;
constexpr UINT32 kAllOnes = 0xFFFFFFFF;
constexpr UINT32 kPciVendorIdOffset = 0x00;
constexpr UINT16 kNoDeviceVendorId = 0xFFFF;
constexpr UINT32 kVendorIdReadAttempts = 2;

// PCI I/O BAR index -> the PCIe controller's own BAR (and region) number.
constexpr UINT32 ControllerBarNumber(UINT32 BarIndex) {
  switch (BarIndex) {
    case 1:
      return 1;
    case 3:
      return 5;
    default:
      return kNoControllerBar;
  }
}

bool IsWindowed(const DeviceContext* Ctx, UINT32 Offset) {
  return !Ctx->FullRegisterBar && Offset >= vxreg::kRegisterUpperHalf;
}

// Windowed accesses run at TPL_NOTIFY so that a Blt from an event cannot
// reach the register BAR while it shows the upper half.
struct ScopedNotifyTpl {
  EFI_TPL Old;
  ScopedNotifyTpl() : Old(gBS->RaiseTPL(TPL_NOTIFY)) {}
  ~ScopedNotifyTpl() { gBS->RestoreTPL(Old); }
};

// One 32-bit access of the register BAR. An access the bus refused is tried
// once more; a second refusal is counted, so that a sequence can tell it
// did not reach the chip whole.
UINT32 MemAccess32(DeviceContext* Ctx, bool Write, UINT32 BarOffset, UINT32* Value) {
  for (UINT32 Attempt = 0; Attempt < 2; Attempt++) {
    if (!EFI_ERROR(VxBarAccess32(Ctx, Write, Ctx->RegisterBarIndex, BarOffset, Value))) {
      return 0;
    }
    // Past the end of a register BAR too short for the register space the
    // access goes nowhere, as the board is built: no bus fault to try again.
    if (BarOffset >= Ctx->RegisterBarBytes) {
      return kRegisterAccessFailed;
    }
  }
  Ctx->RegisterAccessFailures++;
  return kRegisterAccessFailed;
}

// A region register write the bus refused is tried once more.
bool WriteRegionRegister(DeviceContext* Ctx, UINT32 Offset, UINT32 Value) {
  if (!EFI_ERROR(WritePcieRegister(Ctx, Offset, Value)) ||
      !EFI_ERROR(WritePcieRegister(Ctx, Offset, Value))) {
    return true;
  }
  Ctx->RegisterAccessFailures++;
  return false;
}

// Brings the window back to its resting target; a switch that did not take
// (a lost write, a late read-back) is tried once more. When the window
// stays open, the device is marked failed: every direct access through the
// register BAR would reach a register 16 MiB higher than meant.
UINT32 RestoreRegisterWindow(DeviceContext* Ctx) {
  UINT32 Result = 0;
  for (UINT32 Attempt = 0; Attempt < kWindowRestoreAttempts; Attempt++) {
    Result = rvc510SetPCIERegionInBoundBarInnerNolock(Ctx, Ctx->RegisterBarIndex, vxreg::kRegisterDeviceBase);
    if (Result == 0) {
      return 0;
    }
  }
  Ctx->RegisterWindowFailed = TRUE;
  return Result;
}

// One register access with the window opened and closed around it when the
// offset needs it. Nothing reaches the register BAR while the window is
// known to be stuck open.
UINT32 RegisterAccess(DeviceContext* Ctx, bool Write, UINT32 Offset, UINT32* Value) {
  if (Ctx->DeviceGone) {
    return kRegisterAccessFailed;
  }
  if (Ctx->RegisterWindowFailed) {
    return kRegisterSwitchTimeout;
  }
  if (!IsWindowed(Ctx, Offset)) {
    return MemAccess32(Ctx, Write, Offset, Value);
  }
  ScopedNotifyTpl Tpl;
  UINT32 Result =
      rvc510SetPCIERegionInBoundBarInnerNolock(Ctx, Ctx->RegisterBarIndex, vxreg::kRegisterUpperWindow);
  if (Result != 0) {
    VX_DEBUG(DEBUG_ERROR, "rvc510SetPCIERegionInBoundBar failed\n");
    // The region registers were written: the window may be open already.
    // The access was not made, and a sequence must tell, as for a refusal.
    if (Result != kRegisterUnsupportedBar) {
      Ctx->RegisterAccessFailures++;
      RestoreRegisterWindow(Ctx);
    }
    return Result;
  }
  const UINT32 AccessResult = MemAccess32(Ctx, Write, Offset - vxreg::kRegisterUpperHalf, Value);
  Result = RestoreRegisterWindow(Ctx);
  if (Result != 0) {
    VX_DEBUG(DEBUG_ERROR, "rvc510SetPCIERegionInBoundBar failed\n");
    return Result;
  }
  return AccessResult;
}

// The device's vendor ID; a read the bus refused is made once more.
bool ReadVendorId(DeviceContext* Ctx, UINT16* VendorId) {
  for (UINT32 Attempt = 0; Attempt < kVendorIdReadAttempts; Attempt++) {
    if (!EFI_ERROR(Ctx->PciIo->Pci.Read(Ctx->PciIo, EfiPciIoWidthUint16, kPciVendorIdOffset, 1, VendorId))) {
      return true;
    }
  }
  return false;
}

VOID MarkDeviceGone(DeviceContext* Ctx) {
  VX_DEBUG(DEBUG_ERROR, "VX5310: the device is gone\n");
  Ctx->DeviceGone = TRUE;
}

}  // namespace

// All ones beside a vendor ID that cannot be read is taken for a device that
// has gone: some platforms report a removed device's configuration reads as
// errors, and nothing read from it can be trusted either way.
bool VxDeviceGone(DeviceContext* Ctx, UINT32 Value) {
  if (Ctx->DeviceGone) {
    return true;
  }
  if (Value != kAllOnes) {
    return false;
  }
  UINT16 VendorId = 0;
  if (ReadVendorId(Ctx, &VendorId) && VendorId != kNoDeviceVendorId) {
    return false;
  }
  MarkDeviceGone(Ctx);
  return true;
}

bool VxDevicePresent(DeviceContext* Ctx) {
  if (Ctx->DeviceGone) {
    return false;
  }
  UINT16 VendorId = 0;
  if (!ReadVendorId(Ctx, &VendorId)) {
    return false;
  }
  if (VendorId == kNoDeviceVendorId) {
    MarkDeviceGone(Ctx);
    return false;
  }
  return true;
}

// A BAR that spans the register space reaches the upper half directly; a
// 16 MiB one through the window, when the BAR has a controller number; any
// other shorter BAR not at all (those accesses fall outside it).
VX_OUT_OF_LINE_ON_X64 bool UpperRegistersReachable(const DeviceContext* Ctx) {
  if (Ctx->FullRegisterBar) {
    return Ctx->RegisterBarBytes >= vxreg::kRegisterSpaceSize;
  }
  return ControllerBarNumber(Ctx->RegisterBarIndex) != kNoControllerBar;
}

// Read only: the region the last switch selected, and its target.
bool RegisterWindowAtRest(DeviceContext* Ctx) {
  if (!Ctx->RegisterWindowFailed) {
    return true;
  }
  const UINT32 BarNumber = ControllerBarNumber(Ctx->RegisterBarIndex);
  UINT32 Select = 0;
  UINT32 TargetLow = 0;
  if (BarNumber == kNoControllerBar || EFI_ERROR(ReadPcieRegister(Ctx, vxreg::PCIE_REGION_SELECT, &Select)) ||
      Select != (vxreg::PCIE_REGION_SELECT_ENABLE | BarNumber) ||
      EFI_ERROR(ReadPcieRegister(Ctx, vxreg::PCIE_REGION_TARGADDR_L, &TargetLow)) ||
      TargetLow != static_cast<UINT32>(vxreg::kRegisterDeviceBase)) {
    return false;
  }
  Ctx->RegisterWindowFailed = FALSE;
  return true;
}

bool RecoverRegisterWindow(DeviceContext* Ctx) {
  if (RegisterWindowAtRest(Ctx)) {
    return true;
  }
  ScopedNotifyTpl Tpl;
  if (rvc510SetPCIERegionInBoundBarInnerNolock(Ctx, Ctx->RegisterBarIndex, vxreg::kRegisterDeviceBase) != 0) {
    return false;
  }
  Ctx->RegisterWindowFailed = FALSE;
  return true;
}

UINT32 WriteRegister(DeviceContext* Ctx, UINT32 Offset, UINT32 Value) {
  return RegisterAccess(Ctx, true, Offset, &Value);
}

UINT32 ReadRegister(DeviceContext* Ctx, UINT32 Offset, UINT32* Value) {
  return RegisterAccess(Ctx, false, Offset, Value);
}

// No register the driver modifies reads all ones on a working chip (the
// HDMI blocks' registers hold one byte each): all ones there is a device
// that may have gone, and its vendor ID is asked.
UINT32 ModifyRegister(DeviceContext* Ctx, UINT32 Offset, UINT32 KeepMask, UINT32 SetBits) {
  UINT32 Value = 0;
  const UINT32 Result = ReadRegister(Ctx, Offset, &Value);
  if (Result != 0) {
    return Result;
  }
  if (VxDeviceGone(Ctx, Value)) {
    return kRegisterAccessFailed;
  }
  return WriteRegister(Ctx, Offset, (Value & KeepMask) | SetBits);
}

namespace {

// One 32-bit access of the PCIe block; nothing reaches a device that has gone.
EFI_STATUS PcieAccess(DeviceContext* Ctx, bool Write, UINT32 Offset, UINT32* Value) {
  if (Ctx->DeviceGone) {
    return EFI_DEVICE_ERROR;
  }
  return VxBarAccess32(Ctx, Write, Ctx->PcieBarIndex, Offset, Value);
}

}  // namespace

EFI_STATUS VxBarAccess32(DeviceContext* Ctx, bool Write, UINT8 Slot, UINT32 Offset, UINT32* Value) {
  const auto Access = Write ? Ctx->PciIo->Mem.Write : Ctx->PciIo->Mem.Read;
  return Access(Ctx->PciIo, EfiPciIoWidthFillUint32, VxPciIoBar(Ctx, Slot), Offset, 1, Value);
}

EFI_STATUS WritePcieRegister(DeviceContext* Ctx, UINT32 Offset, UINT32 Value) {
  return PcieAccess(Ctx, true, Offset, &Value);
}

EFI_STATUS ReadPcieRegister(DeviceContext* Ctx, UINT32 Offset, UINT32* Value) {
  return PcieAccess(Ctx, false, Offset, Value);
}

// Retarget the register BAR's inbound region, then confirm the low half of
// the target by reading it back; the region is shared state of the chip.
UINT32 rvc510SetPCIERegionInBoundBarInnerNolock(DeviceContext* Ctx, UINT32 BarIndex, UINT64 TargetAddress) {
  const UINT32 BarNumber = ControllerBarNumber(BarIndex);
  if (BarNumber == kNoControllerBar) {
    VX_DEBUG(DEBUG_ERROR, "unsupported barno %d.\n", BarIndex);
    return kRegisterUnsupportedBar;
  }
  VX_DEBUG(DEBUG_INFO, "[%s] barno %d, targAddr = 0x%llx.\n", "rvc510SetPCIERegionInBoundBarInnerNolock",
           BarNumber, TargetAddress);

  const UINT32 Select = vxreg::PCIE_REGION_SELECT_ENABLE | BarNumber;
  const UINT32 TargetLow = static_cast<UINT32>(TargetAddress);
  const UINT32 TargetHigh = static_cast<UINT32>(TargetAddress >> 32);
  const UINT32 Type = 0;
  const UINT32 Control = vxreg::PCIE_REGION_CTRL_ENABLE | (BarNumber << 8);
  // Every write is made; a region set up from part of them is no switch.
  bool Written = WriteRegionRegister(Ctx, vxreg::PCIE_REGION_SELECT, Select);
  Written &= WriteRegionRegister(Ctx, vxreg::PCIE_REGION_TARGADDR_L, TargetLow);
  Written &= WriteRegionRegister(Ctx, vxreg::PCIE_REGION_TARGADDR_H, TargetHigh);
  Written &= WriteRegionRegister(Ctx, vxreg::PCIE_REGION_TYPE, Type);
  Written &= WriteRegionRegister(Ctx, vxreg::PCIE_REGION_CTRL, Control);
  VX_DEBUG(DEBUG_INFO,
           "PCIE_REGION_SELECT write %x \nPCIE_REGION_TARGADDR_L write %x\nPCIE_REGION_TARGADDR_H write "
           "%x\nPCIE_REGION_TYPE write %x\nPCIE_REGION_CTRL write %x\n",
           Select, TargetLow, TargetHigh, Type, Control);

  for (UINT32 Try = 0; Try < kInboundReadbackTries; Try++) {
    UINT32 ReadBack = 0;
    ReadPcieRegister(Ctx, vxreg::PCIE_REGION_TARGADDR_L, &ReadBack);
    VX_DEBUG(DEBUG_ERROR, "RVC510REG_PCIE_REGION_TARGADDR_L %d\n", Try);
    if (ReadBack == TargetLow) {
      return Written ? 0 : kRegisterAccessFailed;
    }
    if (VxDeviceGone(Ctx, ReadBack)) {
      break;
    }
  }
  VX_DEBUG(DEBUG_ERROR, "[%s] switch inbound bar timeout\n", "rvc510SetPCIERegionInBoundBarInnerNolock");
  return kRegisterSwitchTimeout;
}
