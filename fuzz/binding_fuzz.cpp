// SPDX-License-Identifier: BSD-2-Clause-Patent
// Supported and Start with arbitrary RemainingDevicePath bytes, copied into
// a heap buffer of exactly the input's size so that ASan sees any read past
// it. A started controller is disconnected again; every input must leave the
// pool, the handles and the open records as they were.
#include <vector>

#include "fuzz/FuzzSupport.h"

namespace {

vxfuzz::Platform& Unbound() {
  static vxfuzz::Platform* p = new vxfuzz::Platform;
  return *p;
}

bool Accepted(EFI_STATUS s) { return s == EFI_SUCCESS; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::Platform& p = Unbound();
  // A device path node starts with its 4-byte header; a node that claims
  // more bytes than there are is not a device path a caller can hand over.
  if (size < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
  const size_t nodeLength = data[2] | (size_t{data[3]} << 8);
  if (nodeLength >= sizeof(EFI_DEVICE_PATH_PROTOCOL) && nodeLength > size) return 0;
  auto* path = static_cast<uint8_t*>(std::malloc(size));
  std::memcpy(path, data, size);
  auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);

  const size_t live = p.fw.LiveAllocations();
  const size_t handles = p.fw.Handles().size();
  const size_t opens = p.fw.TotalOpenRecords();
  const size_t controllerProtocols = p.fw.ProtocolsOn(p.board.Controller()).size();

  const EFI_STATUS supported = gVxDriverBinding.Supported(&gVxDriverBinding, p.board.Controller(), remaining);
  VX_FUZZ_CHECK(supported == EFI_SUCCESS || supported == EFI_UNSUPPORTED, supported);
  VX_FUZZ_CHECK(p.fw.TotalOpenRecords() == opens, p.fw.TotalOpenRecords(), opens);
  const EFI_STATUS started = gVxDriverBinding.Start(&gVxDriverBinding, p.board.Controller(), remaining);
  VX_FUZZ_CHECK(Accepted(started) == Accepted(supported), started, supported);
  VX_FUZZ_CHECK(p.fw.CurrentTpl() == TPL_APPLICATION, p.fw.CurrentTpl());

  if (started == EFI_SUCCESS) {
    DeviceContext* ctx = p.Context();
    VX_FUZZ_CHECK(ctx != nullptr);
    const bool end = remaining->Type == END_DEVICE_PATH_TYPE && remaining->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    if (end) {
      VX_FUZZ_CHECK(ctx->Handle == nullptr && ctx->GopDevicePath == nullptr);
    } else {
      // The child's path ends with the caller's node, then the end node.
      VX_FUZZ_CHECK(ctx->GopDevicePath != nullptr && p.Gop() != nullptr);
      const UINTN childSize = GetDevicePathSize(ctx->GopDevicePath);
      VX_FUZZ_CHECK(childSize >= nodeLength + 4, childSize, nodeLength);
      const auto* tail = reinterpret_cast<const uint8_t*>(ctx->GopDevicePath) + childSize - 4 - nodeLength;
      VX_FUZZ_CHECK(std::memcmp(tail, path, nodeLength) == 0);
    }
    VX_FUZZ_CHECK(p.fw.DisconnectController(p.board.Controller()) == EFI_SUCCESS);
  }
  VX_FUZZ_CHECK(p.fw.LiveAllocations() == live, p.fw.LiveAllocations(), live);
  VX_FUZZ_CHECK(p.fw.Handles().size() == handles, p.fw.Handles().size(), handles);
  VX_FUZZ_CHECK(p.fw.TotalOpenRecords() == opens, p.fw.TotalOpenRecords(), opens);
  VX_FUZZ_CHECK(p.fw.ProtocolsOn(p.board.Controller()).size() == controllerProtocols);
  p.CheckViolations();
  std::free(path);
  return 0;
}
