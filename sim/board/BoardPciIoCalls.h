// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the board's PCI I/O members share: the bookkeeping of each call (the
// injected failure, a device that goes away), and the DMA side (Map, Unmap,
// buffers, the chip's view of host memory) that BoardMapping.cpp holds.
#pragma once

#include "sim/board/BoardPciIo.h"
#include "uefi/Library/UefiLib.h"

namespace vx {

// Offset and span fit inside length, without overflow.
inline bool FitsIn(uint64_t offset, uint64_t span, uint64_t length) {
  return span <= length && offset <= length - span;
}

inline bool DeviceReadsHost(uint32_t operation) {
  return operation == EfiPciIoOperationBusMasterRead || operation == EfiPciIoOperationBusMasterRead64 ||
         operation == EfiPciIoOperationBusMasterCommonBuffer ||
         operation == EfiPciIoOperationBusMasterCommonBuffer64;
}

inline bool DeviceWritesHost(uint32_t operation) {
  return operation == EfiPciIoOperationBusMasterWrite || operation == EfiPciIoOperationBusMasterWrite64 ||
         operation == EfiPciIoOperationBusMasterCommonBuffer ||
         operation == EfiPciIoOperationBusMasterCommonBuffer64;
}

struct BoardPciIoCall {
  static BoardPciIo* From(EFI_PCI_IO_PROTOCOL* This) { return reinterpret_cast<BoardPciIo*>(This); }

  static EFI_BOOT_SERVICES* BootServices(BoardPciIo* b) { return b->bootServices_ ? b->bootServices_ : gBS; }

  // Counts the call; true when the injected failure takes it (the first
  // such call is kept by number and member, for the tools' reading).
  static bool CallFails(BoardPciIo* b, const char* member) {
    ++b->counters.pciIoCalls;
    if (b->callHook != nullptr) b->callHook(b->callHookContext, b->counters.pciIoCalls);
    if (b->faults.failPciIoCall == 0 || --b->faults.failPciIoCall != 0) return false;
    if (b->counters.firstFailedCall == 0) {
      b->counters.firstFailedCall = b->counters.pciIoCalls;
      b->counters.firstFailedMember = member;
    }
    if (b->faults.failPciIoRepeat != 0) {
      --b->faults.failPciIoRepeat;
      b->faults.failPciIoCall = 1;
    }
    return true;
  }

  // True when the device is gone for this call. A device that goes away
  // after N calls answers call N + 1 and every later one as gone. Call once
  // per protocol call, before CallFails.
  static bool GoneForCall(BoardPciIo* b) {
    if (b->faults.gone) return true;
    if (b->faults.goneAfter != 0 && --b->faults.goneAfter == 0) {
      b->faults.gone = true;
      b->lastCallBeforeGone_ = b->counters.pciIoCalls + 1;  // this call, once CallFails counts it
    }
    return false;
  }

  // The device masters the bus until it goes: during the last call it
  // answers (a transfer that finishes then still moves its bytes), not after.
  static bool Mastering(const BoardPciIo* b) {
    return !b->faults.gone || b->counters.pciIoCalls == b->lastCallBeforeGone_;
  }
};

// Map and Unmap in the platform's modes (identity, offset, bounce, short,
// refused), common buffers, and the chip's reach into host memory: only
// inside a live mapping whose direction allows the transfer.
struct BoardPciIoMapping : BoardPciIoCall {
  static EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                               VOID* HostAddress, UINTN* NumberOfBytes, EFI_PHYSICAL_ADDRESS* DeviceAddress,
                               VOID** Mapping);
  static EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping);
  static EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type,
                                          EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID** HostAddress,
                                          UINT64 Attributes);
  static EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress);
  static bool HostRead(void* context, uint64_t deviceAddress, void* destination, uint64_t length);
  static bool HostWrite(void* context, uint64_t deviceAddress, const void* source, uint64_t length);

 private:
  static uint64_t Translate(BoardPciIo* b, uint64_t deviceAddress, uint64_t length, bool deviceReads);
};

}  // namespace vx
