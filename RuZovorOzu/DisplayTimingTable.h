// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's catalogue of display timings: one row per resolution, shared
// by the display controller timing and the HDMI transmitters so that both
// always carry the same mode.
#pragma once

#include "uefi/Uefi.h"

struct DisplayTimingRow {
  UINT32 HTotal;       // pixels
  UINT32 HActive;      // pixels
  UINT32 HFrontPorch;  // pixels
  UINT32 HSyncWidth;   // pixels
  UINT32 HBorder;      // pixels
  UINT32 VTotal;       // lines
  UINT32 VActive;      // lines
  UINT32 VFrontPorch;  // lines
  UINT32 VSyncWidth;   // lines
  UINT32 VBorder;      // lines
  UINT32 RefreshRate;  // Hz
  UINT32 HSyncNegative;
  UINT32 VSyncNegative;
};
static_assert(sizeof(DisplayTimingRow) == 13 * sizeof(UINT32));

inline constexpr UINT32 kDisplayTimingRowCount = 24;
inline constexpr UINT32 kDisplayTimingDefaultRow = 1;  // 800 x 600 at 60 Hz

extern const DisplayTimingRow DisplayTimingTable[kDisplayTimingRowCount];

// Row lookup: a row number of 24 or more yields row 1. Never fails.
[[nodiscard]] const DisplayTimingRow& DisplayTimingRowFor(UINT32 RowNumber);

// The pixel PLL's dividers for the row's pixel clock, as PllSearch finds
// them, worked out when the driver is built (the same row lookup).
struct PllSettings;
[[nodiscard]] const PllSettings& DisplayTimingPllFor(UINT32 RowNumber);
// The values of the PLL programming sequence for those dividers.
struct PllProgram;
[[nodiscard]] const PllProgram& DisplayTimingPllProgramFor(UINT32 RowNumber);

// The values of the row's HDMI input timing registers, worked out when the
// driver is built (the same row lookup).
struct HdmiInputTiming;
[[nodiscard]] const HdmiInputTiming& DisplayTimingHdmiInputFor(UINT32 RowNumber);

// The values of the row's display channel timing writes, worked out when the
// driver is built (the same row lookup).
struct ChannelTiming;
[[nodiscard]] const ChannelTiming& DisplayTimingChannelFor(UINT32 RowNumber);

// HTotal x VTotal x RefreshRate; below 2^31 for every row of the table.
[[nodiscard]] constexpr UINT32 RowPixelClockHz(const DisplayTimingRow& Row) {
  return Row.HTotal * Row.VTotal * Row.RefreshRate;
}
