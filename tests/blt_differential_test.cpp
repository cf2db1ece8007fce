// SPDX-License-Identifier: BSD-2-Clause-Patent
// Differential Blt test: thousands of random valid and invalid GOP Blt calls
// on a connected board, each compared with a plain renderer of the GOP rules
// written here: the status, the whole 800 x 600 frame in video memory and the
// caller's buffer must agree after every call.
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/DriverFixture.h"

namespace {

using vxtest::DriverTest;

constexpr uint64_t kWidth = 800, kHeight = 600;
constexpr int kCalls = 3000;

struct Call {
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION op;
  uint64_t sx, sy, dx, dy, w, h, delta;
  bool nullBuffer;
  bool spoiled;
};

// Rectangle origin + extent within a screen edge, without wrapping.
bool Fits(uint64_t origin, uint64_t extent, uint64_t limit) {
  return origin <= limit && extent <= limit - origin;
}

// Bytes of the caller's buffer a DMA call may touch, or 0 for the fill (one pixel) and the copy (none).
uint64_t BufferBytes(const Call& c) {
  if (c.w == 0 || c.h == 0) return 4;
  const uint64_t delta = c.delta ? c.delta : c.w * 4;
  switch (c.op) {
    case EfiBltVideoFill:
      return 4;
    case EfiBltVideoToBltBuffer:
      return (c.dy + c.h - 1) * delta + (c.dx + c.w) * 4;
    case EfiBltBufferToVideo:
      return (c.sy + c.h - 1) * delta + (c.sx + c.w) * 4;
    default:
      return 0;
  }
}

// The GOP semantics on a plain frame of 0x?RGB words.
struct Reference {
  std::vector<uint8_t> frame = std::vector<uint8_t>(kWidth * kHeight * 4);

  uint8_t* Pixel(uint64_t x, uint64_t y) { return &frame[(y * kWidth + x) * 4]; }

  EFI_STATUS Blt(uint8_t* buffer, const Call& c) {
    if (c.w == 0 || c.h == 0) return EFI_INVALID_PARAMETER;
    const uint64_t delta = c.delta ? c.delta : c.w * 4;
    switch (c.op) {
      case EfiBltVideoFill:
        if (buffer == nullptr || !Fits(c.dx, c.w, kWidth) || !Fits(c.dy, c.h, kHeight)) return EFI_INVALID_PARAMETER;
        for (uint64_t y = 0; y < c.h; y++)
          for (uint64_t x = 0; x < c.w; x++) std::memcpy(Pixel(c.dx + x, c.dy + y), buffer, 4);
        return EFI_SUCCESS;
      case EfiBltVideoToBltBuffer:
        if (buffer == nullptr || !Fits(c.sx, c.w, kWidth) || !Fits(c.sy, c.h, kHeight)) return EFI_INVALID_PARAMETER;
        for (uint64_t y = 0; y < c.h; y++)
          std::memcpy(buffer + (c.dy + y) * delta + c.dx * 4, Pixel(c.sx, c.sy + y), c.w * 4);
        return EFI_SUCCESS;
      case EfiBltBufferToVideo:
        if (buffer == nullptr || !Fits(c.dx, c.w, kWidth) || !Fits(c.dy, c.h, kHeight)) return EFI_INVALID_PARAMETER;
        for (uint64_t y = 0; y < c.h; y++)
          std::memcpy(Pixel(c.dx, c.dy + y), buffer + (c.sy + y) * delta + c.sx * 4, c.w * 4);
        return EFI_SUCCESS;
      case EfiBltVideoToVideo: {
        if (!Fits(c.sx, c.w, kWidth) || !Fits(c.sy, c.h, kHeight) || !Fits(c.dx, c.w, kWidth) ||
            !Fits(c.dy, c.h, kHeight))
          return EFI_INVALID_PARAMETER;
        // Overlapping rectangles copy as if through a temporary.
        std::vector<uint8_t> rows(c.w * 4 * c.h);
        for (uint64_t y = 0; y < c.h; y++) std::memcpy(&rows[y * c.w * 4], Pixel(c.sx, c.sy + y), c.w * 4);
        for (uint64_t y = 0; y < c.h; y++) std::memcpy(Pixel(c.dx, c.dy + y), &rows[y * c.w * 4], c.w * 4);
        return EFI_SUCCESS;
      }
      default:
        return EFI_INVALID_PARAMETER;
    }
  }
};

class CallGenerator {
 public:
  explicit CallGenerator(uint32_t seed) : rng_(seed) {}

  Call Next() {
    Call c{};
    c.op = static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(Below(4));
    c.w = Extent(kWidth);
    c.h = Extent(kHeight);
    c.sx = Below(kWidth - c.w + 1);
    c.sy = Below(kHeight - c.h + 1);
    c.dx = Below(kWidth - c.w + 1);
    c.dy = Below(kHeight - c.h + 1);
    // The buffer side of a DMA call is a small window into a larger picture.
    uint64_t& bx = c.op == EfiBltBufferToVideo ? c.sx : c.dx;
    uint64_t& by = c.op == EfiBltBufferToVideo ? c.sy : c.dy;
    if (c.op == EfiBltVideoToBltBuffer || c.op == EfiBltBufferToVideo) {
      bx = Below(17);
      by = Below(9);
    }
    switch (Below(4)) {
      case 0:
        c.delta = 0;
        break;
      case 1:
        c.delta = (c.w + bx) * 4;
        break;
      default:
        c.delta = (c.w + bx + Below(9)) * 4 + (Below(4) == 0 ? 2 : 0);
        break;
    }
    if (c.delta != 0 && c.delta < (c.w + bx) * 4) c.delta = (c.w + bx) * 4;
    if (Below(5) == 0) Spoil(c);
    return c;
  }

 private:
  uint64_t Below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  // Mostly small rectangles, now and then up to the whole screen.
  uint64_t Extent(uint64_t limit) { return 1 + Below(Below(4) == 0 ? limit : std::min<uint64_t>(limit, 48)); }

  // Makes the call invalid in one of the ways the GOP rules refuse.
  void Spoil(Call& c) {
    c.spoiled = true;
    const bool screenIsDest = c.op == EfiBltVideoFill || c.op == EfiBltBufferToVideo;
    uint64_t& x = screenIsDest ? c.dx : c.sx;
    uint64_t& y = screenIsDest ? c.dy : c.sy;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    switch (Below(7)) {
      case 0:
        c.w = 0;
        break;
      case 1:
        c.h = 0;
        break;
      case 2:
        x = kWidth - c.w + 1;  // one pixel past the right edge
        break;
      case 3:
        y = kHeight - c.h + 1;  // one line past the bottom
        break;
      case 4:
        x = kMax - c.w / 2;  // the end wraps around
        break;
      case 5:
        c.op == EfiBltVideoToVideo ? (c.dy = kMax - 1) : (y = kMax - 1);
        break;
      case 6:
        if (c.op == EfiBltVideoToVideo) {
          c.dx = kWidth;
        } else {
          c.nullBuffer = true;
        }
        break;
    }
  }

  std::mt19937 rng_;
};

TEST(BltDifferentialReference, GeneratorMakesValidAndSpoiledCallsAsIntended) {
  // The comparison proves something only if the generator's calls are what it means them to be.
  CallGenerator gen(7);
  for (int i = 0; i < 2000; i++) {
    const Call c = gen.Next();
    Reference ref;
    std::vector<uint8_t> buffer(BufferBytes(c));
    const EFI_STATUS status = ref.Blt(c.nullBuffer || buffer.empty() ? nullptr : buffer.data(), c);
    EXPECT_EQ(status, c.spoiled ? EFI_INVALID_PARAMETER : EFI_SUCCESS) << "call " << i;
  }
}

class BltDifferentialTest : public DriverTest {};

TEST_F(BltDifferentialTest, RandomCallsMatchTheReference) {
  LoadDriver();
  sim::SimBoard& board = AddBoard();
  board.SetTracing(false);
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
  ASSERT_NE(gop, nullptr);
  vx::Chip& chip = board.Chip();
  const vx::ChipCounters counters = chip.Counters();

  std::mt19937 fill(12345);
  Reference ref;
  for (uint8_t& b : ref.frame) b = static_cast<uint8_t>(fill());
  std::memcpy(chip.VideoMemory(), ref.frame.data(), ref.frame.size());

  CallGenerator gen(20240501);
  for (int i = 0; i < kCalls; i++) {
    const Call c = gen.Next();
    const uint64_t bytes = BufferBytes(c);
    ASSERT_LE(bytes, 64u << 20);
    std::vector<uint8_t> buffer(bytes);
    for (uint8_t& b : buffer) b = static_cast<uint8_t>(fill());
    std::vector<uint8_t> expectedBuffer = buffer;
    uint8_t* mine = c.nullBuffer || bytes == 0 ? nullptr : buffer.data();
    uint8_t* theirs = c.nullBuffer || bytes == 0 ? nullptr : expectedBuffer.data();

    const EFI_STATUS expected = ref.Blt(theirs, c);
    const EFI_STATUS got = gop->Blt(gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(mine), c.op, c.sx, c.sy,
                                    c.dx, c.dy, c.w, c.h, c.delta);
    const std::string what = "call " + std::to_string(i) + ": op " + std::to_string(c.op) + " src (" +
                             std::to_string(c.sx) + ", " + std::to_string(c.sy) + ") dst (" + std::to_string(c.dx) +
                             ", " + std::to_string(c.dy) + ") size " + std::to_string(c.w) + " x " +
                             std::to_string(c.h) + " delta " + std::to_string(c.delta) +
                             (c.nullBuffer ? " NULL buffer" : "");
    ASSERT_EQ(got, expected) << what;
    ASSERT_EQ(fw.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION)) << what;
    ASSERT_TRUE(buffer == expectedBuffer) << what << ": caller's buffer differs";
    ASSERT_EQ(std::memcmp(chip.VideoMemory(), ref.frame.data(), ref.frame.size()), 0) << what << ": frame differs";
    if (i % 256 == 0) sim::ClearDebugLines();
  }
  EXPECT_EQ(board.DmaFaults(), 0u);
  EXPECT_EQ(board.Board().counters.liveMappings, 0u);
  EXPECT_EQ(chip.Counters().strayAccesses, counters.strayAccesses);
  EXPECT_EQ(chip.Counters().drawErrors, counters.drawErrors);
  EXPECT_EQ(chip.Counters().drawRefused, counters.drawRefused);
}

}  // namespace
