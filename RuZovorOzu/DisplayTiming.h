// SPDX-License-Identifier: BSD-2-Clause-Patent
// Display channel timing: the channel's register image, worked out from the
// timing before anything is written, and the order of its writes.
#pragma once

#include "RuZovorOzu/VxRegisters.h"
#include "uefi/Uefi.h"

namespace channeltiming {

inline constexpr UINT32 kBytesPerPixel = 4;
inline constexpr UINT32 kPitchUnitBytes = 16;
inline constexpr UINT32 kUpperHalf = 0xFFFF0000u;

constexpr UINT32 PackHalves(UINT32 Upper, UINT32 Lower) { return (Upper << 16) | (Lower & 0xFFFFu); }

// A register of the channel-0 block by its offset from the block's lowest
// one; the offsets are multiples of four, and bit 0 marks a register whose
// upper half is kept (read, then written with the lower half replaced).
inline constexpr UINT8 kKeepsUpperHalf = 1;
constexpr UINT8 Write(UINT32 Channel0Reg) {
  return static_cast<UINT8>(Channel0Reg - vxreg::DISPLAY_HSYNC_REG);
}
constexpr UINT8 Modify(UINT32 Channel0Reg) {
  return static_cast<UINT8>(Write(Channel0Reg) | kKeepsUpperHalf);
}

}  // namespace channeltiming

// The update register brackets the timing writes; the totals' registers keep
// their upper halves.
inline constexpr UINT8 kChannelTimingRegisters[] = {
    channeltiming::Write(vxreg::DISPLAY_CTRL_64_REG), channeltiming::Write(vxreg::DISPLAY_UPDATE_REG),
    channeltiming::Write(vxreg::DISPLAY_CTRL_2C_REG), channeltiming::Write(vxreg::DISPLAY_CTRL_30_REG),
    channeltiming::Write(vxreg::DISPLAY_PITCH_REG),   channeltiming::Write(vxreg::DISPLAY_SIZE_REG),
    channeltiming::Write(vxreg::DISPLAY_HSYNC_REG),   channeltiming::Write(vxreg::DISPLAY_HBLANK_REG),
    channeltiming::Modify(vxreg::DISPLAY_HTOTAL_REG), channeltiming::Write(vxreg::DISPLAY_VBLANK_REG),
    channeltiming::Write(vxreg::DISPLAY_VBLANK2_REG), channeltiming::Write(vxreg::DISPLAY_VSYNC_REG),
    channeltiming::Modify(vxreg::DISPLAY_VTOTAL_REG), channeltiming::Write(vxreg::DISPLAY_UPDATE_REG),
};
inline constexpr UINT32 kChannelTimingWrites = sizeof(kChannelTimingRegisters);
static_assert(vxreg::DISPLAY_CTRL_64_REG - vxreg::DISPLAY_HSYNC_REG < 256);

// The value of each write, in the order of kChannelTimingRegisters (for a
// register that keeps its upper half, the lower half put in).
struct ChannelTiming {
  UINT32 Values[kChannelTimingWrites];
};
[[nodiscard]] constexpr ChannelTiming ChannelTimingFor(UINT32 HTotal, UINT32 HActive, UINT32 HFrontPorch,
                                                       UINT32 HSyncWidth, UINT32 VTotal, UINT32 VActive,
                                                       UINT32 VFrontPorch, UINT32 VSyncWidth) {
  using namespace channeltiming;
  const UINT32 vblank = PackHalves(VTotal - VActive, 0);
  return ChannelTiming{{
      0,
      1,
      0,
      0,
      HActive * kBytesPerPixel / kPitchUnitBytes,
      PackHalves(VActive - 1, HActive - 1),
      PackHalves(HFrontPorch + HSyncWidth, HFrontPorch),
      PackHalves(HTotal - HActive, 0),
      HTotal & 0xFFFFu,
      vblank,
      vblank,
      PackHalves(VFrontPorch + VSyncWidth, VFrontPorch),
      VTotal & 0xFFFFu,
      1,
  }};
}

constexpr ChannelTiming kRow1ChannelTiming = ChannelTimingFor(1056, 800, 40, 128, 628, 600, 1, 4);
static_assert(kRow1ChannelTiming.Values[6] == 0x00a80028 && kRow1ChannelTiming.Values[7] == 0x01000000 &&
              kRow1ChannelTiming.Values[9] == 0x001c0000 && kRow1ChannelTiming.Values[11] == 0x00050001 &&
              kRow1ChannelTiming.Values[4] == 200 && kRow1ChannelTiming.Values[5] == 0x0257031f);
