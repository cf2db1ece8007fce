// SPDX-License-Identifier: BSD-2-Clause-Patent
// Shared pieces of the libFuzzer harnesses: one simulated firmware with one
// board and the driver loaded, built on first use and kept for every input,
// and a check that stops the run with a message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "sim/board/SimBoard.h"
#include "sim/firmware/DebugCapture.h"
#include "sim/firmware/SimFirmware.h"

namespace vxfuzz {

[[noreturn]] inline void Fail(const char* what, unsigned long long a = 0, unsigned long long b = 0) {
  std::fprintf(stderr, "fuzz check failed: %s (0x%llx, 0x%llx)\n", what, a, b);
  std::abort();
}

#define VX_FUZZ_CHECK(cond, ...) \
  do {                           \
    if (!(cond)) ::vxfuzz::Fail(#cond, ##__VA_ARGS__); \
  } while (0)

struct Platform {
  sim::Firmware fw;
  sim::SimBoard board{fw};
  EFI_HANDLE image = nullptr;

  Platform() {
    board.SetTracing(false);
    if (fw.LoadImage(VxImageEntryPoint, &image) != EFI_SUCCESS) Fail("loading the driver image");
  }

  DeviceContext* Context() {
    return static_cast<DeviceContext*>(fw.InterfaceOf(board.Controller(), gVxDeviceContextGuid));
  }

  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop() {
    DeviceContext* ctx = Context();
    if (ctx == nullptr || ctx->Handle == nullptr) return nullptr;
    return static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(fw.InterfaceOf(ctx->Handle, gEfiGraphicsOutputProtocolGuid));
  }

  // Firmware rule violations end the run; the driver's own assertions too,
  // unless the caller expects exactly one.
  void CheckViolations(bool oneAssertExpected = false) {
    const auto& v = fw.Violations();
    if (oneAssertExpected) {
      if (v.size() != 1 || v[0].rfind("ASSERT ", 0) != 0) Fail("expected exactly one driver assertion", v.size());
    } else if (!v.empty()) {
      std::fprintf(stderr, "violation: %s\n", v[0].c_str());
      Fail("firmware violation", v.size());
    }
    fw.ClearViolations();
    sim::ClearAsserts();
    sim::ClearDebugLines();
  }
};

// Little-endian reader that yields zeros past the end of the input.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint64_t Bytes(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= uint64_t{Byte()} << (8 * i);
    return v;
  }
  const uint8_t* Rest(size_t* size) {
    *size = pos_ < size_ ? size_ - pos_ : 0;
    return data_ + (pos_ < size_ ? pos_ : size_);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace vxfuzz
