// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim trace modeset / trace timing / trace hdmi, vxsim pll and vxsim timings.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "RuZovorOzu/DisplayTimingTable.h"
#include "RuZovorOzu/HdmiTransmitter.h"
#include "RuZovorOzu/PixelPll.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "tools/vxsim/HdmiReport.h"
#include "tools/vxsim/Reading.h"
#include "tools/vxsim/RegisterNames.h"
#include "tools/vxsim/Verbs.h"
#include "uefi/Library/UefiLib.h"

namespace vxsim {
namespace {

// Turns option text into an integer. ParseNumber's verdict is dropped, so callers must pass only
// text that an option's check has already accepted.
uint64_t Number(const std::string& text) {
  uint64_t value = 0;
  ParseNumber(text, UINT64_MAX, &value);  // the command line checked it
  return value;
}

// SetPixelPll's results in words.
std::string PllResultText(INT32 result) {
  // Both refusals mean that no register was written, so a caller has no accesses to show for them;
  // kPixelPllNotProgrammed is reached only after writes and a read-back.
  switch (result) {
    case 0:
      return "programmed";
    case kPixelPllOutOfRange:
      return "outside " + std::to_string(pixelpll::kMinOutputHz) + " to " +
             std::to_string(pixelpll::kMaxOutputHz) + " Hz, no register touched";
    case kPixelPllNoCandidate:
      return "no post dividers bring the VCO to " + std::to_string(pixelpll::kMinVcoHz) +
             " Hz or more, no register touched";
    case kPixelPllNotProgrammed:
      return "a PLL parameter did not read back as written, after one rewrite";
    default:
      return "an unknown result";
  }
}

std::string Returned(INT32 result, const std::string& meaning) {
  return "returned " + std::to_string(result) + " (" + meaning + ")";
}

// Unlike the other traces, this one passes true to BootBoard and goes through the driver's
// published protocol, instead of enabling a device context of its own and calling a driver
// function directly.
int TraceModeset(const Args& args, bool names) {
  Session session;
  if (!BootBoard(session, args, true)) return kExitFailed;
  // The lookup takes two steps: the controller handle gives the driver's context, and the
  // context's own Handle gives the GOP. A null at either step leaves gop null and ends in the
  // message below.
  auto* ctx = static_cast<DeviceContext*>(
      session.firmware.InterfaceOf(session.board->Controller(), gVxDeviceContextGuid));
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  if (ctx != nullptr && ctx->Handle != nullptr)
    gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(
        session.firmware.InterfaceOf(ctx->Handle, gEfiGraphicsOutputProtocolGuid));
  if (gop == nullptr) {
    std::fprintf(stderr, "vxsim: the driver produced no graphics output protocol\n");
    return kExitFailed;
  }
  // Drops the accesses recorded during boot, so that the printed trace holds SetMode's alone.
  session.board->ClearTrace();
  const EFI_STATUS status = gop->SetMode(gop, 0);
  // Printed before the status is looked at, so a failed mode set still shows how far it got. The
  // trace goes to stdout and the failure report to stderr, which keeps the trace usable when
  // redirected.
  std::fputs(FormatTrace(*session.board, names).c_str(), stdout);
  if (EFI_ERROR(status)) {
    ReportFailure(*session.board, "SetMode(0)", StatusName(status), stderr);
    return kExitFailed;
  }
  // A success status does not settle the exit code; ModeShown has the last word.
  return ModeShown(session, "SetMode(0)") ? 0 : kExitFailed;
}

// requested is what the user typed and used is the row the driver falls back to. Asking for row 30
// with row 1 as the fallback prints the fallback line first, then describes row 1. Equal values
// print the description only.
void DescribeRow(uint64_t requested, UINT32 used, FILE* out) {
  const DisplayTimingRow& row = DisplayTimingRowFor(used);
  if (requested != used)
    std::fprintf(out, "row %llu is past the table (rows 0 to %u): the driver falls back to row %u\n",
                 static_cast<unsigned long long>(requested), kDisplayTimingRowCount - 1, used);
  std::fprintf(out, "row %u: %ux%u at %u Hz, pixel clock %s\n", used, row.HActive, row.VActive,
               row.RefreshRate, FormatMHz(RowPixelClockHz(row)).c_str());
}

// The numbers stay text because the command line checks them as strings; Number converts them when
// the verb runs.
struct TimingOptions {
  std::string row, channel = "0";
  bool names = false;
};

// The option checks limit channel to 3 and row to 32 bits, so the narrowing casts below lose
// nothing.
int TraceTiming(const Args& args, const TimingOptions& o) {
  const uint64_t row = Number(o.row), channel = Number(o.channel);
  Session session;
  if (!BootBoard(session, args, false)) return kExitFailed;
  DeviceContext ctx;
  if (!EnableDevice(session, &ctx)) return kExitFailed;
  session.board->ClearTrace();
  const INT32 result = SetDisplayTiming(&ctx, static_cast<UINT32>(channel), static_cast<UINT32>(row));
  std::fputs(FormatTrace(*session.board, o.names).c_str(), stdout);
  // This repeats the driver's fallback choice to name the row in words, so it has to stay in step
  // with SetDisplayTiming. It goes to stderr to keep stdout a pure trace.
  DescribeRow(row, row < kDisplayTimingRowCount ? static_cast<UINT32>(row) : kDisplayTimingDefaultRow,
              stderr);
  const vx::ScanoutGeometry scan = session.board->Chip().Scanout(static_cast<uint32_t>(channel));
  // A return of 0 is checked against the chip's own state: the PLL must have latched and the
  // channel must hold a timing. PLLs count from 1 and channels from 0, so channel 0 uses PLL 1 and
  // channel 3 uses PLL 4.
  if (result == 0 &&
      (!session.board->Chip().Pll(static_cast<uint32_t>(channel) + 1).latched || !scan.programmed)) {
    // If both are missing, only the channel's missing timing is named.
    ReportFailure(
        *session.board,
        "SetDisplayTiming(channel " + std::to_string(channel) + ", row " + std::to_string(row) + ")",
        std::string("returned 0, but the chip's ") +
            (scan.programmed ? "pixel PLL " + std::to_string(channel + 1) + " latched no configuration"
                             : "display channel " + std::to_string(channel) + " holds no timing"),
        stderr);
    return kExitFailed;
  }
  // A nonzero result is worded as one of SetPixelPll's codes. That, and the claim that no timing
  // register was written, hold only while SetDisplayTiming hands the PLL's failure on and stops
  // there.
  if (result != 0) {
    ReportFailure(
        *session.board,
        "SetDisplayTiming(channel " + std::to_string(channel) + ", row " + std::to_string(row) + ")",
        Returned(result, "pixel PLL " + std::to_string(channel + 1) + ": " + PllResultText(result) +
                             "; no timing register written"),
        stderr);
    return kExitFailed;
  }
  return 0;
}

// never or from:K (K from 1).
bool ParsePhyLock(const std::string& text, vx::ChipFaults* faults) {
  // faults changes only when the text is accepted. "from:3" yields FromAttempt with attempt 3,
  // while "from:0", "from:" and any other word return false and leave it alone.
  uint64_t attempt = 0;
  if (text == "never") {
    faults->phyLock = vx::PhyLockFault::Never;
  } else if (text.rfind("from:", 0) == 0 && ParseNumber(text.substr(5), 0xFFFFFFFFu, &attempt) &&
             attempt > 0) {
    faults->phyLock = vx::PhyLockFault::FromAttempt;
    faults->phyLockFromAttempt = static_cast<uint32_t>(attempt);
  } else {
    return false;
  }
  return true;
}

// An empty phyLock means the option was not given, and the chip's PHY lock behaviour is left as it
// is.
struct HdmiOptions {
  std::string row, port = "0", phyLock;
  bool names = false;
};

// Here row indexes DisplayTimingTable directly, with no fallback row, so the ROW option's upper
// limit must stay inside the table.
int TraceHdmi(const Args& args, const HdmiOptions& o) {
  const uint64_t row = Number(o.row), port = Number(o.port);
  Session session;
  if (!BootBoard(session, args, false)) return kExitFailed;
  // Set once the board exists but before any driver call, so the first PHY lock attempt already
  // sees it. The verdict can be ignored because the option's validator ran the same parser.
  if (!o.phyLock.empty()) ParsePhyLock(o.phyLock, &session.board->Chip().Faults());
  DeviceContext ctx;
  if (!EnableDevice(session, &ctx)) return kExitFailed;
  // The port's clock comes from pixel PLL 1, as the mode set programs it first.
  const DisplayTimingRow& timing = DisplayTimingTable[row];
  // Remembers where the trace stands, so that a PLL failure can be reported from its own first
  // access on.
  const size_t pllFrom = session.board->Trace().size();
  const INT32 pll = SetPixelPll(&ctx, 1, RowPixelClockHz(timing));
  if (pll != 0) {
    ReportFailure(*session.board,
                  "SetPixelPll(PLL 1, " + std::to_string(RowPixelClockHz(timing)) + " Hz), the port's clock",
                  Returned(pll, PllResultText(pll)), stderr, pllFrom);
    return kExitFailed;
  }
  // Removes the boot and PLL accesses, leaving only the HDMI block's and PHY's. pllFrom no longer
  // fits the trace after this, and the later reports do not pass it.
  session.board->ClearTrace();
  const INT32 result = sethdmimodeEx(&ctx, static_cast<INT32>(port), static_cast<INT32>(row));
  std::fputs(FormatTrace(*session.board, o.names).c_str(), stdout);
  // gPixelClockMHz is a global of the driver, so it is read after the call, next to the row's
  // exact clock in Hz.
  std::fprintf(stderr, "sethdmimodeEx(port %llu, row %llu) = %d, pixel clock %s (%d MHz to the HDMI block)\n",
               static_cast<unsigned long long>(port), static_cast<unsigned long long>(row), result,
               FormatMHz(RowPixelClockHz(timing)).c_str(), gPixelClockMHz);
  PrintHdmiPorts(session.board->Chip(), stderr);
  const vx::HdmiSignal signal = session.board->Chip().HdmiPort(static_cast<uint32_t>(port));
  // Success from the driver is not enough: the simulated port must really be sending, otherwise
  // the chip's reason for silence is reported.
  if (result == 0 && !signal.sending) {
    ReportFailure(
        *session.board, "sethdmimodeEx(port " + std::to_string(port) + ", row " + std::to_string(row) + ")",
        std::string("returned 0, but the port sends nothing: ") + vx::HdmiSilenceText(signal.silence),
        stderr);
    return kExitFailed;
  }
  // The reason is chosen from gPixelClockMHz and not from the result code. A clock exactly at the
  // limit counts as allowed, so its failure is described as a missing lock.
  if (result != 0) {
    ReportFailure(*session.board,
                  "sethdmimodeEx(port " + std::to_string(port) + ", row " + std::to_string(row) + ")",
                  Returned(result, gPixelClockMHz > kHdmiMaxPixelClockMHz
                                       ? "the pixel clock is above " + std::to_string(kHdmiMaxPixelClockMHz) +
                                             " MHz, the PHY was not touched"
                                       : "no PHY PLL try locked"),
                  stderr);
    return kExitFailed;
  }
  return 0;
}

// Shows the dividers as the chip latched them, not as the driver calculated them. The HZ check
// caps the value at 32 bits, so the cast to UINT32 is exact.
int Pll(const Args& args, const std::string& hzText) {
  const uint64_t hz = Number(hzText);
  Session session;
  if (!BootBoard(session, args, false)) return kExitFailed;
  DeviceContext ctx;
  if (!EnableDevice(session, &ctx)) return kExitFailed;
  constexpr UINT32 kPllId = 1;
  const size_t from = session.board->Trace().size();
  const INT32 result = SetPixelPll(&ctx, kPllId, static_cast<UINT32>(hz));
  std::printf("requested       %llu Hz (%s)\n", static_cast<unsigned long long>(hz), FormatMHz(hz).c_str());
  // A refusal touched no register, so it gets a line on stdout and no access report.
  if (result == kPixelPllOutOfRange || result == kPixelPllNoCandidate) {
    std::printf("refused (%d): %s\n", result, PllResultText(result).c_str());
    return kExitFailed;
  }
  if (result != 0) {
    std::printf("failed (%d): %s\n", result, PllResultText(result).c_str());
    ReportFailure(*session.board, "SetPixelPll(PLL 1, " + std::to_string(hz) + " Hz)",
                  Returned(result, PllResultText(result)), stderr, from);
    return kExitFailed;
  }
  const vx::PllState pll = session.board->Chip().Pll(kPllId);
  // The divider fields below are printed only for a latched configuration.
  if (!pll.latched) {
    std::printf("failed: SetPixelPll returned 0, but the chip latched no configuration\n");
    ReportFailure(
        *session.board, "SetPixelPll(PLL 1, " + std::to_string(hz) + " Hz)",
        "returned 0, but the chip's PLL 1 latched no configuration (the update strobe did not reach it)",
        stderr, from);
    return kExitFailed;
  }
  std::printf("refDiv          %u\n", pll.refDiv);
  std::printf("fbIntDiv        %u\n", pll.fbIntDiv);
  std::printf("fbRacDiv        %u\n", pll.fbRacDiv);
  std::printf("postDiv1        %u\n", pll.postDiv1);
  std::printf("postDiv2        %u\n", pll.postDiv2);
  // The mode word follows from fbRacDiv being zero, not from dsmPd, so the line shows the register
  // value beside the mode that the dividers imply.
  std::printf("PLL_DSM_PD_REG  %u (%s mode)\n", pll.dsmPd, pll.fbRacDiv == 0 ? "integer" : "fractional");
  // Both values become signed before the subtraction, so an output below the request prints as a
  // negative number: 148499992 Hz for a request of 148500000 gives -8, where unsigned arithmetic
  // would wrap.
  std::printf("derived         %llu Hz (%s, %lld Hz from the request)\n",
              static_cast<unsigned long long>(pll.outputHz), FormatMHz(pll.outputHz).c_str(),
              static_cast<long long>(pll.outputHz) - static_cast<long long>(hz));
  // A broken constraint is reported but does not change the exit code.
  if (pll.violatesConstraint) std::printf("constraint      broken: %s\n", pll.violation);
  return 0;
}

// Reads only the driver's table, so no board is booted; the unused parameter is there to match
// Runner.
int Timings(const Args&) {
  std::printf("%4s  %-11s %7s  %s\n", "row", "resolution", "refresh", "pixel clock");
  for (UINT32 i = 0; i < kDisplayTimingRowCount; i++) {
    const DisplayTimingRow& row = DisplayTimingTable[i];
    // Two 32-bit numbers of up to ten digits, the x and the terminator need 22 bytes.
    char resolution[24];
    std::snprintf(resolution, sizeof resolution, "%ux%u", row.HActive, row.VActive);
    std::printf("%4u  %-11s %4u Hz  %s\n", i, resolution, row.RefreshRate,
                FormatMHz(RowPixelClockHz(row)).c_str());
  }
  std::printf("a row of %u or more selects row %u\n", kDisplayTimingRowCount, kDisplayTimingDefaultRow);
  return 0;
}

// The flag is written through the pointer during parsing, so names must outlive this call.
void AddNames(CLI::App& command, bool* names) {
  command.add_flag("--names", *names, "append each register's name as a comment (# NAME port P)");
}

// Initialised at program start, which registers the verbs as a side effect. The && chain runs in
// order, and a false from one RegisterVerb skips the ones after it.
bool registered =
    RegisterVerb({"trace modeset", "the PCI I/O accesses of one GOP SetMode(0) on the bound board",
                  [](CLI::App& command) -> Runner {
                    // Parsing happens after this setup lambda has returned, so the option storage
                    // lives on the heap and the returned runner's copy of the pointer keeps it
                    // alive. The verbs with options below do the same.
                    auto names = std::make_shared<bool>(false);
                    AddNames(command, names.get());
                    return [names](const Args& args) { return TraceModeset(args, *names); };
                  }}) &&
    RegisterVerb(
        {"trace timing", "the accesses that program the pixel PLL and one display channel's timing",
         [](CLI::App& command) -> Runner {
           // ROW may be any 32-bit number here, so that the driver's fallback for rows past the
           // table can be traced too.
           auto o = std::make_shared<TimingOptions>();
           command.add_option("ROW", o->row, "timing row (vxsim timings lists them; past the table: row 1)")
               ->required()
               ->type_name("NUMBER")
               ->check(NumberUpTo(0xFFFFFFFFu));
           command.add_option("--channel", o->channel, "display channel")
               ->type_name("0..3")
               ->check(NumberUpTo(3));
           AddNames(command, &o->names);
           return [o](const Args& args) { return TraceTiming(args, *o); };
         }}) &&
    RegisterVerb(
        {"trace hdmi", "the accesses that program one HDMI port and its PHY for a timing row",
         [](CLI::App& command) -> Runner {
           auto o = std::make_shared<HdmiOptions>();
           command.add_option("ROW", o->row, "timing row")
               ->required()
               ->type_name("0..23")
               ->check(NumberUpTo(23));
           command.add_option("--port", o->port, "HDMI port")->type_name("0..3")->check(NumberUpTo(3));
           command.add_option("--phy-lock", o->phyLock, "the PHY never locks, or locks from attempt K")
               ->type_name("never|from:K")
               ->check(CLI::Validator(
                   [](std::string& text) -> std::string {
                     // Only the verdict matters at this point, as no board exists yet; TraceHdmi
                     // parses the text again into the real chip's faults.
                     vx::ChipFaults scratch;
                     return ParsePhyLock(text, &scratch) ? "" : "takes never or from:K (K from 1)";
                   },
                   ""));
           AddNames(command, &o->names);
           return [o](const Args& args) { return TraceHdmi(args, *o); };
         }}) &&
    RegisterVerb({"pll",
                  "the pixel PLL dividers the driver chooses for a frequency and what the chip derives",
                  [](CLI::App& command) -> Runner {
                    auto hz = std::make_shared<std::string>();
                    command.add_option("HZ", *hz, "wanted output frequency in Hz")
                        ->required()
                        ->type_name("NUMBER")
                        ->check(NumberUpTo(0xFFFFFFFFu));
                    return [hz](const Args& args) { return Pll(args, *hz); };
                  }}) &&
    RegisterVerb({"timings", "list the driver's display timing rows (resolution, refresh, pixel clock)",
                  [](CLI::App&) -> Runner { return Timings; }});

}  // namespace
}  // namespace vxsim
