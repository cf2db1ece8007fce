// SPDX-License-Identifier: BSD-2-Clause-Patent
// The board's DMA side of PCI I/O: Map and Unmap in the platform's modes,
// common buffers, and the chip's reach into host memory through live mappings.
#include "sim/board/BoardPciIoCalls.h"
#include "sim/vx5310/ChipRegisters.h"
#include "uefi/Library/UefiLib.h"

namespace vx {

// Lends host memory to the chip for DMA and carries the chip's transfers through the mappings that
// are live. Map claims a free slot in the board's table, works out a device address under the
// configured mode and returns the slot's address as the handle, which Unmap takes to release it.
// In between, HostRead and HostWrite turn device addresses into host memory through Translate. In
// bounce mode, data moves between the caller's memory and the buffer only in Map and Unmap, so the
// order of those calls decides what each side sees.
EFI_STATUS EFIAPI BoardPciIoMapping::Map(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                         VOID* HostAddress, UINTN* NumberOfBytes,
                                         EFI_PHYSICAL_ADDRESS* DeviceAddress, VOID** Mapping) {
  BoardPciIo* b = From(This);
  GoneForCall(b);
  if (CallFails(b, "Map")) return EFI_DEVICE_ERROR;
  b->busTimeNs += b->mapNs;
  if (Operation >= EfiPciIoOperationMaximum || HostAddress == nullptr || NumberOfBytes == nullptr ||
      DeviceAddress == nullptr || Mapping == nullptr)
    return EFI_INVALID_PARAMETER;
  const BoardFaults& f = b->faults;
  if (f.mapMode == MapMode::Fail) {
    ++b->counters.refusedMaps;
    return EFI_OUT_OF_RESOURCES;
  }
  const bool bounce = f.mapMode == MapMode::Bounce;
  // An operation that both reads and writes host memory needs one view shared by both sides. A
  // bounce buffer is copied only at Map and Unmap, so it cannot give that.
  if ((bounce || f.refuseCommonBuffer) && DeviceReadsHost(Operation) && DeviceWritesHost(Operation))
    return EFI_UNSUPPORTED;
  BoardPciIo::Mapping* slot = nullptr;
  for (BoardPciIo::Mapping& m : b->mappings) {
    if (!m.live) {
      slot = &m;
      break;
    }
  }
  if (slot == nullptr) return EFI_OUT_OF_RESOURCES;

  uint64_t bytes = *NumberOfBytes;
  if (f.mapLimit != 0 && bytes > f.mapLimit) bytes = f.mapLimit;
  const uint64_t host = reinterpret_cast<uint64_t>(HostAddress);
  uint64_t bounceBuffer = 0;
  // The buffer is allocated before the slot goes live, so a failed allocation leaves the table as
  // it was. A zero-byte map gets no buffer and uses the host address.
  if (bounce && bytes != 0) {
    VOID* buffer = nullptr;
    if (BootServices(b)->AllocatePool(EfiBootServicesData, bytes, &buffer) != EFI_SUCCESS ||
        buffer == nullptr)
      return EFI_OUT_OF_RESOURCES;
    if (DeviceReadsHost(Operation)) {
      CopyMem(buffer, HostAddress, bytes);
    } else {
      SetMem(buffer, bytes, kBounceFill);
    }
    bounceBuffer = reinterpret_cast<uint64_t>(buffer);
  }
  slot->live = true;
  slot->hostAddress = host;
  slot->bounce = bounceBuffer;
  // A set mapAt wins and takes no busOffset. Otherwise host 0x10000 with mapOffset 0x100 in Offset
  // mode and busOffset 0x80000000 gives 0x80010100.
  slot->deviceAddress =
      f.mapAt != 0
          ? f.mapAt
          : (bounceBuffer != 0 ? bounceBuffer : host + (f.mapMode == MapMode::Offset ? f.mapOffset : 0)) +
                b->busOffset;
  // Window mode replaces the address worked out above, even one from mapAt.
  if (f.mapMode == MapMode::Window)
    slot->deviceAddress = reg::kVideoDeviceBase + host % reg::kVideoWindowBytes;
  slot->bytes = bytes;
  slot->operation = Operation;
  ++b->counters.maps;
  ++(DeviceReadsHost(Operation) && DeviceWritesHost(Operation) ? b->counters.liveCommonBuffers
                                                               : b->counters.liveMappings);
  // Compared before the request is overwritten. mapOverstate raises only the size told to the
  // caller; the slot keeps the real one, so Translate refuses the extra tail.
  if (bytes < *NumberOfBytes) ++b->counters.shortMaps;
  *NumberOfBytes = bytes + f.mapOverstate;
  *DeviceAddress = slot->deviceAddress;
  *Mapping = slot;
  return EFI_SUCCESS;
}

// A bounced bus-master write lands in the caller's memory only now, all of
// the mapped span, whatever the device wrote of it.
EFI_STATUS EFIAPI BoardPciIoMapping::Unmap(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping) {
  BoardPciIo* b = From(This);
  GoneForCall(b);
  if (CallFails(b, "Unmap")) return EFI_DEVICE_ERROR;
  b->busTimeNs += b->mapNs;
  for (BoardPciIo::Mapping& m : b->mappings) {
    // The handle is compared by address and never followed, so an unknown pointer or a slot
    // already released ends in EFI_INVALID_PARAMETER.
    if (&m != Mapping || !m.live) continue;
    if (m.bounce != 0) {
      if (DeviceWritesHost(m.operation)) {
        CopyMem(reinterpret_cast<VOID*>(m.hostAddress), reinterpret_cast<const VOID*>(m.bounce), m.bytes);
      }
      BootServices(b)->FreePool(reinterpret_cast<VOID*>(m.bounce));
      m.bounce = 0;
    }
    m.live = false;
    ++b->counters.unmaps;
    --(DeviceReadsHost(m.operation) && DeviceWritesHost(m.operation) ? b->counters.liveCommonBuffers
                                                                     : b->counters.liveMappings);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI BoardPciIoMapping::AllocateBuffer(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type,
                                                    EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                    VOID** HostAddress, UINT64 Attributes) {
  BoardPciIo* b = From(This);
  GoneForCall(b);
  if (CallFails(b, "AllocateBuffer")) return EFI_DEVICE_ERROR;
  constexpr uint64_t kLegal = EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED |
                              EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  if (HostAddress == nullptr || Type >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  if (MemoryType != EfiBootServicesData && MemoryType != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  if (Attributes & ~kLegal) return EFI_UNSUPPORTED;
  EFI_PHYSICAL_ADDRESS address = 0;
  // Type was only range-checked: the pages may come from anywhere, and the caller's pointer is
  // written on success alone.
  EFI_STATUS status = BootServices(b)->AllocatePages(AllocateAnyPages, MemoryType, Pages, &address);
  if (status == EFI_SUCCESS) *HostAddress = reinterpret_cast<VOID*>(address);
  return status;
}

EFI_STATUS EFIAPI BoardPciIoMapping::FreeBuffer(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress) {
  BoardPciIo* b = From(This);
  GoneForCall(b);
  if (CallFails(b, "FreeBuffer")) return EFI_DEVICE_ERROR;
  if (HostAddress == nullptr) return EFI_INVALID_PARAMETER;
  return BootServices(b)->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(HostAddress), Pages);
}

// Finds the live mapping that holds [deviceAddress, +length) for a transfer
// in the given direction and returns the memory the device reaches there
// (the caller's, or the bounce buffer), or 0.
uint64_t BoardPciIoMapping::Translate(BoardPciIo* b, uint64_t deviceAddress, uint64_t length,
                                      bool deviceReads) {
  for (const BoardPciIo::Mapping& m : b->mappings) {
    if (!m.live) continue;
    if (!(deviceReads ? DeviceReadsHost(m.operation) : DeviceWritesHost(m.operation))) continue;
    // The first test keeps the subtraction from wrapping below zero. With 0x200 bytes mapped at
    // 0x1000, a transfer of 0x80 at 0x1180 just fits. One that runs across two mappings matches
    // neither, even if they touch.
    if (deviceAddress < m.deviceAddress || !FitsIn(deviceAddress - m.deviceAddress, length, m.bytes))
      continue;
    return (m.bounce != 0 ? m.bounce : m.hostAddress) + (deviceAddress - m.deviceAddress);
  }
  ++b->counters.dmaFaults;
  return 0;
}

bool BoardPciIoMapping::HostRead(void* context, uint64_t deviceAddress, void* destination, uint64_t length) {
  // Without bus mastering the transfer stops here, before Translate could count it as a DMA fault.
  if (!Mastering(static_cast<BoardPciIo*>(context))) return false;
  uint64_t host = Translate(static_cast<BoardPciIo*>(context), deviceAddress, length, true);
  if (host == 0) return false;
  CopyMem(destination, reinterpret_cast<const VOID*>(host), length);
  return true;
}

bool BoardPciIoMapping::HostWrite(void* context, uint64_t deviceAddress, const void* source,
                                  uint64_t length) {
  if (!Mastering(static_cast<BoardPciIo*>(context))) return false;
  uint64_t host = Translate(static_cast<BoardPciIo*>(context), deviceAddress, length, false);
  if (host == 0) return false;
  CopyMem(reinterpret_cast<VOID*>(host), source, length);
  return true;
}

}  // namespace vx
