// SPDX-License-Identifier: BSD-2-Clause-Patent
// Register names for access traces.
#pragma once

#include <string>

#include "sim/board/SimBoard.h"

namespace vxsim {

// "HDMI_IN_HACTIVE_REG port 0", "DISPLAY_HTOTAL_REG channel 0",
// "PCIE_DMA_SIZE"; "" for an offset with no name.
std::string RegisterName(const vx::TraceEvent& event);
// The board's trace in SimBoard::FormatEvent lines; with names, each named
// register's name follows as a comment (" # NAME").
std::string FormatTrace(const sim::SimBoard& board, bool names);

}  // namespace vxsim
