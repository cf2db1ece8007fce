// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim verbs register themselves here; main() builds the command line from
// them and runs the one the user named.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "sim/board/SimBoard.h"
#include "sim/vx5310/Chip.h"
#include "uefi/Protocol/GraphicsOutput.h"

namespace vxsim {

// Exit statuses: 0 done, 1 the board or the driver failed (or an output file
// could not be written), 2 the command line or a script was not understood.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What the board options of the command line select.
struct Args {
  sim::BoardOptions board;      // --board, --regbar, --zoom
  vx::ChipFaults chipFaults;    // --fault
  vx::BoardFaults boardFaults;  // --fault
};

using Runner = std::function<int(const Args&)>;

struct Verb {
  std::string name;     // "info", "trace start", "pll", ...
  std::string summary;  // one line for the help text
  // Declares the verb's own arguments and options on its command and returns
  // what runs it once the command line has been read.
  std::function<Runner(CLI::App&)> setup;
};

bool RegisterVerb(Verb verb);
const std::vector<Verb>& Verbs();

// ---- Helpers shared by verbs ---------------------------------------------------

// An unsigned number as written on the command line and in scripts: decimal,
// 0x hexadecimal or 0 octal, no sign, no blanks, at most max.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value);
// A CLI11 check that accepts what ParseNumber(max) accepts.
CLI::Validator NumberUpTo(uint64_t max);

// Applies the fault words of VxBoardCtl ("dma-never,pcio-fail:3"); on an
// unknown word names it in *error and changes nothing.
bool ParseFaultWords(const std::string& words, vx::ChipFaults* chip, vx::BoardFaults* board,
                     std::string* error);
// "none" or the fault words in force, as ParseFaultWords reads them.
std::string FaultWordsInForce(const vx::ChipFaults& chip, const vx::BoardFaults& board);
// The accepted fault words, for help texts.
const char* FaultWordList();

// Boots a simulated board with the options and faults of args, loads the
// driver image and (when connect) connects it. False (after printing why)
// on failure.
struct Session {
  sim::Firmware firmware;
  std::unique_ptr<sim::SimBoard> board;
  EFI_HANDLE image = nullptr;
};
bool BootBoard(Session& session, const Args& args, bool connect);
// For verbs that drive single programming routines on an unbound board:
// turns the device on as the driver's Start does (memory decoding, bus
// mastering) and fills in the DeviceContext Start would make for this board.
// False, after saying why on standard error, when the platform refused.
bool EnableDevice(Session& session, DeviceContext* ctx);
// What Start asks the platform to enable.
inline constexpr UINT64 kDriverStartAttributes =
    EFI_PCI_DEVICE_ENABLE | EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY | EFI_PCI_IO_ATTRIBUTE_VGA_IO;
inline constexpr UINT64 kHalfRegisterBarSize = 0x1000000;  // 16 MiB
// After a step that set the mode and reported success: true when the chip
// shows the mode as a fault-free run leaves it; otherwise says on standard
// error what it lacks, with the board's reading, and returns false.
bool ModeShown(Session& session, const std::string& step);
// The driver's log lines so far, one "  [level] text" a line.
void PrintDriverLog(FILE* out);
// Its error-level lines, runs of lines that differ only in numbers shortened:
// what explains a failed connect.
void PrintDriverErrors(FILE* out);
// The GOP on the board's child handle, or null.
EFI_GRAPHICS_OUTPUT_PROTOCOL* FindGop(Session& session);

// Writes what display channel 0 scans out to path as a PNG, creating missing
// parent folders. When the channel shows nothing, says why on note and writes
// a black 800 x 600 picture. False, with the reason on standard error, when
// the file could not be written.
bool WriteScreenPng(Session& session, const std::string& path, FILE* note);
// Why display channel 0 shows nothing on this board ("" when it shows a frame).
std::string BlankScreenReason(Session& session);

// "39.790080 MHz".
std::string FormatMHz(uint64_t hz);
// "PixelBlueGreenRedReserved8BitPerColor", or the number when it has no name.
std::string PixelFormatName(uint32_t format);
std::string StatusName(EFI_STATUS status);

}  // namespace vxsim
