// SPDX-License-Identifier: BSD-2-Clause-Patent
// The emulated board's private control protocol, installed on its controller
// handle next to the PCI I/O protocol, and the settings it is configured with
// (from load options or from VxBoardCtl).
#pragma once

#include "sim/board/BoardPciIo.h"
#include "sim/vx5310/Chip.h"
#include "uefi/Uefi.h"

// f90ae4e1-5570-4910-928d-c6d08fe0397f
inline EFI_GUID gVxBoardControlProtocolGuid = {
    0xf90ae4e1, 0x5570, 0x4910, {0x92, 0x8d, 0xc6, 0xd0, 0x8f, 0xe0, 0x39, 0x7f}};
// 8c5e77db-55f7-423f-ba44-9704a1532051: first node of the board's device path.
inline EFI_GUID gVxEmuBoardDevicePathGuid = {
    0x8c5e77db, 0x55f7, 0x423f, {0xba, 0x44, 0x97, 0x04, 0xa1, 0x53, 0x20, 0x51}};

inline constexpr UINT32 kVxBoardControlRevision = 2;
inline constexpr UINT32 kVxBoardHdmiPorts = 4;

struct VxBoardSettings {
  vx::Board Variant = vx::Board::Bar64;
  UINT32 RegisterBarMiB = 32;
  vx::ChipFaults ChipFaults;
  vx::BoardFaults BoardFaults;
};

// Accesses seen by the board's observer, by the space they reach.
struct VxAccessCounters {
  UINT64 Cfg = 0, Reg = 0, Pcie = 0, Vram = 0, Other = 0;
};

struct VxBoardStatus {
  VxBoardSettings Settings;
  vx::BoardCounters Board;
  vx::ChipCounters Chip;
  VxAccessCounters Accesses;
  UINT64 VideoBase = 0;
  UINT64 VideoBytes = 0;
  UINT64 BusOffset = 0;  // device address of host memory minus its processor address
  BOOLEAN DriverBound = FALSE;
  BOOLEAN ScanoutProgrammed = FALSE;
  UINT32 ScanoutWidth = 0, ScanoutHeight = 0, ScanoutPitch = 0;
  UINT64 ScanoutOffset = 0;
  BOOLEAN PlatformDisplay = FALSE;    // a platform GOP to show the scanout on
  BOOLEAN PlatformExclusive = FALSE;  // opened exclusively: no console of its own
  UINT32 PlatformWidth = 0, PlatformHeight = 0;
  UINT64 PlatformTaken = 0;  // times the board's binding started on a platform display
  UINT64 FramesShown = 0;    // scanout copies onto the platform display
  UINT64 FramesFailed = 0;
  // What each HDMI port of the chip sends, or why it sends nothing.
  vx::HdmiSignal Hdmi[kVxBoardHdmiPorts];
};

struct VX_BOARD_CONTROL_PROTOCOL;
struct VX_BOARD_CONTROL_PROTOCOL {
  UINT32 Revision;
  EFI_STATUS(EFIAPI* GetStatus)(VX_BOARD_CONTROL_PROTOCOL* This, VxBoardStatus* Status);
  // Re-initialises chip and PCI I/O (counters start again from 0).
  // EFI_ACCESS_DENIED while a driver holds the PCI I/O protocol by driver.
  EFI_STATUS(EFIAPI* Reconfigure)(VX_BOARD_CONTROL_PROTOCOL* This, const VxBoardSettings* Settings);
};
