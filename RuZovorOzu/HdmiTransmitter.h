// SPDX-License-Identifier: BSD-2-Clause-Patent
// HDMI transmitter mode and PHY PLL: the pure choices (clock, band, aspect,
// identification code, PHY words) and the constants the two routines share.
#pragma once

#include "RuZovorOzu/DisplayTimingTable.h"
#include "RuZovorOzu/VxRegisters.h"
#include "uefi/Uefi.h"

inline constexpr INT32 kHdmiPortCount = 4;
inline constexpr INT32 kHdmiBandCount = 5;
inline constexpr INT32 kHdmiMaxPixelClockMHz = 348;
inline constexpr INT32 kHdmiHighClockMHz = 166;  // from here the PHY takes its high-clock setting
inline constexpr INT32 kHdmiNoBand = -1;

// PHY PLL configuration word per band: bits 31-16 0x0028, bits 12-9 the
// band's range bit (none for band 0), bits 6-4 four minus the band.
extern const UINT32 HdmiPhyPllTable[kHdmiBandCount];

inline constexpr UINT32 kHdmiAspect4x3 = 9;
inline constexpr UINT32 kHdmiAspect16x9 = 10;
inline constexpr UINT32 kHdmiVic640x480 = 1;
inline constexpr UINT32 kHdmiVic1920x1080 = 16;
inline constexpr UINT32 kHdmiVicNone = 0;  // the register is not written

[[nodiscard]] constexpr bool HdmiPortValid(INT32 Port) { return Port >= 0 && Port < kHdmiPortCount; }
[[nodiscard]] constexpr bool HdmiBandValid(INT32 Band) { return Band >= 0 && Band < kHdmiBandCount; }

// Whole MHz, truncated, in signed 32-bit as the PHY compares it.
[[nodiscard]] constexpr INT32 HdmiPixelClockMHz(const DisplayTimingRow& Row) {
  return static_cast<INT32>(UINT32{Row.HTotal} * Row.VTotal * Row.RefreshRate) / 1000000;
}

// Band of a pixel clock, kHdmiNoBand above 348 MHz.
[[nodiscard]] constexpr INT32 HdmiBandForClock(INT32 ClockMHz) {
  if (ClockMHz <= 21) return 0;
  if (ClockMHz <= 42) return 1;
  if (ClockMHz <= 85) return 2;
  if (ClockMHz <= 170) return 3;
  if (ClockMHz <= kHdmiMaxPixelClockMHz) return 4;
  return kHdmiNoBand;
}

// PHY attempts in order: the band twice, then its lower and upper neighbours.
inline constexpr INT32 kHdmiAttemptBandOffsets[] = {0, 0, -1, +1};

[[nodiscard]] constexpr UINT32 HdmiAspectCode(UINT32 HActive, UINT32 VActive) {
  return HActive / 16 == VActive / 9 ? kHdmiAspect16x9 : kHdmiAspect4x3;
}

[[nodiscard]] constexpr UINT32 HdmiVic(UINT32 HActive, UINT32 VActive) {
  if (HActive == 640 && VActive == 480) return kHdmiVic640x480;
  if (HActive == 1920 && VActive == 1080) return kHdmiVic1920x1080;
  return kHdmiVicNone;
}

// Input video configuration with its sync polarity bits (set: active high) replaced.
[[nodiscard]] constexpr UINT32 HdmiInputSyncConfig(UINT32 Config, UINT32 HSyncNegative,
                                                   UINT32 VSyncNegative) {
  Config &= ~(vxreg::HDMI_INPUT_VSYNC_HIGH_BIT | vxreg::HDMI_INPUT_HSYNC_HIGH_BIT);
  if (VSyncNegative == 0) Config |= vxreg::HDMI_INPUT_VSYNC_HIGH_BIT;
  if (HSyncNegative == 0) Config |= vxreg::HDMI_INPUT_HSYNC_HIGH_BIT;
  return Config;
}

// PHY control with its clock-range bits replaced for the pixel clock.
[[nodiscard]] constexpr UINT32 HdmiPhyCtrlForClock(UINT32 Ctrl, INT32 ClockMHz) {
  Ctrl &= ~vxreg::HDMI_PHY_CTRL_HIGH_CLOCK_MASK;
  if (ClockMHz >= kHdmiHighClockMHz) Ctrl |= vxreg::HDMI_PHY_CTRL_HIGH_CLOCK;
  return Ctrl;
}

// The values of a row's HDMI input timing registers, in the order
// sethdmimodeEx writes them (its table of registers): of a quantity of
// several bytes the highest byte's register first, the lowest register the
// whole value.
inline constexpr UINT32 kHdmiInputFixed44 = 12;
inline constexpr UINT32 kHdmiInputFixed48 = 32;
inline constexpr UINT32 kHdmiInputFixed4C = 15;
inline constexpr UINT32 kHdmiInputTimingWrites = 19;
struct HdmiInputTiming {
  UINT32 Values[kHdmiInputTimingWrites];
};
[[nodiscard]] constexpr HdmiInputTiming HdmiInputTimingFor(const DisplayTimingRow& Row) {
  const UINT32 frameRateMilliHz = Row.RefreshRate * 1000;
  const UINT32 hblank = Row.HTotal - Row.HActive;
  return HdmiInputTiming{{
      Row.HActive >> 8,
      Row.HActive,
      Row.VActive >> 8,
      Row.VActive,
      hblank >> 8,
      hblank,
      Row.VTotal - Row.VActive,
      Row.HFrontPorch >> 8,
      Row.HFrontPorch,
      Row.HSyncWidth >> 8,
      Row.HSyncWidth,
      Row.VFrontPorch,
      Row.VSyncWidth,
      kHdmiInputFixed44,
      kHdmiInputFixed48,
      kHdmiInputFixed4C,
      frameRateMilliHz >> 16,
      frameRateMilliHz >> 8,
      frameRateMilliHz,
  }};
}

// Wait between the PHY enable and the one lock test: a PHY PLL needs on the
// order of 100 us to lock, and the wait is paid per port and per attempt.
inline constexpr UINTN kHdmiPhySettleMicroseconds = 100;
