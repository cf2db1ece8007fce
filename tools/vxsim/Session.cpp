// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the verbs share: numbers, fault words, booting the board, pictures.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "sim/board/FaultWords.h"
#include "sim/firmware/DebugCapture.h"
#include "tools/vxsim/Reading.h"
#include "tools/vxsim/Verbs.h"
#include "uefi/Library/UefiLib.h"

namespace vxsim {
namespace {

// EFI_ERROR tests the top bit of the status, so a UEFI warning code counts as success here.
bool Succeeded(const char* step, EFI_STATUS status) {
  if (!EFI_ERROR(status)) return true;
  std::fprintf(stderr, "vxsim: %s failed: %s\n", step, StatusName(status).c_str());
  return false;
}

}  // namespace

// Takes decimal, 0x hex and, through base 0, octal: "10" is 10, "0x10" is 16 and "010" is 8. The
// first character must be a digit because strtoull would also accept blanks and signs, and would
// turn "-1" into a huge number. On failure *value is left as it was.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return false;
  // strtoull sets errno on overflow but does not clear it, so an older error would otherwise look
  // like one from this call.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The end test refuses trailing text such as "12ab", and "0x" without digits, where parsing
  // stops at the x.
  if (errno != 0 || end != text.c_str() + text.size() || v > max) return false;
  *value = v;
  return true;
}

CLI::Validator NumberUpTo(uint64_t max) {
  // CLI11 takes an empty string as accepted and other text as the error message. max is captured
  // by value because the validator outlives this call.
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        uint64_t value = 0;
        if (ParseNumber(text, max, &value)) return "";
        return "'" + text + "' is not a number from 0 to " + std::to_string(max);
      },
      "");
}

bool ParseFaultWords(const std::string& words, vx::ChipFaults* chip, vx::BoardFaults* board,
                     std::string* error) {
  size_t bad = 0, badLength = 0;
  // An empty list is not passed on; it ends below as the unknown word ''. On a refusal, bad and
  // badLength mark the offending word inside the list.
  if (!words.empty() && vx::ApplyFaultList(words.data(), words.size(), chip, board, &bad, &badLength))
    return true;
  const std::string word = words.empty() ? words : words.substr(bad, badLength);
  size_t name = 0;
  // A null result means that the word itself is unknown. Otherwise name is the index at which the
  // value starts, just after the separator: for "phy-from:x" it is 9, so the message names
  // "phy-from" and the value 'x'.
  const char* values = vx::FaultWordValues(word.data(), word.size(), &name);
  if (values != nullptr)
    *error = "bad value for " + word.substr(0, name - 1) + ": '" + word.substr(name) + "' (takes " + values +
             ", decimal or 0x hex)";
  else
    *error = "unknown fault word '" + word + "'";
  return false;
}

std::string FaultWordsInForce(const vx::ChipFaults& chip, const vx::BoardFaults& board) {
  char text[256];
  vx::FormatFaultWords(chip, board, text, sizeof text);
  return text;
}

// Text for the reader only: ParseFaultWords goes through vx::ApplyFaultList and does not consult
// it, so a change to the accepted words has to be repeated here.
const char* FaultWordList() {
  return "none, phy-never, phy-from:K, phy-settle:NS, readback-never, dma-never, draw-never, draw-busy:N, "
         "engine-slow:NS, pcio-fail:N, attr-enable, bar-fail:MASK, map-fail, map-offset:OFFSET, bounce, "
         "map-window, map-short:N, gone, gone-after:N";
}

bool BootBoard(Session& session, const Args& args, bool connect) {
  // The faults are set before the image is loaded and connected, so they are already in force at
  // the driver's first PCI I/O call.
  session.board = std::make_unique<sim::SimBoard>(session.firmware, args.board);
  session.board->Chip().Faults() = args.chipFaults;
  session.board->Faults() = args.boardFaults;
  if (!Succeeded("LoadImage", session.firmware.LoadImage(VxImageEntryPoint, &session.image))) return false;
  // Without connect the driver is loaded but not started, which leaves the caller free to call its
  // binding directly, as CompareTraceLog does.
  if (connect &&
      !Succeeded("ConnectController", session.firmware.ConnectController(session.board->Controller()))) {
    ReportFailedConnect(session, stderr);
    PrintDriverErrors(stderr);
    return false;
  }
  return true;
}

// Meant for a mode set that returned success. What the chip fails to show becomes the status text
// of an ordinary failure report, so a success that left no picture still fails the step.
bool ModeShown(Session& session, const std::string& step) {
  const std::string missing = ModeNotShown(*session.board);
  if (missing.empty()) return true;
  ReportFailure(*session.board, step, "EFI_SUCCESS was returned, but " + missing, stderr);
  return false;
}

// Fills in a driver context by hand and turns the device on without running the driver's Start.
// The identity fields and the PCI I/O pointer must be set before the BAR helpers below are given
// the context.
bool EnableDevice(Session& session, DeviceContext* ctx) {
  sim::SimBoard& board = *session.board;
  *ctx = DeviceContext{};
  ctx->Signature = kDeviceContextSignature;
  ctx->PciIo = board.PciIo();
  ctx->RegisterBarIndex = board.Chip().RegisterBarIndex();
  ctx->PcieBarIndex = board.Chip().PcieBarIndex();
  ctx->BoardVariant = static_cast<UINT8>(board.Options().board);
  ctx->ZoomFlag = board.Options().zoom;
  EFI_PCI_IO_PROTOCOL* pciIo = ctx->PciIo;
  // Remembered so that a failure report scans just the events of the calls made here, not older
  // ones left in the trace.
  const size_t from = board.Trace().size();
  const EFI_STATUS enabled =
      pciIo->Attributes(pciIo, EfiPciIoAttributeOperationEnable, kDriverStartAttributes, nullptr);
  if (EFI_ERROR(enabled)) {
    ReportFailure(*session.board,
                  "turning the device on (PCI I/O Attributes Enable, as the driver's Start does)",
                  StatusName(enabled), stderr, from);
    return false;
  }
  UINT64 length = 0;
  const EFI_STATUS described =
      VxReadBarDescriptor(pciIo, VxPciIoBar(ctx, ctx->RegisterBarIndex), nullptr, &length);
  if (EFI_ERROR(described)) {
    ReportFailure(*session.board, "reading the register BAR's size (PCI I/O GetBarAttributes)",
                  StatusName(described), stderr, from);
    return false;
  }
  // Reached only after the descriptor was read successfully. Any length other than
  // kHalfRegisterBarSize counts as the full register BAR.
  ctx->RegisterBarBytes = length;
  ctx->FullRegisterBar = length != kHalfRegisterBarSize;  // as Start decides it
  return true;
}

namespace {

// Makes lines that differ just in their numbers compare equal: "try 1 of 3" and "try 2 of 3" both
// become "try  of ". The letters of hex numbers stay, so 0x1a and 0x2b still differ.
std::string WithoutDigits(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c < '0' || c > '9') out += c;
  return out;
}

// Takes off a single newline at the end, as the callers add their own.
std::string Trimmed(const std::string& text) {
  return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

}  // namespace

void PrintDriverErrors(FILE* out) {
  std::vector<std::string> errors;
  for (const auto& line : sim::DebugLines())
    if (line.level == DEBUG_ERROR) errors.push_back(Trimmed(line.text));
  // Prints nothing at all, not even the heading, when the driver logged no errors.
  if (errors.empty()) return;
  std::fprintf(out, "vxsim: what the driver logged at error level (runs of like lines shortened):\n");
  for (size_t i = 0; i < errors.size();) {
    // end moves past the lines that match the first of the run. A run of five prints its first
    // line, a count of three and its last line; a run of two prints both without a count; a single
    // line is printed once.
    size_t end = i + 1;
    while (end < errors.size() && WithoutDigits(errors[end]) == WithoutDigits(errors[i])) ++end;
    std::fprintf(out, "  %s\n", errors[i].c_str());
    if (end - i > 2) std::fprintf(out, "  ... %zu lines like these ...\n", end - i - 2);
    if (end - i > 1) std::fprintf(out, "  %s\n", errors[end - 1].c_str());
    i = end;
  }
}

void PrintDriverLog(FILE* out) {
  for (const auto& line : sim::DebugLines()) {
    std::fprintf(out, "  [%s] %s",
                 line.level == DEBUG_ERROR  ? "error"
                 : line.level == DEBUG_INFO ? "info "
                                            : "?    ",
                 line.text.c_str());
    // Log text usually brings its own newline, so one is added just where it is missing, and
    // entries do not run together.
    if (line.text.empty() || line.text.back() != '\n') std::fprintf(out, "\n");
  }
}

// The protocol is looked up on the child handles the driver made under the controller, not on the
// controller itself. The first child that has it wins; null means that none does, for instance
// because Start did not succeed.
EFI_GRAPHICS_OUTPUT_PROTOCOL* FindGop(Session& session) {
  for (EFI_HANDLE child : session.firmware.ChildrenOf(session.board->Controller(), session.image)) {
    auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(
        session.firmware.InterfaceOf(child, gEfiGraphicsOutputProtocolGuid));
    if (gop != nullptr) return gop;
  }
  return nullptr;
}

std::string BlankScreenReason(Session& session) {
  uint32_t width = 0, height = 0;
  // Pixels present means that the screen is not blank, and the empty string says so; the size is
  // not needed here.
  if (!session.board->ScanoutPixels(&width, &height).empty()) return "";
  const sim::BoardOptions& options = session.board->Options();
  if (options.board == vx::Board::Bar32)
    return "display channel 0 shows nothing: on a 32-bit BAR board the driver leaves the display hardware "
           "alone";
  if (options.zoom)
    return "display channel 0 shows nothing: with the zoom strap set, mode sets leave the display hardware "
           "alone";
  // The board settings are ruled out first, since they explain an unprogrammed channel too. The
  // last reason below is reached by elimination.
  if (!session.board->Chip().Scanout(0).programmed)
    return "display channel 0 shows nothing: no mode set programmed it";
  return "display channel 0 shows nothing: its frame does not fit in video memory";
}

// A blank screen is not a failure: the reason goes to note, a black picture is written and the
// result is true. False means that the directory or the file could not be written.
bool WriteScreenPng(Session& session, const std::string& path, FILE* note) {
  const std::filesystem::path file(path);
  // A bare file name has no parent, and there is then no directory to create. The error_code form
  // reports a failure here instead of throwing.
  if (file.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) {
      std::fprintf(stderr, "vxsim: cannot write %s: %s: %s\n", path.c_str(), file.parent_path().c_str(),
                   error.message().c_str());
      return false;
    }
  }
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels = session.board->ScanoutPixels(&width, &height);
  if (pixels.empty()) {
    std::fprintf(note, "%s; %s is a black 800x600 picture\n", BlankScreenReason(session).c_str(),
                 path.c_str());
    width = 800;
    height = 600;
    // Widening before the multiplication makes the product a size_t. Zero pixels give the black
    // picture.
    pixels.assign(size_t{width} * height, 0);
  }
  std::string reason;
  if (!sim::SimBoard::WritePng(path, pixels, width, height, &reason)) {
    std::fprintf(stderr, "vxsim: cannot write %s: %s\n", path.c_str(), reason.c_str());
    return false;
  }
  return true;
}

// Works in whole numbers, so no digit is lost to rounding: 148500000 gives "148.500000 MHz". The
// zero padding matters for small remainders, as 1000050 must give 1.000050.
std::string FormatMHz(uint64_t hz) {
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%06llu MHz", static_cast<unsigned long long>(hz / 1000000),
                static_cast<unsigned long long>(hz % 1000000));
  return text;
}

std::string PixelFormatName(uint32_t format) {
  switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return "PixelRedGreenBlueReserved8BitPerColor";
    case PixelBlueGreenRedReserved8BitPerColor:
      return "PixelBlueGreenRedReserved8BitPerColor";
    case PixelBitMask:
      return "PixelBitMask";
    case PixelBltOnly:
      return "PixelBltOnly";
    default:
      return "pixel format " + std::to_string(format);
  }
}

// A status without a name is shown in hex, so the result is not empty for an unlisted code.
std::string StatusName(EFI_STATUS status) {
  const CHAR8* name = EfiStatusName(status);
  if (name != nullptr) return name;
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(status));
  return text;
}

}  // namespace vxsim
