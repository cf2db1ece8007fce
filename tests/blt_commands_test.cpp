// SPDX-License-Identifier: BSD-2-Clause-Patent
// Pure builders of DMA descriptors, line addresses and drawing-engine lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "RuZovorOzu/BltCommands.h"

namespace {

// Compares raw bytes rather than fields, so a reordered member, padding between members or a wrong
// width fails even if each field reads back correctly.
TEST(DmaDescriptorTest, LayoutIsSixLittleEndianWords) {
  const blt::DmaDescriptor d = blt::MakeDmaDescriptor(false, 3200, 0x1122334455667788ull, 0x4000FA28);
  uint8_t bytes[24];
  std::memcpy(bytes, &d, sizeof bytes);
  // Line size 3200 is 0xC80, stored as 80 0C 00 00. The 64-bit host address follows with its low
  // half first, and the 32-bit video address is widened with a zero upper word.
  const uint8_t expected[24] = {1,    0,    0,    0,    0x80, 0x0C, 0,    0,    0x88, 0x77, 0x66, 0x55,
                                0x44, 0x33, 0x22, 0x11, 0x28, 0xFA, 0x00, 0x40, 0,    0,    0,    0};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
}

// The last line differs from the others only by an added 8 in the control word: 1 | 8 = 9.
TEST(DmaDescriptorTest, LastLineCarriesControlNine) {
  EXPECT_EQ(blt::MakeDmaDescriptor(true, 4, 0, 0).Control, 9u);
  EXPECT_EQ(blt::MakeDmaDescriptor(false, 4, 0, 0).Control, 1u);
}

// The target 0x41000000 is the video base 0x40000000 plus 0x1000000, the offset of element zero,
// so the two must move together.
TEST(DmaDescriptorTest, LinkPointsBackAtElementZero) {
  const blt::DmaLinkDescriptor link = blt::MakeDmaLinkDescriptor();
  const uint32_t expected[4] = {6, 0, 0x41000000, 0};
  EXPECT_EQ(0, std::memcmp(&link, expected, sizeof expected));
}

// Elements are 24 bytes apart. The element offset takes an index but the link offset takes the
// line count, which puts the link right behind the last element: for 2048 lines, 2047 * 24 =
// 0xBFE8 and 2048 * 24 = 0xC000.
TEST(DmaDescriptorTest, ElementAndLinkOffsets) {
  struct Case {
    uint64_t lines, lastElement, link;
  } cases[] = {
      {1, 0x1000000, 0x1000018},
      {2048, 0x100BFE8, 0x100C000},
      {4096, 0x1017FE8, 0x1018000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blt::DmaDescriptorOffset(c.lines - 1), c.lastElement) << c.lines;
    EXPECT_EQ(blt::DmaLinkOffset(c.lines), c.link) << c.lines;
  }
}

// The address is 0x40000000 + (y * width + x) * bpp; for (10, 20) that is (20 * 800 + 10) * 4 =
// 0xFA28.
TEST(DmaAddressTest, VideoLineAddresses) {
  struct Case {
    uint64_t width, bpp, x, y;
    uint32_t address;
  } cases[] = {
      {800, 4, 0, 0, 0x40000000},
      {800, 4, 10, 20, 0x4000FA28},
      {800, 4, 799, 599, 0x401D4BFC},
      {800, 3, 1, 1, 0x40000963},
      {16, 4, 0, 2047, 0x4001FFC0},
  };
  for (const Case& c : cases) EXPECT_EQ(blt::VideoLineAddress(c.width, c.bpp, c.x, c.y), c.address);
}

TEST(DmaAddressTest, HalvesOfAHostAddress) {
  EXPECT_EQ(blt::Low32(0x123456789ABCDEF0ull), 0x9ABCDEF0u);
  EXPECT_EQ(blt::High32(0x123456789ABCDEF0ull), 0x12345678u);
}

// The last row counts only its own pixels, not a full delta. For x 5, y 2, 10 x 4 pixels and delta
// 1000, the start is 2 * 1000 + 5 * 4 = 2020 and the length 3 * 1000 + 10 * 4 = 3040.
TEST(BufferSpanTest, SpanOfTheRowsARectangleTouches) {
  struct Case {
    uint64_t x, y, width, height, delta, firstByte, bytes;
  } cases[] = {
      {0, 0, 100, 1, 400, 0, 400},
      {0, 0, 100, 3, 400, 0, 1200},
      {5, 2, 10, 4, 1000, 2020, 3040},
      {0, 0, 1, 2, 4, 0, 8},
      {3, 0, 2, 2, 0x10000, 12, 0x10008},
  };
  for (const Case& c : cases) {
    blt::BufferSpan span{};
    ASSERT_TRUE(blt::ComputeBufferSpan(0x10000, c.x, c.y, c.width, c.height, c.delta, &span));
    EXPECT_EQ(span.firstByte, c.firstByte);
    EXPECT_EQ(span.bytes, c.bytes);
  }
}

// Unchecked, these sums would come out small and plausible: 2^40 rows times a delta of 2^30 leaves
// 0 in 64 bits.
TEST(BufferSpanTest, WrappingArithmeticIsRefused) {
  const uint64_t max = UINT64_MAX;
  struct Case {
    uint64_t address, x, y, width, height, delta;
  } cases[] = {
      {0x1000, 0, max, 1, 2, 4},                // last row wraps
      {0x1000, 0, 1ull << 40, 1, 1, 1ull << 30},  // row x Delta wraps
      {0x1000, max / 2, 0, 1, 1, 4},            // x x 4 wraps
      {0x1000, 0, 0, 1ull << 62, 1, 4},         // Width x 4 wraps
      {0x1000, (max - 3) / 4, 0, 1, 1, 4},      // start + row bytes wraps
      {max - 7, 0, 0, 4, 1, 16},                // buffer address + span wraps
  };
  for (const Case& c : cases) {
    blt::BufferSpan span{};
    EXPECT_FALSE(blt::ComputeBufferSpan(c.address, c.x, c.y, c.width, c.height, c.delta, &span))
        << c.x << " " << c.y << " " << c.width;
  }
}

// Origin plus extent must not be summed blindly: 1 + UINT64_MAX is 0, which would pass as inside
// 800.
TEST(FitsScreenTest, EdgesAndWraps) {
  EXPECT_TRUE(blt::FitsScreen(799, 1, 800));
  EXPECT_TRUE(blt::FitsScreen(0, 800, 800));
  EXPECT_FALSE(blt::FitsScreen(800, 1, 800));
  EXPECT_FALSE(blt::FitsScreen(1, UINT64_MAX, 800));
  EXPECT_FALSE(blt::FitsScreen(0, 1, 0));
}

TEST(EngineWordsTest, FillListOfOnePixelAtTheCorner) {
  const blt::FillCommands list = blt::BuildFillCommands(799, 599, 1, 1, 3200, 0x44332211);
  const uint32_t expected[12] = {0x4001600C, 0,          0x40016020, 0x44332211, 0x82000054, 0,
                                 0x00C80000, 0x0257031F, 0x00010001, 0x83000000, 0x81000000, 0x83000000};
  // Checked word by word so that a failure names the index that differs.
  for (int i = 0; i < 12; i++) EXPECT_EQ(list.words[i], expected[i]) << i;
}

// Six different coordinates make any swap of source, destination and size visible in the packed
// words.
TEST(EngineWordsTest, CopyList) {
  const blt::CopyCommands list = blt::BuildCopyCommands(1, 2, 3, 4, 5, 6, 3200);
  const uint32_t expected[14] = {0x4001600C, 0,          0x40016010, 0x00C80000, 0x40016018,
                                 0x00020001, 0x82000054, 0x200,      0x00C80000, 0x00040003,
                                 0x00060005, 0x83000000, 0x81000000, 0x83000000};
  for (int i = 0; i < 14; i++) EXPECT_EQ(list.words[i], expected[i]) << i;
}

// The second value goes in the upper 16 bits, the first in the lower: 600 and 800 give 0x0258 and
// 0x0320. Sizes are stored as they are, not less one.
TEST(EngineWordsTest, FieldPacking) {
  struct Case {
    uint32_t a, b, position, size;
  } cases[] = {
      {0, 0, 0, 0},
      {800, 600, 0x02580320, 0x02580320},
      {799, 599, 0x0257031F, 0x0257031F},
      {0xFFFF, 1, 0x0001FFFF, 0x0001FFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blt::PositionWord(c.a, c.b), c.position);
    EXPECT_EQ(blt::SizeWord(c.a, c.b), c.size);
  }
  // The upper half holds a sixteenth of the pitch here, 200 for 3200 and 4 for 64, while a pitch
  // of 4 is too small to leave anything.
  EXPECT_EQ(blt::PitchWord(3200), 0x00C80000u);
  EXPECT_EQ(blt::PitchWord(64), 0x00040000u);
  EXPECT_EQ(blt::PitchWord(4), 0u);
}

}  // namespace
