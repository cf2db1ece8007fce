// SPDX-License-Identifier: BSD-2-Clause-Patent
// GOP check application: finds the VX5310 child's graphics output protocol,
// exercises QueryMode, SetMode and Blt with read-back, prints one PASS or FAIL
// line per check, leaves a marker rectangle on the screen and a summary line.
#pragma once

#include "uefi/Uefi.h"

// Marker the application leaves on the screen, drawn last.
constexpr UINT32 kGopCheckMarkerX = 760;
constexpr UINT32 kGopCheckMarkerY = 560;
constexpr UINT32 kGopCheckMarkerSize = 32;
constexpr UINT32 kGopCheckMarkerColor = 0x00FF00FF;

// EFI_SUCCESS when every check passed, EFI_DEVICE_ERROR when one failed,
// EFI_NOT_FOUND when the driver's GOP is not there.
EFI_STATUS EFIAPI VxGopCheckMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
