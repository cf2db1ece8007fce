// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's catalogue of display timings: one row per resolution, shared
// by the display controller timing and the HDMI transmitters so that both
// always carry the same mode.
#pragma once

#include "uefi/Uefi.h"

// Each field as narrow as its values allow: a value that did not fit would
// not compile in the table's brace initialisers.
struct DisplayTimingRow {
  UINT16 HTotal;       // pixels
  UINT16 HActive;      // pixels
  UINT16 HFrontPorch;  // pixels
  UINT16 HSyncWidth;   // pixels
  UINT8 HBorder;       // pixels
  UINT16 VTotal;       // lines
  UINT16 VActive;      // lines
  UINT8 VFrontPorch;   // lines
  UINT8 VSyncWidth;    // lines
  UINT8 VBorder;       // lines
  UINT8 RefreshRate;   // Hz
  UINT8 HSyncNegative;
  UINT8 VSyncNegative;
};
static_assert(sizeof(DisplayTimingRow) == 20);

inline constexpr UINT32 kDisplayTimingRowCount = 24;
inline constexpr UINT32 kDisplayTimingDefaultRow = 1;  // 800 x 600 at 60 Hz

extern const DisplayTimingRow DisplayTimingTable[kDisplayTimingRowCount];

// Row lookup: a row number of 24 or more yields row 1. Never fails.
[[nodiscard]] const DisplayTimingRow& DisplayTimingRowFor(UINT32 RowNumber);

// HTotal x VTotal x RefreshRate; below 2^31 for every row of the table.
[[nodiscard]] constexpr UINT32 RowPixelClockHz(const DisplayTimingRow& Row) {
  return UINT32{Row.HTotal} * Row.VTotal * Row.RefreshRate;
}
