// SPDX-License-Identifier: BSD-2-Clause-Patent
// Pool and page memory: allocation with its accounting, the injected allocation
// failures, and the checks on every free.
//
// As the platform does it:
// - Conventional and persistent memory, and types between the last defined
//   one and the OEM range, are EFI_INVALID_PARAMETER; so are zero pages and an
//   unknown allocation type. AllocateAddress finds nothing (EFI_NOT_FOUND).
// - Pages are 4 KiB aligned; pool memory is never handed out zeroed.
// Stricter on purpose: freeing what is not a live allocation of that kind,
// or pages with another count than allocated, is refused and a recorded
// violation; freed pool is overwritten; every live allocation is counted
// (a leak shows), and the Nth allocation can be made to fail.
#include "sim/firmware/FirmwareCore.h"

#include <cstdlib>

namespace sim {

namespace {

constexpr uint64_t kPageSize = 4096;
constexpr uint8_t kPoolFill = 0xAF;  // pool memory is never handed out zeroed

}  // namespace

bool Firmware::Impl::TakeAllocation() {
  ++allocationCount;
  if (failAt != 0 && allocationCount == failAt) {
    failAt = 0;
    return false;
  }
  return true;
}

bool Firmware::Impl::ValidPoolType(EFI_MEMORY_TYPE type) {
  if (type == EfiConventionalMemory || type == EfiPersistentMemory) return false;
  return type < EfiMaxMemoryType || type >= 0x70000000U;
}

EFI_STATUS Firmware::Impl::Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr || !ValidPoolType(type)) return EFI_INVALID_PARAMETER;
  if (!TakeAllocation()) return EFI_OUT_OF_RESOURCES;
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(p, kPoolFill, size);
  allocations[p] = {size, false, type};
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::Impl::Free(VOID* buffer) {
  auto it = allocations.find(buffer);
  if (buffer == nullptr || it == allocations.end() || it->second.pages) {
    Violate("FreePool(" + Hex(reinterpret_cast<uintptr_t>(buffer)) + "): not a live pool allocation");
    return EFI_INVALID_PARAMETER;
  }
  std::memset(buffer, kPoolFill, it->second.bytes);
  std::free(buffer);
  allocations.erase(it);
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                  EFI_PHYSICAL_ADDRESS* Memory) {
  VX_BS_ENTER("AllocatePages");
  I.TplAtMost("AllocatePages", TPL_NOTIFY);
  if (Memory == nullptr || Type >= MaxAllocateType || !Impl::ValidPoolType(MemoryType) || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type == AllocateAddress) return EFI_NOT_FOUND;
  if (!I.TakeAllocation()) return EFI_OUT_OF_RESOURCES;
  size_t bytes = Pages * kPageSize;
  void* p = std::aligned_alloc(kPageSize, bytes);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(p, kPoolFill, bytes);
  I.allocations[p] = {bytes, true, MemoryType};
  *Memory = reinterpret_cast<uintptr_t>(p);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  VX_BS_ENTER("FreePages");
  I.TplAtMost("FreePages", TPL_NOTIFY);
  void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(Memory));
  auto it = I.allocations.find(p);
  if (it == I.allocations.end() || !it->second.pages) {
    I.Violate("FreePages(" + Hex(Memory) + "): not a live page allocation");
    return EFI_NOT_FOUND;
  }
  if (it->second.bytes != Pages * kPageSize) {
    I.Violate("FreePages(" + Hex(Memory) + ", " + std::to_string(Pages) + "): allocated as " +
              std::to_string(it->second.bytes / kPageSize) + " pages");
    return EFI_INVALID_PARAMETER;
  }
  std::free(p);
  I.allocations.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsGetMemoryMap(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*) {
  VX_BS_ENTER("GetMemoryMap");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  VX_BS_ENTER("AllocatePool");
  I.TplAtMost("AllocatePool", TPL_NOTIFY);
  return I.Allocate(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI BsFreePool(VOID* Buffer) {
  VX_BS_ENTER("FreePool");
  I.TplAtMost("FreePool", TPL_NOTIFY);
  return I.Free(Buffer);
}

}  // namespace

void SetMemoryServices(EFI_BOOT_SERVICES& bs) {
  bs.AllocatePages = BsAllocatePages;
  bs.FreePages = BsFreePages;
  bs.GetMemoryMap = BsGetMemoryMap;
  bs.AllocatePool = BsAllocatePool;
  bs.FreePool = BsFreePool;
}

size_t Firmware::LiveAllocations() const { return impl_->allocations.size(); }

size_t Firmware::LiveBytes() const {
  size_t bytes = 0;
  for (auto& [pointer, allocation] : impl_->allocations) bytes += allocation.bytes;
  return bytes;
}

uint64_t Firmware::AllocationCount() const { return impl_->allocationCount; }

void Firmware::FailAllocation(uint64_t Nth) { impl_->failAt = Nth ? impl_->allocationCount + Nth : 0; }

bool Firmware::IsLiveAllocation(const void* Buffer) const {
  return impl_->allocations.count(const_cast<void*>(Buffer)) != 0;
}

}  // namespace sim
