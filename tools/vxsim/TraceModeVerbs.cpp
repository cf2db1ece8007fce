// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim trace modeset / trace timing / trace hdmi, and vxsim pll.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "RuZovorOzu/DisplayTimingTable.h"
#include "RuZovorOzu/PixelPll.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "tools/vxsim/HdmiReport.h"
#include "tools/vxsim/Verbs.h"
#include "uefi/Library/UefiLib.h"

namespace vxsim {
namespace {

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) return false;
  *value = v;
  return true;
}

bool NumberWord(const Args& args, const char* what, uint64_t max, uint64_t* value) {
  if (args.words.size() != 1 || !ParseNumber(args.words[0], max, value)) {
    std::fprintf(stderr, "vxsim: expected one %s (0 to %llu)\n", what, static_cast<unsigned long long>(max));
    return false;
  }
  return true;
}

bool NumberOption(const Args& args, const char* name, uint64_t max, uint64_t* value) {
  const std::string* text = args.Option(name);
  if (text == nullptr) return true;
  if (!ParseNumber(*text, max, value)) {
    std::fprintf(stderr, "vxsim: --%s takes a number from 0 to %llu\n", name,
                 static_cast<unsigned long long>(max));
    return false;
  }
  return true;
}

// The DeviceContext Start would fill in for this board, for driving single
// programming routines on an unbound board.
DeviceContext BoardContextFor(sim::SimBoard& board) {
  DeviceContext ctx{};
  ctx.Signature = kDeviceContextSignature;
  ctx.PciIo = board.PciIo();
  ctx.RegisterBarIndex = board.Chip().RegisterBarIndex();
  ctx.PcieBarIndex = board.Chip().PcieBarIndex();
  ctx.BoardVariant = static_cast<UINT8>(board.Options().board);
  ctx.FullRegisterBar = board.Options().registerBarMiB != 16;
  ctx.ZoomFlag = board.Options().zoom;
  return ctx;
}

int TraceModeset(const Args& args) {
  if (!args.words.empty()) {
    std::fprintf(stderr, "vxsim: trace modeset takes no words\n");
    return 2;
  }
  Session session;
  if (!BootBoard(session, args.board, true)) return 1;
  auto* ctx = static_cast<DeviceContext*>(
      session.firmware.InterfaceOf(session.board->Controller(), gVxDeviceContextGuid));
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  if (ctx != nullptr && ctx->Handle != nullptr)
    gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(
        session.firmware.InterfaceOf(ctx->Handle, gEfiGraphicsOutputProtocolGuid));
  if (gop == nullptr) {
    std::fprintf(stderr, "vxsim: the driver produced no graphics output protocol\n");
    return 1;
  }
  session.board->ClearTrace();
  const EFI_STATUS status = gop->SetMode(gop, 0);
  std::fputs(session.board->FormatTrace().c_str(), stdout);
  if (EFI_ERROR(status)) {
    const CHAR8* name = EfiStatusName(status);
    std::fprintf(stderr, "vxsim: SetMode(0): %s\n", name ? name : "error");
    return 1;
  }
  return 0;
}

int TraceTiming(const Args& args) {
  uint64_t row = 0, channel = 0;
  if (!NumberWord(args, "timing row", 0xFFFFFFFFu, &row) || !NumberOption(args, "channel", 3, &channel))
    return 2;
  Session session;
  if (!BootBoard(session, args.board, false)) return 1;
  DeviceContext ctx = BoardContextFor(*session.board);
  session.board->ClearTrace();
  SetDisplayTiming(&ctx, static_cast<UINT32>(channel), static_cast<UINT32>(row));
  std::fputs(session.board->FormatTrace().c_str(), stdout);
  return 0;
}

bool ParsePhyLock(const Args& args, vx::ChipFaults* faults) {
  const std::string* text = args.Option("phy-lock");
  if (text == nullptr) return true;
  uint64_t attempt = 0;
  if (*text == "never") {
    faults->phyLock = vx::PhyLockFault::Never;
  } else if (text->rfind("from:", 0) == 0 && ParseNumber(text->substr(5), 0xFFFFFFFFu, &attempt) &&
             attempt > 0) {
    faults->phyLock = vx::PhyLockFault::FromAttempt;
    faults->phyLockFromAttempt = static_cast<uint32_t>(attempt);
  } else {
    std::fprintf(stderr, "vxsim: --phy-lock takes never or from:K (K from 1)\n");
    return false;
  }
  return true;
}

int TraceHdmi(const Args& args) {
  uint64_t row = 0, port = 0;
  if (!NumberWord(args, "timing row", 23, &row) || !NumberOption(args, "port", 3, &port)) return 2;
  Session session;
  if (!BootBoard(session, args.board, false)) return 1;
  if (!ParsePhyLock(args, &session.board->Chip().Faults())) return 2;
  DeviceContext ctx = BoardContextFor(*session.board);
  // The port's clock comes from pixel PLL 1, as the mode set programs it first.
  const DisplayTimingRow& timing = DisplayTimingTable[row];
  SetPixelPll(&ctx, 1, timing.HTotal * timing.VTotal * timing.RefreshRate);
  session.board->ClearTrace();
  const INT32 result = sethdmimodeEx(&ctx, static_cast<INT32>(port), static_cast<INT32>(row));
  std::fputs(session.board->FormatTrace().c_str(), stdout);
  std::fprintf(stderr, "sethdmimodeEx(port %llu, row %llu) = %d, pixel clock %d MHz\n",
               static_cast<unsigned long long>(port), static_cast<unsigned long long>(row), result,
               gPixelClockMHz);
  PrintHdmiPorts(session.board->Chip(), stderr);
  return 0;
}

int Pll(const Args& args) {
  uint64_t hz = 0;
  if (!NumberWord(args, "frequency in Hz", 0xFFFFFFFFu, &hz)) return 2;
  Session session;
  if (!BootBoard(session, args.board, false)) return 1;
  DeviceContext ctx = BoardContextFor(*session.board);
  constexpr UINT32 kPllId = 1;
  const INT32 result = SetPixelPll(&ctx, kPllId, static_cast<UINT32>(hz));
  std::printf("requested       %llu Hz\n", static_cast<unsigned long long>(hz));
  if (result == kPixelPllOutOfRange) {
    std::printf("refused (%d): outside %u to %u Hz\n", result, pixelpll::kMinOutputHz,
                pixelpll::kMaxOutputHz);
    return 1;
  }
  if (result != 0) {
    std::printf("refused (%d): no post dividers bring the VCO to %u Hz or more\n", result,
                pixelpll::kMinVcoHz);
    return 1;
  }
  const vx::PllState pll = session.board->Chip().Pll(kPllId);
  std::printf("refDiv          %u\n", pll.refDiv);
  std::printf("fbIntDiv        %u\n", pll.fbIntDiv);
  std::printf("fbRacDiv        %u\n", pll.fbRacDiv);
  std::printf("postDiv1        %u\n", pll.postDiv1);
  std::printf("postDiv2        %u\n", pll.postDiv2);
  std::printf("PLL_DSM_PD_REG  %u (%s mode)\n", pll.dsmPd, pll.fbRacDiv == 0 ? "integer" : "fractional");
  std::printf("derived         %llu Hz (%lld Hz from the request)\n",
              static_cast<unsigned long long>(pll.outputHz),
              static_cast<long long>(pll.outputHz) - static_cast<long long>(hz));
  if (pll.violatesConstraint) std::printf("constraint      broken: %s\n", pll.violation);
  return 0;
}

bool registered =
    RegisterVerb({"trace modeset",
                  "trace modeset        PCI I/O accesses of one GOP SetMode(0) on the bound board",
                  TraceModeset}) &&
    RegisterVerb({"trace timing",
                  "trace timing ROW [--channel N]   accesses of the pixel PLL and channel timing",
                  TraceTiming}) &&
    RegisterVerb({"trace hdmi",
                  "trace hdmi ROW [--port P] [--phy-lock never|from:K]   accesses of one HDMI port mode set",
                  TraceHdmi}) &&
    RegisterVerb(
        {"pll", "pll HZ               pixel PLL dividers for a frequency and what the chip derives", Pll});

}  // namespace
}  // namespace vxsim
