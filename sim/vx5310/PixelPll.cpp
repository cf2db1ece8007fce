// SPDX-License-Identifier: BSD-2-Clause-Patent
// The pixel PLLs: the configuration window and the frequency and constraints of
// each divider set.
#include "sim/vx5310/PixelPll.h"

#include "sim/vx5310/ChipRegisters.h"

namespace vx {

namespace {

constexpr uint64_t kReferenceHz = 100000000;
constexpr uint32_t kFractionBits = 24;
constexpr uint64_t kVcoMinHz = 800000000;
constexpr uint64_t kVcoMaxHz = 3200000000ull;
// fbIntDiv above this would overflow the 64-bit VCO product.
constexpr uint32_t kFbIntComputable = 4095;

}  // namespace

// The VCO runs at reference x (fbIntDiv + fbRacDiv / 2^24) / refDiv, and both post dividers then
// divide it. With refDiv 1, fbIntDiv 24, fbRacDiv 0x800000 and post dividers 7 and 2, the VCO is
// 2450 MHz and the output 175 MHz.
PllState EvaluatePll(const PllDividers& d) {
  PllState s;
  s.refDiv = d.refDiv;
  s.fbIntDiv = d.fbIntDiv;
  s.fbRacDiv = d.fbRacDiv;
  s.postDiv1 = d.postDiv1;
  s.postDiv2 = d.postDiv2;
  s.dsmPd = d.dsmPd;
  s.configMode = d.configMode;

  // The mode follows from the fraction alone; configMode is copied but not consulted.
  const bool fractional = d.fbRacDiv != 0;
  // Guards only the arithmetic against zero divisors and overflow. A computable set can still
  // break a limit below.
  const bool computable = d.refDiv != 0 && d.postDiv1 != 0 && d.postDiv2 != 0 &&
                          d.fbIntDiv <= kFbIntComputable && d.fbRacDiv < (1u << kFractionBits);
  uint64_t vcoHz = 0;
  if (computable) {
    // floor(floor(a / b) / c) == floor(a / (b c)): divide step by step.
    uint64_t scaled = kReferenceHz * ((static_cast<uint64_t>(d.fbIntDiv) << kFractionBits) + d.fbRacDiv);
    vcoHz = (scaled >> kFractionBits) / d.refDiv;
    s.outputHz = (scaled >> kFractionBits) / d.refDiv / d.postDiv1 / d.postDiv2;
  }

  const char* violation = nullptr;
  // Keeps the first failure only, so the order of the checks decides which text is reported.
  auto check = [&](bool ok, const char* what) {
    if (!ok && violation == nullptr) violation = what;
  };
  check(d.refDiv >= 1 && d.refDiv <= 63, "refDiv outside 1-63");
  check(d.postDiv1 >= 1 && d.postDiv1 <= 7, "postDiv1 outside 1-7");
  check(d.postDiv2 >= 1 && d.postDiv2 <= 7, "postDiv2 outside 1-7");
  check(d.postDiv1 >= d.postDiv2, "postDiv1 below postDiv2");
  check(d.fbRacDiv < (1u << kFractionBits), "fbRacDiv wider than 24 bits");
  if (fractional) {
    check(d.fbIntDiv >= 20 && d.fbIntDiv <= 320, "fbIntDiv outside 20-320 in fractional mode");
  } else {
    check(d.fbIntDiv >= 16 && d.fbIntDiv <= 3200, "fbIntDiv outside 16-3200 in integer mode");
  }
  // The value must be exactly 0 with a fraction and exactly 1 without one.
  check(d.dsmPd == (fractional ? 0u : 1u), "PLL_DSM_PD_REG does not match the mode");
  check(computable && vcoHz >= kVcoMinHz && vcoHz <= kVcoMaxHz, "VCO outside 800-3200 MHz");
  // The computable test must stay first, since it prevents a division by a zero refDiv. With
  // refDiv 2 and fbIntDiv 16, 50 MHz against 800 / 16 = 50 MHz just passes.
  check(computable && kReferenceHz / d.refDiv <= vcoHz / 16, "phase-comparison frequency above VCO/16");
  // outputHz keeps its computed value even when a limit is broken, so callers need the lock state
  // too, as ClockHz does.
  s.violatesConstraint = violation != nullptr;
  s.violation = violation;
  return s;
}

void PixelPll::Init() {
  selected_ = 0;
  for (uint32_t i = 0; i < kPlls; ++i) {
    staged_[i] = PllDividers{};
    latched_[i] = PllDividers{};
    isLatched_[i] = false;
  }
}

namespace {
// A template so that the const Read and the writing Write share one register map; the pointer
// returned is const when the set is.
template <typename Dividers>
auto* DividerField(Dividers& d, uint32_t registerOffset) {
  // Gives the default case the same pointer type as the others, which the deduced return type
  // requires.
  decltype(&d.refDiv) none = nullptr;
  switch (registerOffset) {
    case reg::kPllRefDiv: return &d.refDiv;
    case reg::kPllFbIntDiv: return &d.fbIntDiv;
    case reg::kPllFbFracDiv: return &d.fbRacDiv;
    case reg::kPllPostDiv1: return &d.postDiv1;
    case reg::kPllPostDiv2: return &d.postDiv2;
    case reg::kPllDsmPowerDown: return &d.dsmPd;
    case reg::kPllConfigMode: return &d.configMode;
    default: return none;
  }
}
}  // namespace

bool PixelPll::Read(uint32_t registerOffset, uint32_t* value) const {
  switch (registerOffset) {
    case reg::kPllSelect:
      *value = selected_;
      return true;
    case reg::kPllUpdate:
      *value = 0;  // self-clearing strobe
      return true;
    // Divider reads show the staged set, which may differ from what the PLL runs on until the next
    // update. With no valid PLL selected they give 0.
    case reg::kPllRefDiv:
    case reg::kPllFbIntDiv:
    case reg::kPllFbFracDiv:
    case reg::kPllPostDiv1:
    case reg::kPllPostDiv2:
    case reg::kPllDsmPowerDown:
    case reg::kPllConfigMode: {
      *value = selected_ < kPlls ? *DividerField(staged_[selected_], registerOffset) : 0;
      return true;
    }
    default:
      return false;
  }
}

bool PixelPll::Write(uint32_t registerOffset, uint32_t value) {
  if (registerOffset == reg::kPllSelect) {
    selected_ = value;
    return true;
  }
  if (registerOffset == reg::kPllUpdate) {
    // Only the value 1 latches. The staged set is kept, so changing one divider later needs just
    // that write and another update.
    if (value == 1 && selected_ < kPlls) {
      latched_[selected_] = staged_[selected_];
      isLatched_[selected_] = true;
    }
    return true;
  }
  // Set 0 serves here only to test whether the offset is a divider register; the value is dropped.
  if (selected_ >= kPlls) return DividerField(staged_[0], registerOffset) != nullptr;
  uint32_t* field = DividerField(staged_[selected_], registerOffset);
  if (field == nullptr) return false;
  *field = value;
  return true;
}

PllState PixelPll::State(uint32_t pllId) const {
  // A PLL that was never updated reports an empty state, whatever has been staged for it.
  if (pllId >= kPlls || !isLatched_[pllId]) return PllState{};
  PllState s = EvaluatePll(latched_[pllId]);
  s.latched = true;
  // Outside any of its limits the loop does not lock and the PLL gives no clock.
  s.locked = !s.violatesConstraint;
  return s;
}

}  // namespace vx
