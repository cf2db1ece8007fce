// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware tools' reading of the emulated board: when a call failed, what
// the board was set to do to the chip and what it saw happen meanwhile, in
// words. On a platform with a real VX5310 there is no board to ask, and the
// tools say only what the call returned.
#pragma once

#include "efi/emuboard/VxBoardControl.h"
#include "uefi/Uefi.h"

// The board's status through its control protocol; false when the platform
// has no emulated board (or it does not answer).
bool VxBoardSnapshot(EFI_BOOT_SERVICES* Bs, VxBoardStatus* Status);

// What the board shows between two snapshots, as one clause list that ends
// with a full stop: each armed fault with what it does to the chip, then
// what the board counted meanwhile that a fault-free run does not show (PCI
// I/O calls the platform failed, reads a gone card answered with all ones,
// refused or short maps, DMA to unmapped memory, engine errors), then each
// HDMI port whose clock or PHY did not come up (with its band). "" when the
// board runs without faults and counted nothing of the kind.
void VxBoardReading(const VxBoardStatus& Before, const VxBoardStatus& After, CHAR8* Buffer, UINTN Size);
