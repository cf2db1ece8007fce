// SPDX-License-Identifier: BSD-2-Clause-Patent
// The benchmarks' cost model: every wait the processor makes is priced, the
// engines' time only beyond what those waits covered, and the three forms of
// a processor-copy driver.
#include <gtest/gtest.h>

#include "bench/CostModel.h"

namespace {

using vxbench::AccessCounts;
using vxbench::CostModel;
using vxbench::CpuForm;
using vxbench::CpuPixelWork;

// One DMA line as the simulated board counts it: 11 PCIe writes, 3 done polls
// of which 2 missed, one transfer of 32 bytes, 14 calls in all.
AccessCounts OneLine() {
  AccessCounts c;
  c.pciIoCalls = 14;
  c.pcieWrites = 11;
  c.pcieReads = 3;
  c.polls = 3;
  c.pollMisses = 2;
  c.dmaTransfers = 1;
  c.dmaBytes = 32;
  return c;
}

TEST(CostModel, EveryPollAndEveryStallIsPriced) {
  const CostModel m;
  AccessCounts c = OneLine();
  // 14 calls, 11 posted writes, 3 round trips: the missed polls cost as much
  // as the one that hit; the line's 32 bytes copied through the staging buffer.
  EXPECT_DOUBLE_EQ(vxbench::DriverNs(c, m), 14 * 50 + 11 * 100 + 3 * 1000 + 32 / 10.0);
  c.stalls = 2;
  c.stallNs = 10000;
  EXPECT_DOUBLE_EQ(vxbench::DriverNs(c, m), 14 * 50 + 11 * 100 + 3 * 1000 + 10000 + 32 / 10.0);
}

TEST(CostModel, MapAndUnmapHaveAPriceOfTheirOwn) {
  CostModel m;
  AccessCounts c = OneLine();
  c.pciIoCalls += 2;
  c.maps = c.unmaps = 1;
  const double base = vxbench::DriverNs(c, m);
  m.mapNs = 5000;
  EXPECT_DOUBLE_EQ(vxbench::DriverNs(c, m) - base, 2 * (5000 - 50));
}

// The board's chip starts a transfer in 1 us and moves 2 bytes a nanosecond;
// the waits measured there cover that. Anything slower, and every list
// element's fetch, adds its time.
TEST(CostModel, EngineTimeCountsOnlyBeyondWhatTheBoardsWaitsCovered) {
  struct Case {
    const char* name;
    void (*change)(CostModel&);
    double extraNs;
  };
  const Case cases[] = {
      {"the board's figures", [](CostModel& m) { m.dmaDescriptorNs = 0; }, 0},
      {"a list element", [](CostModel&) {}, 4 * 50},
      {"DMA at 1 GB/s", [](CostModel& m) { m.dmaDescriptorNs = 0, m.dmaBytesPerNs = 1; }, 6400 / 2.0},
      {"half the payload share", [](CostModel& m) { m.dmaDescriptorNs = 0, m.dmaPayloadShare = 0.5; }, 6400 / 2.0},
      {"drawing engine at 2 GB/s", [](CostModel& m) { m.dmaDescriptorNs = 0, m.engineBytesPerNs = 2; },
       8000 / 2.0 - 8000 / 8.0},
      {"a faster engine saves nothing", [](CostModel& m) { m.dmaDescriptorNs = 0, m.dmaBytesPerNs = 8; }, 0},
  };
  AccessCounts c;
  c.dmaTransfers = 1;
  c.dmaDescriptors = 4;
  c.dmaBytes = 6400;
  c.drawPixels = 2000;  // 8,000 bytes
  for (const Case& k : cases) {
    CostModel m;
    k.change(m);
    EXPECT_DOUBLE_EQ(vxbench::EngineExtraNs(c, m), k.extraNs) << k.name;
  }
  // On a board whose chip was made with the slower rates, its waits cover
  // them: only the list elements' fetches, which no chip times, are added.
  CostModel slow;
  slow.dmaBytesPerNs = 1.6, slow.dmaPayloadShare = 256.0 / 280, slow.engineBytesPerNs = 2,
  slow.dmaStartNs = 3000;
  CostModel slowBoard = slow;
  slowBoard.dmaDescriptorNs = 0;
  EXPECT_DOUBLE_EQ(vxbench::EngineExtraNs(c, slow, slowBoard), 4 * 50);
  EXPECT_DOUBLE_EQ(vxbench::DriverNs(c, slow, slowBoard) - vxbench::DriverNs(c, slow, slow), 4 * 50);
}

TEST(CostModel, ThreeFormsOfAProcessorCopy) {
  const CostModel m;
  constexpr uint64_t kGlyph = 8 * 19 * 4;  // 608 bytes
  constexpr uint64_t kScroll = 800 * 581 * 4;
  struct Case {
    const char* name;
    CpuPixelWork work;
    CpuForm form;
    uint64_t bytes;
    double ns;
  };
  const Case cases[] = {
      {"glyph, uncached: one posted write per pixel", CpuPixelWork::WriteOnly, CpuForm::Uncached, kGlyph, 152 * 100},
      {"glyph, write-combined", CpuPixelWork::WriteOnly, CpuForm::WriteCombined, kGlyph, 608},
      {"glyph, shadowed: the shadow too", CpuPixelWork::WriteOnly, CpuForm::ShadowedWc, kGlyph, 608 + 60.8},
      {"scroll, write-combined: reads of the frame buffer", CpuPixelWork::ReadAndWrite, CpuForm::WriteCombined,
       kScroll, kScroll / 8 * 1000.0 + kScroll},
      {"scroll, shadowed: a copy in the shadow and a write of the screen", CpuPixelWork::ReadAndWrite,
       CpuForm::ShadowedWc, kScroll, kScroll / 10.0 + kScroll},
      {"read back, shadowed", CpuPixelWork::ReadOnly, CpuForm::ShadowedWc, kGlyph, kGlyph / 10.0},
  };
  for (const Case& k : cases) EXPECT_DOUBLE_EQ(vxbench::CpuPixelNs(k.work, k.bytes, m, k.form), k.ns) << k.name;
}

}  // namespace
