// SPDX-License-Identifier: BSD-2-Clause-Patent
// Host capture of the driver's debug print and assertions. An assertion is
// recorded, never fatal, and also counts as a firmware violation.
#pragma once

#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace sim {

struct LogLine {
  UINTN level;
  std::string text;  // one line, with its "\n" when it had one
};

const std::vector<LogLine>& DebugLines();
void ClearDebugLines();
std::vector<std::string> DebugTexts();

struct AssertRecord {
  std::string file;
  UINTN line;
  std::string description;
};

const std::vector<AssertRecord>& Asserts();
void ClearAsserts();

// Points gVxDebugSink and gVxAssertSink at this capture. With VX_SIM_LOG set
// in the environment every line is echoed to stderr as well.
void InstallDebugCapture();

}  // namespace sim
