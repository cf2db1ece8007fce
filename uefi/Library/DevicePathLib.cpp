// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "uefi/Library/UefiLib.h"

namespace {
// Caps the total length of the nodes before the end node, so that GetDevicePathSize gives up on a
// path whose end node never turns up.
constexpr UINTN kMaxDevicePathBytes = 0x10000;  // a longer path is corrupt
}

BOOLEAN IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// The length is little-endian in two bytes, so it is assembled bytewise and Node may sit at any
// address: {0x04, 0x01} gives 0x104, or 260.
UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINTN>(Node->Length[0]) | (static_cast<UINTN>(Node->Length[1]) << 8);
}

VOID SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Length) {
  Node->Length[0] = static_cast<UINT8>(Length & 0xff);
  Node->Length[1] = static_cast<UINT8>((Length >> 8) & 0xff);
}

// Trusts the stored length: a length of 0 returns Node itself, so a loop must check the length
// before it steps.
EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(
      const_cast<UINT8*>(reinterpret_cast<const UINT8*>(Node) + DevicePathNodeLength(Node)));
}

VOID SetDevicePathEndNode(EFI_DEVICE_PATH_PROTOCOL* Node) {
  Node->Type = END_DEVICE_PATH_TYPE;
  Node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(Node, sizeof(EFI_DEVICE_PATH_PROTOCOL));
}

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  if (DevicePath == nullptr) return 0;
  UINTN Size = 0;
  const EFI_DEVICE_PATH_PROTOCOL* Node = DevicePath;
  while (!IsDevicePathEnd(Node)) {
    UINTN Length = DevicePathNodeLength(Node);
    // A length below 4 cannot cover the node's own header, and 0 would keep the walk in place for
    // ever. Returning 0 marks the path malformed, which AppendDevicePathNode relies on.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Size + Length > kMaxDevicePathBytes) return 0;
    Size += Length;
    Node = NextDevicePathNode(Node);
  }
  return Size + sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

EFI_DEVICE_PATH_PROTOCOL* AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL* Node) {
  if (Node == nullptr) return nullptr;
  UINTN NodeLength = DevicePathNodeLength(Node);
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  // A null DevicePath counts as a lone end node, so the result is just Node and a new end node.
  UINTN PathSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  if (DevicePath != nullptr) {
    PathSize = GetDevicePathSize(DevicePath);
    if (PathSize == 0) return nullptr;
  }
  // Prefix is the path without its end node. A 16-byte path and a 6-byte node give Prefix 12 and
  // an allocation of 12 + 6 + 4 = 22 bytes, which the caller must free.
  UINTN Prefix = PathSize - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  UINT8* Buffer = static_cast<UINT8*>(AllocatePool(Prefix + NodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Buffer == nullptr) return nullptr;
  if (Prefix != 0) CopyMem(Buffer, DevicePath, Prefix);
  CopyMem(Buffer + Prefix, Node, NodeLength);
  SetDevicePathEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Buffer + Prefix + NodeLength));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Buffer);
}
