// SPDX-License-Identifier: BSD-2-Clause-Patent
// Finding handles and interfaces: LocateHandle, LocateHandleBuffer, LocateDevicePath
// and LocateProtocol, and the measuring of device paths they rely on.
//
// As the platform does it:
// - LocateHandle with too small a buffer is EFI_BUFFER_TOO_SMALL with the
//   size it needs; no match is EFI_NOT_FOUND; handles come in creation order.
// - LocateHandleBuffer's buffer is pool memory, from the same accounted pool.
// - LocateDevicePath finds the handle whose path is the longest prefix ending
//   on a node boundary, and moves the caller's path past it.
// - LocateProtocol gives the first interface in creation order.
// Not simulated: protocol notifications (RegisterProtocolNotify is
// EFI_UNSUPPORTED, a ByRegisterNotify search EFI_INVALID_PARAMETER).
// Stricter on purpose: a malformed device path is a recorded violation.
#include "sim/firmware/FirmwareCore.h"

#include <algorithm>

#include "uefi/Guids.h"

namespace sim {

namespace {

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<UINTN>(node->Length[0]) | (static_cast<UINTN>(node->Length[1]) << 8);
}

constexpr UINTN kMaxDevicePathBytes = 65536;
}  // namespace

// Bytes before the first end node (of either subtype), or -1 when malformed.
int64_t PathBodySize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  UINTN offset = 0;
  while (offset < kMaxDevicePathBytes) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + offset);
    if (node->Type == END_DEVICE_PATH_TYPE) return static_cast<int64_t>(offset);
    UINTN length = NodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return -1;
    offset += length;
  }
  return -1;
}

namespace {

// Whether the first Bytes of Path end exactly on a node boundary.
bool IsNodeBoundary(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  UINTN offset = 0;
  while (offset < bytes) offset += NodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + offset));
  return offset == bytes;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* Firmware::Impl::DevicePathOf(HandleRecord* rec) {
  ProtocolEntry* p = Find(rec, &gEfiDevicePathProtocolGuid);
  return p ? static_cast<EFI_DEVICE_PATH_PROTOCOL*>(p->iface) : nullptr;
}

std::vector<EFI_HANDLE> Firmware::Impl::Search(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid) {
  std::vector<EFI_HANDLE> found;
  for (HandleRecord* rec : liveHandles) {
    if (type == AllHandles || Find(rec, guid)) found.push_back(rec);
  }
  return found;
}

EFI_STATUS Firmware::Impl::CheckSearch(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid) {
  if (type == AllHandles) return EFI_SUCCESS;
  if (type == ByProtocol) return guid ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  return EFI_INVALID_PARAMETER;  // no protocol notify registration exists
}

namespace {

EFI_STATUS EFIAPI BsRegisterProtocolNotify(EFI_GUID*, EFI_EVENT, VOID**) {
  VX_BS_ENTER("RegisterProtocolNotify");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID*, UINTN* BufferSize,
                                 EFI_HANDLE* Buffer) {
  VX_BS_ENTER("LocateHandle");
  I.TplAtMost("LocateHandle", TPL_NOTIFY);
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = I.CheckSearch(SearchType, Protocol);
  if (EFI_ERROR(status)) return status;
  std::vector<EFI_HANDLE> found = I.Search(SearchType, Protocol);
  if (found.empty()) return EFI_NOT_FOUND;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, found.data(), needed);
  *BufferSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID*,
                                       UINTN* NoHandles, EFI_HANDLE** Buffer) {
  VX_BS_ENTER("LocateHandleBuffer");
  I.TplAtMost("LocateHandleBuffer", TPL_NOTIFY);
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = I.CheckSearch(SearchType, Protocol);
  if (EFI_ERROR(status)) return status;
  std::vector<EFI_HANDLE> found = I.Search(SearchType, Protocol);
  *NoHandles = 0;
  *Buffer = nullptr;
  if (found.empty()) return EFI_NOT_FOUND;
  VOID* buffer = nullptr;
  status = I.Allocate(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &buffer);
  if (EFI_ERROR(status)) return status;
  std::memcpy(buffer, found.data(), found.size() * sizeof(EFI_HANDLE));
  *Buffer = static_cast<EFI_HANDLE*>(buffer);
  *NoHandles = found.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsLocateDevicePath(EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath, EFI_HANDLE* Device) {
  VX_BS_ENTER("LocateDevicePath");
  I.TplAtMost("LocateDevicePath", TPL_NOTIFY);
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  int64_t searchSize = PathBodySize(*DevicePath);
  if (searchSize < 0) {
    I.Violate("LocateDevicePath: malformed device path");
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord* best = nullptr;
  int64_t bestSize = -1;
  for (HandleRecord* rec : I.liveHandles) {
    EFI_DEVICE_PATH_PROTOCOL* path = I.DevicePathOf(rec);
    if (path == nullptr || !Impl::Find(rec, Protocol)) continue;
    int64_t size = PathBodySize(path);
    if (size < 0 || size > searchSize || size <= bestSize) continue;
    if (std::memcmp(path, *DevicePath, static_cast<size_t>(size)) != 0) continue;
    if (!IsNodeBoundary(*DevicePath, static_cast<UINTN>(size))) continue;
    best = rec;
    bestSize = size;
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *Device = best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*DevicePath) + bestSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsLocateProtocol(EFI_GUID* Protocol, VOID*, VOID** Interface) {
  VX_BS_ENTER("LocateProtocol");
  I.TplAtMost("LocateProtocol", TPL_NOTIFY);
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  for (HandleRecord* rec : I.liveHandles) {
    if (ProtocolEntry* p = Impl::Find(rec, Protocol)) {
      *Interface = p->iface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

}  // namespace

void SetLocateServices(EFI_BOOT_SERVICES& bs) {
  bs.RegisterProtocolNotify = BsRegisterProtocolNotify;
  bs.LocateHandle = BsLocateHandle;
  bs.LocateHandleBuffer = BsLocateHandleBuffer;
  bs.LocateDevicePath = BsLocateDevicePath;
  bs.LocateProtocol = BsLocateProtocol;
}

}  // namespace sim
