// SPDX-License-Identifier: BSD-2-Clause-Patent
// Pixel clock PLL: the divider search, the frequency the chip derives from
// the chosen dividers, and the programming sequence with its messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RuZovorOzu/DisplayTimingTable.h"
#include "RuZovorOzu/PixelPll.h"
#include "tests/support/BoardContext.h"

namespace {

using vxtest::BoardContext;
using Access = BoardContext::Access;

struct WorkedCase {
  uint32_t hz;
  INT32 result;
  uint32_t refDiv = 0, fbIntDiv = 0, fbRacDiv = 0, postDiv1 = 0, postDiv2 = 0, dsmPd = 0;
};

const WorkedCase kWorked[] = {
    {39790080, 0, 3, 25, 1136663, 7, 3, 0},
    {64995840, 0, 3, 27, 5003851, 7, 2, 0},
    {100000000, 0, 2, 16, 0, 4, 2, 1},
    {3200000000u, 0, 1, 32, 0, 1, 1, 1},
    {2500000001u, 0, 1, 25, 0, 1, 1, 1},  // remainder 1: the fraction comes out 0
    {16326531, 0, 3, 24, 9, 7, 7, 0},
    {15999999, -2},
    {3200000001u, -2},
    {16000000, -1},  // in range, but no post dividers reach the VCO window
    {16326530, -1},
};

TEST(PixelPll, WorkedFrequencies) {
  for (const WorkedCase& c : kWorked) {
    SCOPED_TRACE(c.hz);
    BoardContext b;
    EXPECT_EQ(SetPixelPll(&b.ctx, 1, c.hz), c.result);
    const vx::PllState pll = b.chip().Pll(1);
    if (c.result != 0) {
      EXPECT_TRUE(b.board.Trace().empty());
      EXPECT_FALSE(pll.latched);
      EXPECT_FALSE(PllSearch(c.hz).ok);
      continue;
    }
    ASSERT_TRUE(pll.latched);
    EXPECT_EQ(pll.refDiv, c.refDiv);
    EXPECT_EQ(pll.fbIntDiv, c.fbIntDiv);
    EXPECT_EQ(pll.fbRacDiv, c.fbRacDiv);
    EXPECT_EQ(pll.postDiv1, c.postDiv1);
    EXPECT_EQ(pll.postDiv2, c.postDiv2);
    EXPECT_EQ(pll.dsmPd, c.dsmPd);
    EXPECT_EQ(pll.configMode, 0u);
    EXPECT_FALSE(pll.violatesConstraint) << pll.violation;
  }
}

TEST(PixelPll, ProgramsTheSelectedPllOnly) {
  BoardContext b;
  ASSERT_EQ(SetPixelPll(&b.ctx, 3, 64995840), 0);
  EXPECT_TRUE(b.chip().Pll(3).latched);
  EXPECT_EQ(b.chip().Pll(3).fbIntDiv, 27u);
  EXPECT_FALSE(b.chip().Pll(1).latched);
  EXPECT_FALSE(b.chip().Pll(2).latched);
}

// Nine steps, each a write and a read-back of the same register; pllID
// selects first and the update strobe comes last.
TEST(PixelPll, ProgrammingSequenceAndMessages) {
  BoardContext b;
  ASSERT_EQ(SetPixelPll(&b.ctx, 1, 39790080), 0);
  const std::vector<std::pair<uint32_t, uint32_t>> steps = {
      {0x400c44, 1}, {0x400c00, 3}, {0x400c04, 25}, {0x400c08, 1136663}, {0x400c0c, 7},
      {0x400c10, 3}, {0x400c1c, 0}, {0x400c48, 0},  {0x400c40, 1},
  };
  const std::vector<Access> accesses = b.RegisterAccesses();
  ASSERT_EQ(accesses.size(), 2 * steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(accesses[2 * i], (Access{true, steps[i].first, steps[i].second})) << "step " << i + 1;
    EXPECT_FALSE(accesses[2 * i + 1].write) << "step " << i + 1;
    EXPECT_EQ(accesses[2 * i + 1].offset, steps[i].first) << "step " << i + 1;
  }

  // Each read-back message carries the value the read returned.
  auto readValue = [&](size_t step) { return std::to_string(accesses[2 * step + 1].value); };
  const std::vector<std::string> expected = {
      "pllID 0c44= 1\n",
      "read 0c44= " + readValue(0) + "\n",
      "refDiv 0c00= 3\n",
      "read 0c00= " + readValue(1) + "\n",
      "fbIntDiv 0c04= 25\n",
      "read 0c04= " + readValue(2) + "\n",
      "fbRacDiv 0c08= 1136663\n",
      "read 0c08= " + readValue(3) + "\n",
      "postDiv1 0c0c= 7\n",
      "read 0c0c= " + readValue(4) + "\n",
      "postDiv2 0c10= 3\n",
      "read 0c10= " + readValue(5) + "\n",
      "PLL_DSM_PD_REG 0c1c= 0\n",
      "read 0c1c= " + readValue(6) + "\n",
      "PLL_CONFIG_MODE_REG 0c48= 0\n",
      "read 0c48= " + readValue(7) + "\n",
  };
  EXPECT_EQ(vxtest::LogLinesAt(DEBUG_ERROR), expected);
  EXPECT_TRUE(vxtest::LogLinesAt(DEBUG_INFO).empty());
}

// One PLL register's writes or reads refused by the bus a given number of
// times; every other access as the chip answers it.
struct Refusal {
  uint32_t offset;
  bool write;
  int times;
};
Refusal gRefusal;
EFI_PCI_IO_PROTOCOL_IO_MEM gChipRead = nullptr;
EFI_PCI_IO_PROTOCOL_IO_MEM gChipWrite = nullptr;

bool Refused(bool write, UINT64 offset) {
  if (gRefusal.write != write || offset != gRefusal.offset || gRefusal.times == 0) return false;
  gRefusal.times--;
  return true;
}
EFI_STATUS EFIAPI RefusingRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                               UINT64 Offset, UINTN Count, VOID* Buffer) {
  return Refused(false, Offset) ? EFI_DEVICE_ERROR : gChipRead(This, Width, Bar, Offset, Count, Buffer);
}
EFI_STATUS EFIAPI RefusingWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                UINT64 Offset, UINTN Count, VOID* Buffer) {
  return Refused(true, Offset) ? EFI_DEVICE_ERROR : gChipWrite(This, Width, Bar, Offset, Count, Buffer);
}

// Each register access is tried twice, and each step once more: a step
// refused twice is made again and the PLL latches; refused four times, the
// step failed and no success is reported. A refused write counts even where
// the value is not compared (the update strobe), and a refused read even
// where the register held the value already (0 in the mode register).
TEST(PixelPll, AStepTheBusRefusesIsMadeOnceMoreThenFails) {
  struct Case {
    const char* name;
    Refusal refusal;
    INT32 result;
    bool latched;
  };
  const Case cases[] = {
      {"update strobe write, twice", {0x400c40, true, 2}, 0, true},
      {"update strobe write, four times", {0x400c40, true, 4}, kPixelPllNotProgrammed, false},
      {"mode read-back, twice", {0x400c48, false, 2}, 0, true},
      {"mode read-back, four times", {0x400c48, false, 4}, kPixelPllNotProgrammed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardContext b;
    gChipRead = b.board.PciIo()->Mem.Read;
    gChipWrite = b.board.PciIo()->Mem.Write;
    b.board.PciIo()->Mem.Read = RefusingRead;
    b.board.PciIo()->Mem.Write = RefusingWrite;
    gRefusal = c.refusal;
    EXPECT_EQ(SetPixelPll(&b.ctx, 1, 39790080), c.result);
    EXPECT_EQ(gRefusal.times, 0) << "fewer tries than refusals";
    const vx::PllState pll = b.chip().Pll(1);
    EXPECT_EQ(pll.latched, c.latched);
    if (c.latched) {
      EXPECT_EQ(pll.fbRacDiv, 1136663u);
    }
    b.board.PciIo()->Mem.Read = gChipRead;
    b.board.PciIo()->Mem.Write = gChipWrite;
  }
}

// Exact check of one search result against every divider constraint; the
// VCO is kept scaled by refDiv x 2^24 so that nothing is rounded.
void ExpectMeetsConstraints(uint32_t hz, const PllSettings& s) {
  ASSERT_TRUE(s.ok);
  EXPECT_GE(s.refDiv, 1u);
  EXPECT_LE(s.refDiv, 63u);
  EXPECT_GE(s.postDiv2, 1u);
  EXPECT_LE(s.postDiv1, 7u);
  EXPECT_GE(s.postDiv1, s.postDiv2);
  EXPECT_LT(s.fbRacDiv, 1u << 24);
  if (s.fbRacDiv == 0) {
    EXPECT_EQ(s.dsmPd, 1u);
    EXPECT_GE(s.fbIntDiv, 16u);
    EXPECT_LE(s.fbIntDiv, 3200u);
  } else {
    EXPECT_EQ(s.dsmPd, 0u);
    EXPECT_GE(s.fbIntDiv, 20u);
    EXPECT_LE(s.fbIntDiv, 320u);
  }
  using U128 = unsigned __int128;
  const U128 scale = U128{s.refDiv} << 24;
  const U128 vcoScaled = U128{100000000} * ((U128{s.fbIntDiv} << 24) + s.fbRacDiv);
  EXPECT_TRUE(vcoScaled >= U128{800000000} * scale && vcoScaled <= U128{3200000000u} * scale);
  EXPECT_LE(100000000u / s.refDiv, static_cast<uint64_t>(vcoScaled / scale) / 16);
  // Output = VCO / (postDiv1 x postDiv2): never above the request, and below
  // it by less than one fraction step, 100 MHz / 2^24 / (refDiv x postDiv1 x postDiv2).
  const U128 outputScaled = vcoScaled;  // output x refDiv x postDiv1 x postDiv2 x 2^24
  const U128 requestScaled = U128{hz} * s.postDiv1 * s.postDiv2 * scale;
  EXPECT_LE(outputScaled, requestScaled);
  EXPECT_LT(requestScaled - outputScaled, U128{100000000});
}

std::vector<uint32_t> SweepFrequencies() {
  std::vector<uint32_t> hz;
  for (const DisplayTimingRow& row : DisplayTimingTable) hz.push_back(RowPixelClockHz(row));
  for (uint64_t f = 16326531; f <= 3200000000u; f += f / 331 + 7919) hz.push_back(static_cast<uint32_t>(f));
  for (uint32_t edge : {16326531u, 16326532u, 799999999u, 800000000u, 800000001u, 1600000000u, 1999999999u,
                        2000000000u, 3199999999u, 3200000000u})
    hz.push_back(edge);
  return hz;
}

TEST(PixelPll, ChosenDividersMeetEveryConstraintAndUndershootByLessThanOneStep) {
  BoardContext b;
  for (uint32_t hz : SweepFrequencies()) {
    SCOPED_TRACE(hz);
    const PllSettings s = PllSearch(hz);
    ExpectMeetsConstraints(hz, s);

    b.board.ClearTrace();
    sim::ClearDebugLines();
    ASSERT_EQ(SetPixelPll(&b.ctx, 1, hz), 0);
    const vx::PllState pll = b.chip().Pll(1);
    ASSERT_TRUE(pll.latched);
    EXPECT_FALSE(pll.violatesConstraint) << pll.violation;
    EXPECT_EQ(pll.refDiv, s.refDiv);
    EXPECT_EQ(pll.fbRacDiv, s.fbRacDiv);
    // The model reports whole Hz, truncated: at most one step plus that 1 Hz below.
    const double step = 100000000.0 / 16777216.0 / (s.refDiv * s.postDiv1 * s.postDiv2);
    EXPECT_LE(pll.outputHz, hz);
    EXPECT_LT(static_cast<double>(hz - pll.outputHz), step + 1.0);
  }
}

TEST(PixelPll, FractionIsTheTruncatedQuotient) {
  struct Case {
    uint32_t remainder, fraction;
  };
  const Case cases[] = {
      {1, 0}, {5, 0}, {6, 1}, {6775040, 1136663}, {50000000, 1u << 23}, {99999999, 16777215},
  };
  for (const Case& c : cases) EXPECT_EQ(PllFraction(c.remainder), c.fraction) << c.remainder;
}

}  // namespace
