// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/vxsim/HdmiReport.h"

namespace vxsim {
namespace {

// Prints the state of pixel PLL 1 once and then each of the four ports in turn, reading everything
// from the chip model. The helpers turn codes and flags into text. A port with timings is
// described even when it sends nothing, followed by the reason for its silence.
const char* AspectName(uint32_t code) {
  switch (code) {
    case 9:
      return "4:3";
    case 10:
      return "16:9";
    default:
      return "unknown";
  }
}

char Polarity(bool positive) { return positive ? '+' : '-'; }

}  // namespace

void PrintHdmiPorts(vx::Chip& chip, FILE* out) {
  constexpr uint32_t kPorts = 4;
  // The ports' pixel clock: pixel PLL 1, which also clocks display channel 0.
  const vx::PllState pll = chip.Pll(1);
  // Tested before the lock, so that a PLL nobody has programmed is not reported as one that failed
  // to lock.
  if (!pll.latched) {
    std::fprintf(out, "  pixel PLL 1: never programmed, no clock\n");
  } else if (!pll.locked) {
    std::fprintf(out, "  pixel PLL 1: not locked (%s), no clock\n",
                 pll.violation ? pll.violation : "unknown");
  } else {
    // The remainder is padded to six digits: 148500000 Hz prints as 148.500000.
    std::fprintf(out, "  pixel PLL 1: locked, %llu.%06llu MHz\n",
                 static_cast<unsigned long long>(pll.outputHz / 1000000),
                 static_cast<unsigned long long>(pll.outputHz % 1000000));
  }
  for (uint32_t port = 0; port < kPorts; ++port) {
    const vx::HdmiSignal s = chip.HdmiPort(port);
    // All three conditions are needed: a disabled port that still has an active size gets the full
    // report below.
    if (s.hActive == 0 && s.vActive == 0 && !s.enabled) {
      std::fprintf(
          out, "  port %u: no signal (%s)\n", port,
          s.silence == vx::HdmiSilence::NotConfigured ? "not programmed" : vx::HdmiSilenceText(s.silence));
      continue;
    }
    std::fprintf(
        out, "  port %u: %ux%u active, blanking %u x %u, hsync %c%u px after %u, vsync %c%u lines after %u\n",
        port, s.hActive, s.vActive, s.hBlank, s.vBlank, Polarity(s.hSyncPositive), s.hSyncWidth, s.hSyncDelay,
        Polarity(s.vSyncPositive), s.vSyncWidth, s.vSyncDelay);
    // The rate is in millihertz, so 59940 prints as 59.940.
    std::fprintf(out, "          %u.%03u Hz, aspect %s (code %u), VIC ", s.frameRateMilliHz / 1000,
                 s.frameRateMilliHz % 1000, AspectName(s.aspectCode), s.aspectCode);
    if (s.vic != 0)
      std::fprintf(out, "%u", s.vic);
    else
      std::fprintf(out, "none");
    std::fprintf(out, ", pixel clock %u MHz, PHY band ", s.pixelClockMHz);
    // All ones stands for no band and would otherwise print as a huge number.
    if (s.phyBand == 0xFFFFFFFFu)
      std::fprintf(out, "none");
    else
      std::fprintf(out, "%u", s.phyBand);
    std::fprintf(out, ", %s%s%s\n", s.enabled ? "enabled" : "disabled", s.held ? ", held" : "",
                 s.locked ? ", locked" : ", not locked");
    if (s.sending)
      std::fprintf(out, "          sending\n");
    else
      std::fprintf(out, "          no signal: %s\n", vx::HdmiSilenceText(s.silence));
  }
}

}  // namespace vxsim
