// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "RuZovorOzu/DisplayTimingTable.h"

#include "RuZovorOzu/DisplayTiming.h"
#include "RuZovorOzu/HdmiTransmitter.h"
#include "RuZovorOzu/PixelPll.h"

// Holds the catalogue of display timings and derives from it, while the driver is compiled, the
// PLL dividers, PLL programming values, display channel values and HDMI input values of each row.
// The accessors take a row number and return references to constant objects, so choosing a listed
// mode computes nothing at run time. They share one fallback to the default row, so values fetched
// separately for the same number belong to the same mode. Rows are selected by index: inserting or
// moving one changes what existing numbers mean.
constexpr DisplayTimingRow DisplayTimingTable[kDisplayTimingRowCount] = {
    // HTotal HActive HFP HSync HBorder VTotal VActive VFP VSync VBorder Hz HNeg VNeg
    {800, 640, 8, 96, 8, 525, 480, 2, 2, 8, 60, 1, 1},
    {1056, 800, 40, 128, 0, 628, 600, 1, 4, 0, 60, 0, 0},
    {1344, 1024, 24, 136, 0, 806, 768, 3, 6, 0, 60, 1, 1},
    {1650, 1280, 110, 40, 0, 750, 720, 5, 5, 0, 60, 0, 0},
    {1664, 1280, 64, 128, 0, 798, 768, 3, 7, 0, 60, 1, 0},
    {1680, 1280, 72, 128, 0, 831, 800, 3, 6, 0, 60, 1, 0},
    {1800, 1280, 96, 112, 0, 1000, 960, 1, 3, 0, 60, 0, 0},
    {1688, 1280, 48, 112, 0, 1066, 1024, 1, 3, 0, 60, 0, 0},
    {1792, 1360, 64, 112, 0, 795, 768, 3, 6, 0, 60, 0, 0},
    {1792, 1366, 70, 143, 0, 798, 768, 3, 3, 0, 60, 0, 0},
    {1864, 1400, 88, 144, 0, 1089, 1050, 3, 4, 0, 60, 1, 0},
    {1904, 1440, 80, 152, 0, 934, 900, 3, 6, 0, 60, 1, 0},
    {2160, 1600, 64, 192, 0, 1250, 1200, 1, 3, 0, 60, 0, 0},
    {2240, 1680, 104, 176, 0, 1089, 1050, 3, 6, 0, 60, 1, 0},
    {2448, 1792, 128, 200, 0, 1394, 1344, 1, 3, 0, 60, 1, 0},
    {2528, 1856, 96, 224, 0, 1439, 1392, 1, 3, 0, 60, 1, 0},
    {2200, 1920, 88, 44, 0, 1125, 1080, 4, 5, 0, 60, 0, 0},
    {2592, 1920, 136, 200, 0, 1245, 1200, 3, 6, 0, 60, 1, 0},
    {2600, 1920, 128, 208, 0, 1500, 1440, 1, 3, 0, 60, 1, 0},
    {2250, 2048, 26, 80, 0, 1200, 1152, 1, 3, 0, 60, 0, 0},
    {3504, 2560, 192, 280, 0, 1658, 1600, 3, 6, 0, 60, 1, 0},
    {4400, 3840, 176, 88, 0, 2250, 2160, 8, 10, 0, 30, 0, 0},
    {4400, 4096, 88, 88, 0, 2250, 2160, 8, 10, 0, 30, 0, 0},
    {2080, 1920, 48, 32, 0, 1492, 1440, 3, 4, 0, 75, 1, 0},
};

namespace {
// Pixel clocks are computed in 32-bit (signed for the HDMI clock): every row must fit.
constexpr bool EveryPixelClockFitsInt32() {
  for (const DisplayTimingRow& row : DisplayTimingTable) {
    // Widening HTotal first makes the whole product 64-bit; a 32-bit product could wrap and pass
    // the check. The largest clock here is the 2560 x 1600 row's: 3504 x 1658 x 60 = 348,577,920.
    const UINT64 clock = UINT64{row.HTotal} * row.VTotal * row.RefreshRate;
    if (clock >= (UINT64{1} << 31)) return false;
  }
  return true;
}
static_assert(EveryPixelClockFitsInt32());
// 1056 x 628 x 60 = 39,790,080: the clock follows from the whole-number refresh rate, so it lies a
// little under the nominal 40 MHz of this mode.
static_assert(RowPixelClockHz(DisplayTimingTable[1]) == 39790080);
static_assert(RowPixelClockHz(DisplayTimingTable[2]) == 64995840);
}  // namespace

const DisplayTimingRow& DisplayTimingRowFor(UINT32 RowNumber) {
  // The number is unsigned, so one comparison covers every bad value: 23 gives the last row, 24
  // gives row 1.
  return DisplayTimingTable[RowNumber < kDisplayTimingRowCount ? RowNumber : kDisplayTimingDefaultRow];
}

namespace {
struct RowPllTable {
  PllSettings Rows[kDisplayTimingRowCount];
};
constexpr RowPllTable SearchEveryRow() {
  RowPllTable Table{};
  for (UINT32 Row = 0; Row < kDisplayTimingRowCount; Row++) {
    Table.Rows[Row] = PllSearch(RowPixelClockHz(DisplayTimingTable[Row]));
  }
  return Table;
}
// Being constexpr, this forces the searches into the build; kRowPllProgram below reads the same
// results, so dividers and programming values cannot disagree.
constexpr RowPllTable kRowPll = SearchEveryRow();
static_assert(kRowPll.Rows[1].refDiv == 3 && kRowPll.Rows[1].fbRacDiv == 1136663);
}  // namespace

const PllSettings& DisplayTimingPllFor(UINT32 RowNumber) {
  return kRowPll.Rows[RowNumber < kDisplayTimingRowCount ? RowNumber : kDisplayTimingDefaultRow];
}

namespace {
// One object a row, reached through a table of their addresses: a build
// that reads only some rows keeps only their values. VX_EVERY_ROW lists the
// address of each row's object of the variable template V.
#define VX_EVERY_ROW(V)                                                                                 \
  &V<0>, &V<1>, &V<2>, &V<3>, &V<4>, &V<5>, &V<6>, &V<7>, &V<8>, &V<9>, &V<10>, &V<11>, &V<12>, &V<13>, \
      &V<14>, &V<15>, &V<16>, &V<17>, &V<18>, &V<19>, &V<20>, &V<21>, &V<22>, &V<23>
// A new row needs its address added to the macro as well as a new count here. With too few
// addresses the pointer tables would end in nulls, which RowOrDefault dereferences unchecked.
static_assert(kDisplayTimingRowCount == 24, "VX_EVERY_ROW lists every row");

// The row's object, the default row's for a row the table does not have.
template <typename T>
const T& RowOrDefault(const T* const (&Rows)[kDisplayTimingRowCount], UINT32 RowNumber) {
  return *Rows[RowNumber < kDisplayTimingRowCount ? RowNumber : kDisplayTimingDefaultRow];
}

template <UINT32 Row>
constexpr HdmiInputTiming kRowHdmiInput = HdmiInputTimingFor(DisplayTimingTable[Row]);
constexpr const HdmiInputTiming* kRowHdmiInputs[kDisplayTimingRowCount] = {VX_EVERY_ROW(kRowHdmiInput)};
static_assert(kRowHdmiInput<1>.Values[1] == 800 && kRowHdmiInput<1>.Values[6] == 28 &&
              kRowHdmiInput<1>.Values[18] == 60000);
}  // namespace

const HdmiInputTiming& DisplayTimingHdmiInputFor(UINT32 RowNumber) {
  return RowOrDefault(kRowHdmiInputs, RowNumber);
}

namespace {
// All eight arguments are UINT32, so a swapped pair would still compile; keep ChannelTimingFor's
// order. For row 2 the horizontal sync value is (24 + 136) << 16 | 24 = 0x00A00018.
template <UINT32 Row>
constexpr ChannelTiming kRowChannel = ChannelTimingFor(
    DisplayTimingTable[Row].HTotal, DisplayTimingTable[Row].HActive, DisplayTimingTable[Row].HFrontPorch,
    DisplayTimingTable[Row].HSyncWidth, DisplayTimingTable[Row].VTotal, DisplayTimingTable[Row].VActive,
    DisplayTimingTable[Row].VFrontPorch, DisplayTimingTable[Row].VSyncWidth);
constexpr const ChannelTiming* kRowChannels[kDisplayTimingRowCount] = {VX_EVERY_ROW(kRowChannel)};
}  // namespace

const ChannelTiming& DisplayTimingChannelFor(UINT32 RowNumber) {
  return RowOrDefault(kRowChannels, RowNumber);
}

namespace {
template <UINT32 Row>
constexpr PllProgram kRowPllProgram = PllProgramFor(kRowPll.Rows[Row]);
constexpr const PllProgram* kRowPllPrograms[kDisplayTimingRowCount] = {VX_EVERY_ROW(kRowPllProgram)};
}  // namespace

const PllProgram& DisplayTimingPllProgramFor(UINT32 RowNumber) {
  return RowOrDefault(kRowPllPrograms, RowNumber);
}
