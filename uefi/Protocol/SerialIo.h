// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_SERIAL_IO_PROTOCOL: only what the debug log writes through.
#pragma once

#include <stddef.h>

#include "uefi/Uefi.h"

// Mirrors the serial device table so that Reset and Write can be called at their proper slots;
// entries typed VOID* merely hold their eight bytes.
struct EFI_SERIAL_IO_PROTOCOL;
struct EFI_SERIAL_IO_PROTOCOL {
  UINT32 Revision;
  EFI_STATUS(EFIAPI* Reset)(EFI_SERIAL_IO_PROTOCOL* This);
  VOID* SetAttributes;
  VOID* SetControl;
  VOID* GetControl;
  // BufferSize goes in as bytes to send and comes back as bytes sent.
  EFI_STATUS(EFIAPI* Write)(EFI_SERIAL_IO_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  VOID* Read;
  VOID* Mode;
};
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Reset) == 8);
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Write) == 40);
static_assert(sizeof(EFI_SERIAL_IO_PROTOCOL) == 64);
