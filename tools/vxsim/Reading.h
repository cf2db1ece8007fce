// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim's reading of a failed run: what the board and the chip show about
// why a driver step failed, in sentences, beside the driver's own log lines.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/vxsim/Verbs.h"

namespace vxsim {

// What the board saw from trace event `from` on: the PCI I/O call the
// platform refused, a device that left the bus, a device that decodes
// nothing, a refused attribute change or BAR descriptor, a register window
// that did not switch, a register that did not read back as written, an
// HDMI port whose PHY never locked (band, tries), an engine that never
// finished. One sentence each; empty when the board shows nothing wrong.
std::vector<std::string> ReadBoard(sim::SimBoard& board, size_t from = 0);

// "vxsim: STEP failed: STATUS." and then the board's reading, one
// "vxsim: ..." line each, to out.
void ReportFailure(sim::SimBoard& board, const std::string& step, const std::string& status, FILE* out,
                   size_t from = 0);

// After a mode set that reported success: what the chip does not show of
// the 800 x 600 mode a fault-free run leaves (display channel 0 scanning
// 800 x 600, every HDMI port the board reaches sending), "" when it shows
// all of it or the board leaves the display alone (32-bit BARs at 800 x 600,
// the zoom strap).
std::string ModeNotShown(sim::SimBoard& board);

// The reading of a failed ConnectController: the status the driver's Start
// returned (the connect answers EFI_NOT_FOUND for any failed Start), or that
// the driver did not take the controller.
void ReportFailedConnect(Session& session, FILE* out);

}  // namespace vxsim
