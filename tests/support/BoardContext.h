// SPDX-License-Identifier: BSD-2-Clause-Patent
// A simulated board with a DeviceContext built by hand, as Start would fill
// it for the board variant, for tests that drive the display programming
// routines directly without binding the driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "sim/board/SimBoard.h"
#include "sim/firmware/DebugCapture.h"
#include "sim/firmware/SimFirmware.h"
#include "tests/support/ChipChecks.h"

namespace vxtest {

struct BoardContext {
  explicit BoardContext(vx::Board variant = vx::Board::Bar64, uint32_t registerBarMiB = 32,
                        uint32_t videoMiB = 0)
      : board(fw, Options(variant, registerBarMiB, videoMiB)) {
    ctx.Signature = kDeviceContextSignature;
    ctx.PciIo = board.PciIo();
    switch (variant) {
      case vx::Board::Bar64:
        ctx.RegisterBarIndex = 3, ctx.PcieBarIndex = 2, ctx.BoardVariant = 0;
        break;
      case vx::Board::Bar32:
        ctx.RegisterBarIndex = 1, ctx.PcieBarIndex = 3, ctx.BoardVariant = 1;
        break;
      case vx::Board::Embedded:
        ctx.RegisterBarIndex = 2, ctx.PcieBarIndex = 4, ctx.BoardVariant = 2;
        break;
    }
    ctx.FullRegisterBar = registerBarMiB != 16;
    ctx.RegisterBarBytes = static_cast<UINT64>(registerBarMiB) << 20;
    ctx.ZoomFlag = false;
    // Decoding and bus mastering on, as Start leaves the device.
    EXPECT_EQ(
        ctx.PciIo->Attributes(ctx.PciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_DEVICE_ENABLE, nullptr),
        EFI_SUCCESS);
    board.ClearTrace();
    sim::ClearDebugLines();
  }

  ~BoardContext() {
    EXPECT_TRUE(fw.Violations().empty()) << (fw.Violations().empty() ? "" : fw.Violations().front());
  }

  static sim::BoardOptions Options(vx::Board variant, uint32_t registerBarMiB, uint32_t videoMiB = 0) {
    sim::BoardOptions options;
    options.board = variant;
    options.registerBarMiB = registerBarMiB;
    options.videoMiB = videoMiB;
    return options;
  }

  vx::Chip& chip() { return board.Chip(); }

  // Chip register accesses in order, as (write, offset, value).
  struct Access {
    bool write;
    uint32_t offset;
    uint32_t value;
    bool operator==(const Access&) const = default;
  };
  std::vector<Access> RegisterAccesses() const {
    std::vector<Access> out;
    for (const vx::TraceEvent& e : board.Trace())
      if (e.space == vx::TraceSpace::Reg)
        out.push_back({e.write, static_cast<uint32_t>(e.offset), static_cast<uint32_t>(e.value)});
    return out;
  }
  std::vector<Access> RegisterWrites() const {
    std::vector<Access> out;
    for (const Access& a : RegisterAccesses())
      if (a.write) out.push_back(a);
    return out;
  }

  sim::Firmware fw;
  ChipCheckScope chipChecks;  // before the board: it looks at the board as it goes
  sim::SimBoard board;
  DeviceContext ctx{};
};

inline std::vector<std::string> LogLinesAt(UINTN level) {
  std::vector<std::string> out;
  for (const auto& line : sim::DebugLines())
    if (line.level == level) out.push_back(line.text);
  return out;
}

inline void PrintTo(const BoardContext::Access& a, std::ostream* os) {
  char text[64];
  std::snprintf(text, sizeof text, "%c 0x%08x 0x%08x", a.write ? 'W' : 'R', a.offset, a.value);
  *os << text;
}

// One step of an expected register sequence. A read names only its
// offset; a write expects (last value read from that offset & keep) | set,
// so keep 0 is a plain write of set and a read-modify-write keeps what the
// chip returned.
struct RegisterStep {
  bool write;
  uint32_t offset;
  uint32_t keep = 0;
  uint32_t set = 0;
};
inline RegisterStep RegRead(uint32_t offset) { return {false, offset}; }
inline RegisterStep RegWrite(uint32_t offset, uint32_t value) { return {true, offset, 0, value}; }
inline RegisterStep RegModify(uint32_t offset, uint32_t keep, uint32_t set) {
  return {true, offset, keep, set};
}

inline void ExpectRegisterSequence(const std::vector<BoardContext::Access>& got,
                                   const std::vector<RegisterStep>& steps) {
  ASSERT_EQ(got.size(), steps.size());
  std::vector<std::pair<uint32_t, uint32_t>> lastRead;
  auto readValue = [&](uint32_t offset) {
    for (auto it = lastRead.rbegin(); it != lastRead.rend(); ++it)
      if (it->first == offset) return it->second;
    return 0u;
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const RegisterStep& s = steps[i];
    SCOPED_TRACE(testing::Message() << "access " << i);
    EXPECT_EQ(got[i].write, s.write);
    EXPECT_EQ(got[i].offset, s.offset) << std::hex << got[i].offset << " " << s.offset;
    if (!got[i].write) {
      lastRead.emplace_back(got[i].offset, got[i].value);
    } else if (s.write) {
      EXPECT_EQ(got[i].value, (readValue(s.offset) & s.keep) | s.set) << std::hex << got[i].value;
    }
  }
}

}  // namespace vxtest
