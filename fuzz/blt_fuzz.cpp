// SPDX-License-Identifier: BSD-2-Clause-Patent
// GOP Blt with arbitrary operation, coordinates, sizes and Delta on a
// connected board. The caller's buffer holds exactly the bytes the call may
// touch by the GOP rules, so any access beyond it is an ASan report; the
// board and chip counters catch DMA and register accesses that go astray.
//
// Input: op byte (0xF0..0xFF: that value, an invalid operation; else its low
// two bits), a byte whose bit i makes field i 64-bit (else 16-bit), a flags
// byte (bit 0: NULL buffer), then SourceX, SourceY, DestinationX,
// DestinationY, Width, Height, Delta.
#include <vector>

#include "fuzz/FuzzSupport.h"

namespace {

constexpr uint64_t kWidth = 800, kHeight = 600;
constexpr uint64_t kMaxBuffer = 64ull << 20;

bool Fits(uint64_t origin, uint64_t extent, uint64_t limit) { return origin <= limit && extent <= limit - origin; }

// Bytes from the buffer's start to the end of the rectangle's last row; false when that wraps.
bool SpanBytes(uint64_t x, uint64_t y, uint64_t w, uint64_t h, uint64_t delta, uint64_t* bytes) {
  uint64_t lastRow, rowStart, xBytes, rowBytes, end;
  return !__builtin_add_overflow(y, h - 1, &lastRow) && !__builtin_mul_overflow(lastRow, delta, &rowStart) &&
         !__builtin_mul_overflow(x, 4, &xBytes) && !__builtin_mul_overflow(w, 4, &rowBytes) &&
         !__builtin_add_overflow(rowStart, xBytes, &end) && !__builtin_add_overflow(end, rowBytes, bytes);
}

vxfuzz::Platform& Connected() {
  static vxfuzz::Platform* p = [] {
    auto* platform = new vxfuzz::Platform;
    if (platform->fw.ConnectController(platform->board.Controller()) != EFI_SUCCESS || platform->Gop() == nullptr)
      vxfuzz::Fail("connecting the board");
    platform->CheckViolations();
    return platform;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxfuzz::Platform& p = Connected();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = p.Gop();
  vxfuzz::Reader in(data, size);
  const uint8_t opByte = in.Byte();
  const uint32_t op = (opByte & 0xF0) == 0xF0 ? opByte : (opByte & 3u);
  const uint8_t wide = in.Byte();
  const bool nullBuffer = in.Byte() & 1;
  uint64_t f[7];
  for (int i = 0; i < 7; i++) f[i] = in.Bytes((wide >> i) & 1 ? 8 : 2);
  const uint64_t sx = f[0], sy = f[1], dx = f[2], dy = f[3], w = f[4], h = f[5], delta = f[6];

  // What the GOP rules make of the call, and the buffer it may touch.
  const bool dma = op == EfiBltVideoToBltBuffer || op == EfiBltBufferToVideo;
  const uint64_t screenX = op == EfiBltVideoToBltBuffer ? sx : dx;
  const uint64_t screenY = op == EfiBltVideoToBltBuffer ? sy : dy;
  bool valid = op <= EfiBltVideoToVideo && w != 0 && h != 0 && Fits(screenX, w, kWidth) && Fits(screenY, h, kHeight);
  if (op == EfiBltVideoToVideo) valid = valid && Fits(sx, w, kWidth) && Fits(sy, h, kHeight);
  if (op != EfiBltVideoToVideo && nullBuffer) valid = false;
  uint64_t bytes = 4;
  if (dma && w != 0 && h != 0) {
    const uint64_t bufferX = op == EfiBltVideoToBltBuffer ? dx : sx;
    const uint64_t bufferY = op == EfiBltVideoToBltBuffer ? dy : sy;
    uint64_t d = delta;
    uint64_t span = 0;
    if ((d == 0 && __builtin_mul_overflow(w, 4, &d)) || !SpanBytes(bufferX, bufferY, w, h, d, &span)) {
      valid = false;  // no buffer can hold it: the driver must refuse
    } else if (span > kMaxBuffer) {
      if (valid) return 0;  // a legal call too large to give a buffer for
    } else {
      bytes = span;
    }
  }
  std::vector<uint8_t> storage(bytes, 0x5A);
  auto* buffer = nullBuffer ? nullptr : reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(storage.data());

  const vx::ChipCounters before = p.board.Chip().Counters();
  const uint64_t dmaFaults = p.board.DmaFaults();
  const size_t live = p.fw.LiveAllocations();
  const EFI_STATUS status =
      gop->Blt(gop, buffer, static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(op), sx, sy, dx, dy, w, h, delta);

  VX_FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_INVALID_PARAMETER || status == EFI_OUT_OF_RESOURCES ||
                    status == EFI_DEVICE_ERROR || status == EFI_UNSUPPORTED,
                status);
  VX_FUZZ_CHECK(valid ? status == EFI_SUCCESS : status == EFI_INVALID_PARAMETER, status, valid);
  VX_FUZZ_CHECK(p.fw.CurrentTpl() == TPL_APPLICATION, p.fw.CurrentTpl());
  VX_FUZZ_CHECK(p.board.DmaFaults() == dmaFaults, p.board.DmaFaults());
  VX_FUZZ_CHECK(p.board.Board().counters.liveMappings == 0, p.board.Board().counters.liveMappings);
  const vx::ChipCounters& after = p.board.Chip().Counters();
  VX_FUZZ_CHECK(after.strayAccesses == before.strayAccesses, after.strayAccesses);
  VX_FUZZ_CHECK(after.drawErrors == before.drawErrors, after.drawErrors);
  VX_FUZZ_CHECK(after.drawRefused == before.drawRefused, after.drawRefused);
  VX_FUZZ_CHECK(p.fw.LiveAllocations() == live, p.fw.LiveAllocations(), live);
  p.CheckViolations(op > EfiBltVideoToVideo);
  return 0;
}
