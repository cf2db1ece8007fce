// SPDX-License-Identifier: BSD-2-Clause-Patent
// Pixel clock PLL: the divider search (pure) and the routine that programs
// one PLL through the shared configuration window.
#pragma once

#include "uefi/Uefi.h"

namespace pixelpll {
inline constexpr UINT32 kReferenceHz = 100000000;
inline constexpr UINT32 kMinOutputHz = 16000000;
inline constexpr UINT32 kMaxOutputHz = 3200000000u;
inline constexpr UINT32 kMinVcoHz = 800000000;
inline constexpr UINT32 kMaxVcoHz = 3200000000u;
inline constexpr UINT32 kMaxPostDiv = 7;
inline constexpr UINT32 kMaxRefDiv = 63;
inline constexpr UINT32 kMinIntegerFbDiv = 16;
inline constexpr UINT32 kMaxIntegerFbDiv = 3200;
inline constexpr UINT32 kMinFractionalFbDiv = 20;
inline constexpr UINT32 kMaxFractionalFbDiv = 320;
inline constexpr UINT32 kFractionBits = 24;
inline constexpr UINT32 kPhaseCompareDivisor = 16;  // phase-comparison clock at most VCO / 16
}  // namespace pixelpll

struct PllSettings {
  bool ok;
  UINT32 refDiv;
  UINT32 fbIntDiv;
  UINT32 fbRacDiv;  // units of 2^-24
  UINT32 postDiv1;  // the larger post divider
  UINT32 postDiv2;
  UINT32 dsmPd;  // 1: integer mode, delta-sigma modulator powered down
};

[[nodiscard]] constexpr bool PllFrequencyInRange(UINT32 Frequency) {
  return Frequency >= pixelpll::kMinOutputHz && Frequency <= pixelpll::kMaxOutputHz;
}

// floor(Remainder x 2^24 / 100 MHz) for Remainder below 100 MHz, by binary
// long division so that no product leaves 32 bits.
[[nodiscard]] constexpr UINT32 PllFraction(UINT32 Remainder) {
  UINT32 fraction = 0;
  for (INT32 bit = pixelpll::kFractionBits - 1; bit >= 0; --bit) {
    Remainder *= 2;
    if (Remainder >= pixelpll::kReferenceHz) {
      Remainder -= pixelpll::kReferenceHz;
      fraction |= 1u << bit;
    }
  }
  return fraction;
}

// The first candidate, in walk order (outer post divider, inner post divider,
// refDiv), that meets every constraint; ok is false when there is none.
[[nodiscard]] constexpr PllSettings PllSearch(UINT32 Frequency) {
  using namespace pixelpll;
  if (!PllFrequencyInRange(Frequency)) return PllSettings{};
  for (UINT32 outer = 1; outer <= kMaxPostDiv; ++outer) {
    for (UINT32 inner = 1; inner <= kMaxPostDiv; ++inner) {
      const UINT32 postProduct = outer * inner;
      if (Frequency > kMaxVcoHz / postProduct) continue;
      const UINT32 vco = Frequency * postProduct;
      if (vco < kMinVcoHz) continue;
      for (UINT32 refDiv = 1; refDiv <= kMaxRefDiv; ++refDiv) {
        if (kReferenceHz / refDiv > vco / kPhaseCompareDivisor) continue;
        // Never taken for a frequency the walk accepts (it stops at refDiv 3
        // at most); keeps the product exact in 32 bits for the rest.
        if (vco > 0xFFFFFFFFu / refDiv) break;
        const UINT32 product = vco * refDiv;
        const UINT32 fbIntDiv = product / kReferenceHz;
        const UINT32 remainder = product % kReferenceHz;
        if (remainder == 0) {
          if (fbIntDiv < kMinIntegerFbDiv || fbIntDiv > kMaxIntegerFbDiv) continue;
        } else if (fbIntDiv < kMinFractionalFbDiv || fbIntDiv > kMaxFractionalFbDiv) {
          continue;
        }
        const UINT32 fbRacDiv = remainder == 0 ? 0 : PllFraction(remainder);
        return PllSettings{true,
                           refDiv,
                           fbIntDiv,
                           fbRacDiv,
                           outer > inner ? outer : inner,
                           outer > inner ? inner : outer,
                           fbRacDiv == 0 ? 1u : 0u};
      }
    }
  }
  return PllSettings{};
}

static_assert(PllSearch(39790080).refDiv == 3 && PllSearch(39790080).fbRacDiv == 1136663);
static_assert(PllSearch(100000000).dsmPd == 1 && PllSearch(100000000).fbIntDiv == 16);

// The values of the programming sequence's nine writes for a search's
// answer: the PLL's id (left 0 here, given when it is programmed), the
// reference, integer and fractional feedback and both post dividers, the
// modulator's power-down, the configuration mode and the update strobe.
inline constexpr UINT32 kPllSequenceSteps = 9;
struct PllProgram {
  UINT32 Values[kPllSequenceSteps];
};
[[nodiscard]] constexpr PllProgram PllProgramFor(const PllSettings& Pll) {
  return PllProgram{{0, Pll.refDiv, Pll.fbIntDiv, Pll.fbRacDiv, Pll.postDiv1, Pll.postDiv2, Pll.dsmPd, 0, 1}};
}

// Result codes of SetPixelPll besides 0.
inline constexpr INT32 kPixelPllOutOfRange = -2;
// A parameter did not read back as written, after one rewrite.
inline constexpr INT32 kPixelPllNotProgrammed = -3;
inline constexpr INT32 kPixelPllNoCandidate = -1;
