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

UINT32 MemAccess32(DeviceContext* Ctx, bool Write, UINT32 BarOffset, UINT32* Value) {
  auto Access = Write ? Ctx->PciIo->Mem.Write : Ctx->PciIo->Mem.Read;
  Access(Ctx->PciIo, EfiPciIoWidthFillUint32, Ctx->RegisterBarIndex, BarOffset, 1, Value);
  return 0;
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
    if (Result == kRegisterSwitchTimeout) {
      RestoreRegisterWindow(Ctx);
    }
    return Result;
  }
  MemAccess32(Ctx, Write, Offset - vxreg::kRegisterUpperHalf, Value);
  Result = RestoreRegisterWindow(Ctx);
  if (Result != 0) {
    VX_DEBUG(DEBUG_ERROR, "rvc510SetPCIERegionInBoundBar failed\n");
    return Result;
  }
  return 0;
}

}  // namespace

// A BAR that spans the register space reaches the upper half directly; a
// 16 MiB one through the window, when the BAR has a controller number; any
// other shorter BAR not at all (those accesses fall outside it).
bool UpperRegistersReachable(const DeviceContext* Ctx) {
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

VOID ModifyRegister(DeviceContext* Ctx, UINT32 Offset, UINT32 KeepMask, UINT32 SetBits) {
  UINT32 Value = 0;
  ReadRegister(Ctx, Offset, &Value);
  WriteRegister(Ctx, Offset, (Value & KeepMask) | SetBits);
}

EFI_STATUS WritePcieRegister(DeviceContext* Ctx, UINT32 Offset, UINT32 Value) {
  return Ctx->PciIo->Mem.Write(Ctx->PciIo, EfiPciIoWidthFillUint32, Ctx->PcieBarIndex, Offset, 1, &Value);
}

EFI_STATUS ReadPcieRegister(DeviceContext* Ctx, UINT32 Offset, UINT32* Value) {
  return Ctx->PciIo->Mem.Read(Ctx->PciIo, EfiPciIoWidthFillUint32, Ctx->PcieBarIndex, Offset, 1, Value);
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
  WritePcieRegister(Ctx, vxreg::PCIE_REGION_SELECT, Select);
  WritePcieRegister(Ctx, vxreg::PCIE_REGION_TARGADDR_L, TargetLow);
  WritePcieRegister(Ctx, vxreg::PCIE_REGION_TARGADDR_H, TargetHigh);
  WritePcieRegister(Ctx, vxreg::PCIE_REGION_TYPE, Type);
  WritePcieRegister(Ctx, vxreg::PCIE_REGION_CTRL, Control);
  VX_DEBUG(DEBUG_INFO,
           "PCIE_REGION_SELECT write %x \nPCIE_REGION_TARGADDR_L write %x\nPCIE_REGION_TARGADDR_H write "
           "%x\nPCIE_REGION_TYPE write %x\nPCIE_REGION_CTRL write %x\n",
           Select, TargetLow, TargetHigh, Type, Control);

  for (UINT32 Try = 0; Try < kInboundReadbackTries; Try++) {
    UINT32 ReadBack = 0;
    ReadPcieRegister(Ctx, vxreg::PCIE_REGION_TARGADDR_L, &ReadBack);
    VX_DEBUG(DEBUG_ERROR, "RVC510REG_PCIE_REGION_TARGADDR_L %d\n", Try);
    if (ReadBack == TargetLow) {
      return 0;
    }
  }
  VX_DEBUG(DEBUG_ERROR, "[%s] switch inbound bar timeout\n", "rvc510SetPCIERegionInBoundBarInnerNolock");
  return kRegisterSwitchTimeout;
}
