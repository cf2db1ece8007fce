// SPDX-License-Identifier: BSD-2-Clause-Patent
// The display controller's timing channels and what each one scans out.
#include "sim/vx5310/DisplayController.h"

#include "sim/vx5310/ChipRegisters.h"

namespace vx {

namespace {
// Tracks which display channels have been programmed and turns their registers into a scanout
// geometry. OnWrite only watches register writes and keeps two flags per channel; the values
// themselves are read from the RegisterFile when Scanout is called. A timing write arms a channel,
// and a following update write marks it programmed until the next Init.
constexpr uint32_t kPitchUnitBytes = 16;
}

void DisplayController::Init() {
  for (uint32_t i = 0; i < kChannels; ++i) {
    timingWritten_[i] = false;
    programmed_[i] = false;
  }
}

int32_t DisplayController::ChannelOf(uint32_t registerOffset) {
  for (uint32_t channel = 0; channel < kChannels; ++channel) {
    uint32_t base = reg::DisplayChannelRegister(channel, reg::kDisplayHsync);
    if (registerOffset >= base && registerOffset < base + reg::kDisplayChannelSize) {
      return static_cast<int32_t>(channel);
    }
  }
  return -1;
}

void DisplayController::OnWrite(uint32_t registerOffset, uint32_t value) {
  int32_t channel = ChannelOf(registerOffset);
  if (channel < 0) return;
  // Rebases the offset to channel 0 so one set of case labels serves all channels. The local name
  // does not hide the reg namespace, because lookup before :: skips variables.
  uint32_t reg = registerOffset - reg::DisplayChannelOffset(static_cast<uint32_t>(channel));
  switch (reg) {
    case reg::kDisplayUpdate:
      // An update counts only with value 1 and after a timing write. It uses up that write, so a
      // second update alone changes nothing.
      if (value == 1 && timingWritten_[channel]) {
        programmed_[channel] = true;
        timingWritten_[channel] = false;
      }
      break;
    case reg::kDisplayHsync:
    case reg::kDisplayHblank:
    case reg::kDisplayHtotal:
    case reg::kDisplayVblank:
    case reg::kDisplayVtotal:
    case reg::kDisplayVsync:
    case reg::kDisplayPitch:
    case reg::kDisplaySize:
    case reg::kDisplayVblank2:
      timingWritten_[channel] = true;
      break;
    default:
      break;
  }
}

ScanoutGeometry DisplayController::Scanout(uint32_t channel, const RegisterFile& registers,
                                           uint64_t pixelClockHz) const {
  ScanoutGeometry g;
  if (channel >= kChannels) return g;
  auto reg = [&](uint32_t channel0Reg) { return registers.Read(reg::DisplayChannelRegister(channel, channel0Reg)); };
  const uint32_t size = reg(reg::kDisplaySize);
  const uint32_t hsync = reg(reg::kDisplayHsync);
  const uint32_t vsync = reg(reg::kDisplayVsync);
  g.programmed = programmed_[channel];
  // Width and height are stored minus one: 0x0437077F means 1920 by 1080. The totals below are
  // taken as stored.
  g.hActive = (size & 0xFFFF) + 1;
  g.vActive = (size >> 16) + 1;
  g.hTotal = reg(reg::kDisplayHtotal) & 0xFFFF;
  g.vTotal = reg(reg::kDisplayVtotal) & 0xFFFF;
  g.hSyncStart = hsync & 0xFFFF;
  g.hSyncEnd = hsync >> 16;
  g.vSyncStart = vsync & 0xFFFF;
  g.vSyncEnd = vsync >> 16;
  g.pitchBytes = reg(reg::kDisplayPitch) * kPitchUnitBytes;
  g.videoOffset = 0;
  g.pixelClockHz = pixelClockHz;
  const uint64_t frame = static_cast<uint64_t>(g.hTotal) * g.vTotal;
  // A 148.5 MHz clock with totals of 2200 by 1125 gives 60 Hz. A zero total gives 0 instead of a
  // division by zero.
  g.refreshHz = frame ? static_cast<double>(pixelClockHz) / static_cast<double>(frame) : 0.0;
  // Without a pixel clock the channel scans nothing out, programmed or not.
  g.scanning = g.programmed && pixelClockHz != 0;
  return g;
}

}  // namespace vx
