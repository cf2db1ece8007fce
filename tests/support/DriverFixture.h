// SPDX-License-Identifier: BSD-2-Clause-Patent
// Shared set-up for driver tests: a simulated firmware, one or more boards,
// the driver image loaded, helpers to inspect what got installed and logged.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "sim/board/SimBoard.h"
#include "sim/firmware/DebugCapture.h"
#include "sim/firmware/SimFirmware.h"
#include "tests/support/ChipChecks.h"

namespace vxtest {

inline std::vector<std::string> LogTexts() {
  std::vector<std::string> texts;
  for (const auto& line : sim::DebugLines()) texts.push_back(line.text);
  return texts;
}

inline size_t CountLog(const std::string& text) {
  size_t n = 0;
  for (const auto& line : sim::DebugLines()) n += line.text == text;
  return n;
}

inline bool Logged(const std::string& text, UINTN level) {
  for (const auto& line : sim::DebugLines())
    if (line.text == text && line.level == level) return true;
  return false;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ClearDebugLines();
    sim::ClearAsserts();
  }

  // Every controller still bound is stopped; then the firmware holds the pool
  // and the open records it held when the driver was loaded, no handle keeps
  // a GOP or a device context, and each board has no mapping left and the
  // PCI attributes it had before connect.
  // A test that leaves a controller that must not stop says so.
  void TearDown() override {
    for (const auto& board : boards) {
      if (keepControllersBound || ContextOf(board->Controller()) == nullptr) continue;
      EXPECT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS) << "the controller does not stop";
    }
    if (!keepControllersBound) {
      for (size_t i = 0; i < boards.size(); i++) {
        EXPECT_EQ(boards[i]->Board().counters.liveMappings, 0u) << "board " << i << ": mappings left";
        EXPECT_EQ(boards[i]->Board().counters.liveCommonBuffers, 0u)
            << "board " << i << ": staging left mapped";
        EXPECT_EQ(boards[i]->Board().attributes, attributesAtStart[i]) << "board " << i << ": PCI attributes";
      }
      if (baseline.taken && fw.HandleExists(image)) {
        EXPECT_EQ(fw.LiveAllocations(), baseline.live) << "pool allocations left behind";
        for (EFI_HANDLE handle : fw.Handles()) {
          EXPECT_FALSE(fw.HasProtocol(handle, gEfiGraphicsOutputProtocolGuid)) << "a GOP left installed";
          EXPECT_FALSE(fw.HasProtocol(handle, gVxDeviceContextGuid)) << "a device context left installed";
        }
        EXPECT_EQ(fw.TotalOpenRecords(), baseline.opens) << "protocol opens left behind";
      }
    }
    EXPECT_TRUE(fw.Violations().empty()) << (fw.Violations().empty() ? "" : fw.Violations().front());
  }

  sim::SimBoard& AddBoard(const sim::BoardOptions& options = {}) {
    boards.push_back(std::make_unique<sim::SimBoard>(fw, options));
    attributesAtStart.push_back(boards.back()->Board().attributes);
    return *boards.back();
  }

  // For a test that wires a DeviceContext by hand: decoding and bus
  // mastering on, as Start leaves them, and so the board's attributes at its end.
  void EnableByHand(sim::SimBoard& board) {
    EFI_PCI_IO_PROTOCOL* io = board.PciIo();
    EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable, EFI_PCI_DEVICE_ENABLE, nullptr), EFI_SUCCESS);
    for (size_t i = 0; i < boards.size(); i++)
      if (boards[i].get() == &board) attributesAtStart[i] = board.Board().attributes;
    board.ClearTrace();
  }

  void LoadDriver() {
    ASSERT_EQ(fw.LoadImage(VxImageEntryPoint, &image), EFI_SUCCESS);
    baseline = {true, fw.LiveAllocations(), fw.TotalOpenRecords()};
  }

  // The DeviceContext the driver keeps for a bound controller, or nullptr.
  DeviceContext* ContextOf(EFI_HANDLE controller) {
    return static_cast<DeviceContext*>(fw.InterfaceOf(controller, gVxDeviceContextGuid));
  }

  EFI_GRAPHICS_OUTPUT_PROTOCOL* GopOf(EFI_HANDLE controller) {
    DeviceContext* ctx = ContextOf(controller);
    if (ctx == nullptr || ctx->Handle == nullptr) return nullptr;
    return static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(fw.InterfaceOf(ctx->Handle, gEfiGraphicsOutputProtocolGuid));
  }

  sim::Firmware fw;
  // Declared before the boards: it looks at each of them as it goes.
  ChipCheckScope chipChecks;
  std::vector<std::unique_ptr<sim::SimBoard>> boards;
  std::vector<UINT64> attributesAtStart;
  EFI_HANDLE image = nullptr;
  bool keepControllersBound = false;

 private:
  struct FixtureBaseline {
    bool taken = false;
    size_t live = 0, opens = 0;
  } baseline;
};

}  // namespace vxtest
