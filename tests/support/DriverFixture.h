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

  void TearDown() override {
    EXPECT_TRUE(fw.Violations().empty()) << (fw.Violations().empty() ? "" : fw.Violations().front());
  }

  sim::SimBoard& AddBoard(const sim::BoardOptions& options = {}) {
    boards.push_back(std::make_unique<sim::SimBoard>(fw, options));
    return *boards.back();
  }

  void LoadDriver() { ASSERT_EQ(fw.LoadImage(VxImageEntryPoint, &image), EFI_SUCCESS); }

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
  std::vector<std::unique_ptr<sim::SimBoard>> boards;
  EFI_HANDLE image = nullptr;
};

}  // namespace vxtest
