// SPDX-License-Identifier: BSD-2-Clause-Patent
// Device path nodes the driver builds and reads.
#pragma once

#include "uefi/Uefi.h"

// Lays out device path nodes byte for byte as firmware stores them. Each specific node begins with
// this 4-byte header, whose Type and SubType tell which structure follows and whose Length covers
// header and payload, so a reader can step over nodes it does not know. The size assertions stop
// the build if padding changes a layout.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

#define HARDWARE_DEVICE_PATH 0x01
#define HW_PCI_DP 0x01
#define HW_VENDOR_DP 0x04
#define ACPI_DEVICE_PATH 0x02
#define ACPI_DP 0x01
#define ACPI_ADR_DP 0x03
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

// Packed also drops the alignment need: nodes follow one another directly, so after a 6-byte PCI
// node the UINT32 fields may be misaligned.
struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
} __attribute__((packed));
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ADR;
} __attribute__((packed));
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8);

struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
} __attribute__((packed));
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

// _ADR of a display output (ACPI 3.0 _DOD/_ADR encoding).
#define ACPI_DISPLAY_ADR(_DeviceIdScheme, _HeadId, _NonVgaOutput, _BiosCanDetect, _VendorInfo, _Type, _Port, \
                         _Index)                                                                          \
  ((UINT32)((((_DeviceIdScheme) & 0x1) << 31) | (((_HeadId) & 0x7) << 18) | (((_NonVgaOutput) & 0x1) << 17) | \
            (((_BiosCanDetect) & 0x1) << 16) | (((_VendorInfo) & 0xf) << 12) | (((_Type) & 0xf) << 8) |      \
            (((_Port) & 0xf) << 4) | ((_Index) & 0xf)))
// Goes in the _Type argument: ACPI_DISPLAY_ADR(1, 0, 0, 1, 0, 1, 0, 0) gives 0x80010100.
#define ACPI_ADR_DISPLAY_TYPE_VGA 1
