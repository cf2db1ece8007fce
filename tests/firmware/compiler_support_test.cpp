// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image's own memcpy, memset, memmove and memcmp, built for the host
// under other names (see CMakeLists.txt) and compared with plain loops.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>

extern "C" {
// Runs four C-linkage memory routines on 96-byte arrays and compares the results with byte loops,
// looking at the whole array so that a stray write outside the range shows too. The copying and
// filling routines must also return their destination.
void* VxTestMemcpy(void* dest, const void* src, size_t n);
void* VxTestMemset(void* dest, int value, size_t n);
void* VxTestMemmove(void* dest, const void* src, size_t n);
int VxTestMemcmp(const void* a, const void* b, size_t n);
}

namespace {

using Buffer = std::array<uint8_t, 96>;

Buffer Pattern() {
  Buffer b{};
  // Multiplying by the odd number 7 keeps all 96 bytes distinct modulo 256 (1, 8, 15, ...), so a
  // byte copied from the wrong place is noticed.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST(CompilerSupport, MemmoveHandlesEveryOverlap) {
  // The furthest byte touched is at 40 + 40 - 1 = 79, inside the 96.
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t from = 0; from <= 40; from += 3) {
      for (size_t to = 0; to <= 40; to += 5) {
        Buffer got = Pattern();
        Buffer want = Pattern();
        uint8_t temp[96];
        // Going through temp makes the expected result right whichever way the ranges overlap.
        for (size_t i = 0; i < n; ++i) temp[i] = want[from + i];
        for (size_t i = 0; i < n; ++i) want[to + i] = temp[i];
        EXPECT_EQ(VxTestMemmove(got.data() + to, got.data() + from, n), got.data() + to);
        ASSERT_EQ(got, want) << "n=" << n << " from=" << from << " to=" << to;
      }
    }
  }
}

TEST(CompilerSupport, MemcpyAndMemsetTouchExactlyTheirBytes) {
  Buffer src = Pattern();
  for (size_t n = 0; n <= 33; ++n) {
    Buffer dst{};
    EXPECT_EQ(VxTestMemcpy(dst.data() + 3, src.data(), n), dst.data() + 3);
    for (size_t i = 0; i < dst.size(); ++i) {
      ASSERT_EQ(dst[i], (i >= 3 && i < 3 + n) ? src[i - 3] : 0) << "memcpy n=" << n << " i=" << i;
    }
    Buffer fill = Pattern();
    // memset uses only the low byte of its value, so 0x1AB must fill with 0xAB.
    EXPECT_EQ(VxTestMemset(fill.data() + 5, 0x1AB, n), fill.data() + 5);
    for (size_t i = 0; i < fill.size(); ++i) {
      ASSERT_EQ(fill[i], (i >= 5 && i < 5 + n) ? 0xAB : src[i]) << "memset n=" << n << " i=" << i;
    }
  }
}

TEST(CompilerSupport, MemcmpOrdersAsUnsignedBytes) {
  const uint8_t a[] = {1, 2, 0x80, 4};
  // The third byte decides: 0x80 is above 0x7F unsigned but would be -128 as a signed char. The
  // last byte, 4 against 9, points the other way and must not count.
  const uint8_t b[] = {1, 2, 0x7F, 9};
  EXPECT_EQ(VxTestMemcmp(a, a, sizeof(a)), 0);
  EXPECT_GT(VxTestMemcmp(a, b, sizeof(a)), 0);
  EXPECT_LT(VxTestMemcmp(b, a, sizeof(a)), 0);
  EXPECT_EQ(VxTestMemcmp(a, b, 2), 0);
  EXPECT_EQ(VxTestMemcmp(a, b, 0), 0);
}

}  // namespace
