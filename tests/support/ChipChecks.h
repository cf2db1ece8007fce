// SPDX-License-Identifier: BSD-2-Clause-Patent
// What every driver test ends with, checked on each simulated board as it
// goes away: no engine command dropped (command words written to a busy
// drawing engine, doorbells rung on a busy DMA direction), no DMA fault (a
// transfer that reached unmapped host memory or left video memory), no stray
// register access. A test that provokes one of them says so first.
#pragma once

#include <gtest/gtest.h>

#include "sim/board/SimBoard.h"

namespace vxtest {

struct ChipFaultsExpected {
  bool droppedCommands = false;
  bool dmaFaults = false;
  bool strayAccesses = false;
};

inline void ExpectCleanChip(const ChipFaultsExpected& expected, sim::SimBoard& board) {
  const vx::ChipCounters& c = board.Chip().Counters();
  if (!expected.droppedCommands) {
    EXPECT_EQ(c.drawDropped, 0u) << "drawing-engine command words dropped";
    EXPECT_EQ(c.dmaOverruns, 0u) << "DMA doorbells rung while the direction was busy";
  }
  if (!expected.dmaFaults) {
    EXPECT_EQ(c.dmaFaults, 0u) << "DMA transfers that faulted";
    EXPECT_EQ(board.DmaFaults(), 0u) << "DMA into host memory that was not mapped";
  }
  if (!expected.strayAccesses) {
    EXPECT_EQ(c.strayAccesses, 0u) << "register accesses that decode to nothing";
  }
}

// Installs the check for the boards of one test; the last one out removes it.
class ChipCheckScope {
 public:
  ChipCheckScope() { sim::SimBoard::SetRetireHook(&Retire, this); }
  ~ChipCheckScope() { sim::SimBoard::SetRetireHook(nullptr, nullptr); }
  ChipCheckScope(const ChipCheckScope&) = delete;
  ChipCheckScope& operator=(const ChipCheckScope&) = delete;

  ChipFaultsExpected expected;

 private:
  static void Retire(void* context, sim::SimBoard& board) {
    ExpectCleanChip(static_cast<ChipCheckScope*>(context)->expected, board);
  }
};

}  // namespace vxtest
