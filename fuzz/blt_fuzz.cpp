// SPDX-License-Identifier: BSD-2-Clause-Patent
// GOP Blt with arbitrary operation, coordinates, sizes and Delta on a
// connected board. The caller's buffer holds exactly the bytes the call may
// touch by the GOP rules, so any access beyond it is an ASan report; the
// board and chip counters catch DMA and register accesses that go astray.
//
// After every successful call the screen must equal a reference renderer's,
// and a video-to-buffer call must have changed the caller's buffer exactly in
// the rectangle's rows (a buffer-to-video call not at all). After a failed
// call the reference takes the screen as it is.
//
// Input: op byte (0xF0..0xFF: that value, an invalid operation; else its low
// two bits), a byte whose bit i makes field i 64-bit (else 16-bit), a flags
// byte (bit 0: NULL buffer), then SourceX, SourceY, DestinationX,
// DestinationY, Width, Height, Delta; then a platform byte: bits 1-0 the
// mapping (identity, translated above 4 GiB, bounce, map-fail), bit 2
// map-short (N from the next two bytes), and with bits 7-6 both set, bits 4-3
// an engine fault (none, dma-never, draw-never, draw-busy with the reads from
// the next byte): a hung engine costs a bounded wait of a second of board
// time, so those inputs are kept rare. With bit 7 set and bit 6 clear, bit 3
// picks a board that goes away (gone-after:N, N from the next byte) or slow
// engines (engine-slow:NS, NS the next two bytes times 200 us, up to 13 s);
// then the call may fail, but a success must have done all its work. A
// missing platform byte is a fault-free identity platform.
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"

namespace {

constexpr uint64_t kWidth = 800, kHeight = 600;
constexpr uint64_t kMaxBuffer = 64ull << 20;

bool Fits(uint64_t origin, uint64_t extent, uint64_t limit) {
  return origin <= limit && extent <= limit - origin;
}

// Bytes from the buffer's start to the end of the rectangle's last row; false when that wraps.
bool SpanBytes(uint64_t x, uint64_t y, uint64_t w, uint64_t h, uint64_t delta, uint64_t* bytes) {
  uint64_t lastRow, rowStart, xBytes, rowBytes, end;
  return !__builtin_add_overflow(y, h - 1, &lastRow) && !__builtin_mul_overflow(lastRow, delta, &rowStart) &&
         !__builtin_mul_overflow(x, 4, &xBytes) && !__builtin_mul_overflow(w, 4, &rowBytes) &&
         !__builtin_add_overflow(rowStart, xBytes, &end) && !__builtin_add_overflow(end, rowBytes, bytes);
}

constexpr uint64_t kScreenBytes = kWidth * kHeight * 4;
// Single transfers a mapping limit may cost one call, at most (a smaller limit is raised).
constexpr uint64_t kMaxShortMappings = 64;

void Connect(vxfuzz::Platform* platform) {
  if (platform->fw.ConnectController(platform->board.Controller()) != EFI_SUCCESS ||
      platform->Gop() == nullptr)
    vxfuzz::Fail("connecting the board");
  platform->CheckViolations();
}

vxfuzz::Platform& Connected() {
  static vxfuzz::Platform* p = [] {
    auto* platform = new vxfuzz::Platform;
    Connect(platform);
    return platform;
  }();
  return *p;
}

uint8_t* Screen(vxfuzz::Platform& p) { return p.board.Chip().VideoMemory(); }

// The screen as the GOP rules make it, 4 bytes a pixel, 800 pixels a line.
std::vector<uint8_t>& Reference() {
  static std::vector<uint8_t>* reference = new std::vector<uint8_t>;
  return *reference;
}

// The checking helpers take no coverage: their loops would only slow the search.
#define VX_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))

VX_FUZZ_NO_COVERAGE void RenderReference(uint32_t op, const uint8_t* buffer, uint64_t sx, uint64_t sy,
                                         uint64_t dx, uint64_t dy, uint64_t w, uint64_t h, uint64_t delta) {
  uint8_t* screen = Reference().data();
  const uint64_t line = w * 4;
  switch (op) {
    case EfiBltVideoFill:
      for (uint64_t y = 0; y < h; y++)
        for (uint64_t x = 0; x < w; x++) std::memcpy(screen + ((dy + y) * kWidth + dx + x) * 4, buffer, 4);
      break;
    case EfiBltBufferToVideo:
      for (uint64_t y = 0; y < h; y++)
        std::memcpy(screen + ((dy + y) * kWidth + dx) * 4, buffer + (sy + y) * delta + sx * 4, line);
      break;
    case EfiBltVideoToVideo: {
      std::vector<uint8_t> rows(line * h);
      for (uint64_t y = 0; y < h; y++)
        std::memcpy(&rows[y * line], screen + ((sy + y) * kWidth + sx) * 4, line);
      for (uint64_t y = 0; y < h; y++)
        std::memcpy(screen + ((dy + y) * kWidth + dx) * 4, &rows[y * line], line);
      break;
    }
    default:
      break;
  }
}

// Whether the caller's buffer after a video-to-buffer call holds the
// rectangle's rows, written in order (rows may overlap), and around and
// between them what it held before; with `rowsDone` false the rows may hold
// anything (a failed call may have done part of them).
VX_FUZZ_NO_COVERAGE bool BufferAsExpected(const std::vector<uint8_t>& buffer, const uint8_t* original,
                                          bool rowsDone, uint64_t sx, uint64_t sy, uint64_t dx, uint64_t dy,
                                          uint64_t w, uint64_t h, uint64_t delta) {
  const uint64_t line = w * 4;
  const uint8_t* screen = Reference().data();
  if (rowsDone && delta < line) {
    std::vector<uint8_t> expected(original, original + buffer.size());
    for (uint64_t y = 0; y < h; y++)
      std::memcpy(&expected[(dy + y) * delta + dx * 4], screen + ((sy + y) * kWidth + sx) * 4, line);
    return expected == buffer;
  }
  uint64_t from = 0;  // first byte not checked yet
  for (uint64_t y = 0; y <= h; y++) {
    const uint64_t row = y < h ? (dy + y) * delta + dx * 4 : buffer.size();
    if (row > from && std::memcmp(&buffer[from], &original[from], row - from) != 0) return false;
    if (y == h) break;
    if (rowsDone && std::memcmp(&buffer[row], screen + ((sy + y) * kWidth + sx) * 4, line) != 0) return false;
    if (row + line > from) from = row + line;
  }
  return true;
}

VX_FUZZ_NO_COVERAGE void FillPattern(std::vector<uint8_t>& buffer, size_t salt) {
  for (size_t i = 0; i < buffer.size(); i += 61) buffer[i] = static_cast<uint8_t>(i * 37 + salt);
}

struct PlatformFaults {
  std::string words = "none";
  bool mapFails = false;
  bool dmaHangs = false;
  bool drawHangs = false;
  bool engineFault = false;  // leaves engine state behind, to be reset
  bool mayFail = false;      // a valid call may answer EFI_DEVICE_ERROR
  bool gone = false;         // the device may go away: it comes back reset
};

PlatformFaults ReadPlatform(vxfuzz::Reader& in, uint64_t span) {
  PlatformFaults f;
  const uint8_t bits = in.Byte();
  static const char* const kModes[] = {nullptr, "map-offset:0x100000000", "bounce", "map-fail"};
  if (kModes[bits & 3]) f.words += std::string(",") + kModes[bits & 3];
  f.mapFails = (bits & 3) == 3;
  if (bits & 4) {
    uint64_t limit = in.Bytes(2) + 1;
    if (span / limit > kMaxShortMappings) limit = span / kMaxShortMappings + 1;
    f.words += ",map-short:" + std::to_string(limit);
  }
  const uint8_t engine = (bits & 0xC0) == 0xC0 ? (bits >> 3) & 3 : 0;
  if (engine == 1) f.words += ",dma-never";
  if (engine == 2) f.words += ",draw-never";
  if (engine == 3) f.words += ",draw-busy:" + std::to_string(in.Byte());
  f.dmaHangs = engine == 1;
  f.drawHangs = engine == 2;
  f.engineFault = engine != 0;
  if ((bits & 0xC0) == 0x80) {
    f.gone = (bits & 8) == 0;
    if (f.gone) {
      f.words += ",gone-after:" + std::to_string(in.Byte());
    } else {
      f.words += ",engine-slow:" + std::to_string(in.Bytes(2) * 200000);
    }
    f.mayFail = true;
    f.engineFault = true;
  }
  return f;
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
  bool valid =
      op <= EfiBltVideoToVideo && w != 0 && h != 0 && Fits(screenX, w, kWidth) && Fits(screenY, h, kHeight);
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
  FillPattern(storage, size);
  auto* buffer = nullBuffer ? nullptr : reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(storage.data());
  // A copy outside the heap: no allocation per input, nothing for the leak scan to walk.
  static uint8_t* const original = static_cast<uint8_t*>(
      mmap(nullptr, kMaxBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  if (original == MAP_FAILED) vxfuzz::Fail("mapping the buffer copy");
  std::memcpy(original, storage.data(), storage.size());
  auto unchanged = [&] { return std::memcmp(storage.data(), original, storage.size()) == 0; };

  const PlatformFaults faults = ReadPlatform(in, bytes);
  if (!p.board.ApplyFaultWords(faults.words)) vxfuzz::Fail("fault words refused");
  if (Reference().size() != kScreenBytes) Reference().assign(Screen(p), Screen(p) + kScreenBytes);
  // Faults that a valid call must answer with EFI_DEVICE_ERROR. A refused Map
  // does not touch a rectangle that the staging buffer an earlier call mapped holds.
  const DeviceContext* ctx = p.Context();
  const bool kept = valid && dma && ctx != nullptr && w * h * 4 <= ctx->StagingBytes;
  const bool fails = valid && (dma ? (faults.mapFails && !kept) || faults.dmaHangs : faults.drawHangs);

  const vx::ChipCounters before = p.board.Chip().Counters();
  const uint64_t dmaFaults = p.board.DmaFaults();
  // The staging buffer a controller keeps mapped from its first DMA transfer to Stop is its own.
  auto pools = [&] { return p.fw.LiveAllocations() - p.board.Board().counters.liveCommonBuffers; };
  const size_t live = pools();
  const EFI_STATUS status =
      gop->Blt(gop, buffer, static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(op), sx, sy, dx, dy, w, h, delta);

  VX_FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_INVALID_PARAMETER || status == EFI_DEVICE_ERROR,
                status);
  VX_FUZZ_CHECK(!valid                     ? status == EFI_INVALID_PARAMETER
                : faults.mayFail && !fails ? status == EFI_SUCCESS || status == EFI_DEVICE_ERROR
                                           : status == (fails ? EFI_DEVICE_ERROR : EFI_SUCCESS),
                status, valid);
  const uint64_t d = delta != 0 ? delta : w * 4;
  if (status == EFI_SUCCESS) {
    RenderReference(op, storage.data(), sx, sy, dx, dy, w, h, d);
    VX_FUZZ_CHECK(std::memcmp(Screen(p), Reference().data(), kScreenBytes) == 0, op);
    if (op == EfiBltVideoToBltBuffer) {
      VX_FUZZ_CHECK(BufferAsExpected(storage, original, true, sx, sy, dx, dy, w, h, d), op);
    } else {
      VX_FUZZ_CHECK(unchanged(), op);
    }
  } else if (status == EFI_INVALID_PARAMETER) {
    VX_FUZZ_CHECK(std::memcmp(Screen(p), Reference().data(), kScreenBytes) == 0, op);
    VX_FUZZ_CHECK(unchanged(), op);
  } else {
    // A failed call may have done part of its work; the reference takes the screen as it is.
    if (op == EfiBltVideoToBltBuffer) {
      VX_FUZZ_CHECK(BufferAsExpected(storage, original, false, sx, sy, dx, dy, w, h, d), op);
    } else {
      VX_FUZZ_CHECK(unchanged(), op);
    }
    Reference().assign(Screen(p), Screen(p) + kScreenBytes);
  }
  VX_FUZZ_CHECK(p.fw.CurrentTpl() == TPL_APPLICATION, p.fw.CurrentTpl());
  VX_FUZZ_CHECK(p.board.DmaFaults() == dmaFaults, p.board.DmaFaults());
  VX_FUZZ_CHECK(p.board.Board().counters.liveMappings == 0, p.board.Board().counters.liveMappings);
  const vx::ChipCounters& after = p.board.Chip().Counters();
  VX_FUZZ_CHECK(after.strayAccesses == before.strayAccesses, after.strayAccesses);
  VX_FUZZ_CHECK(after.drawErrors == before.drawErrors, after.drawErrors);
  VX_FUZZ_CHECK(after.drawRefused == before.drawRefused, after.drawRefused);
  VX_FUZZ_CHECK(pools() == live, pools(), live);
  VX_FUZZ_CHECK(p.board.Board().counters.liveCommonBuffers <= 1, p.board.Board().counters.liveCommonBuffers);
  p.CheckViolations(op > EfiBltVideoToVideo);

  // A hung engine may leave its state behind: the next input starts from a freshly connected board.
  if (!p.board.ApplyFaultWords("none")) vxfuzz::Fail("fault words refused");
  if (faults.engineFault) {
    if (p.fw.DisconnectController(p.board.Controller()) != EFI_SUCCESS)
      vxfuzz::Fail("disconnecting the board");
    // A device that was gone (or whose engine may still run) comes back reset.
    if (faults.mayFail) p.board.Chip().Init(p.board.Chip().Config());
    Connect(&p);
    Reference().assign(Screen(p), Screen(p) + kScreenBytes);
  }
  return 0;
}
