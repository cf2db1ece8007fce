// SPDX-License-Identifier: BSD-2-Clause-Patent
// The trace image's driver (built here with VX_ACCESS_TRACE, as in
// RuZovorOzuTrace.efi) on a simulated board writes a log; vxsim compare
// replays it on a board of its own. Healthy boards compare identical, a
// board that misbehaves only on the capture side shows its first difference
// with what the chip did not do, and a damaged log is refused with exit
// status 2 and the line that is wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "sim/board/SimBoard.h"
#include "sim/firmware/SimFirmware.h"
#include "tests/support/VxsimRun.h"

namespace {

// Runs the driver on a simulated board in this process, gathers its trace in memory and hands the
// text to a separate vxsim process to judge. Capture is the source of nearly all logs: the
// driver's trace reaches VxTraceWriteLine, which appends to gLog, and Capture returns a copy. A
// test may then edit that copy as lines, writes it with WriteFile and checks the exit status of
// Vxsim: 0 for identical, 1 for a difference, 2 for a refused log. gLog lasts for the entire
// program, so whoever records a new log must clear it first.
std::string gLog;

}  // namespace

// Defined outside the unnamed namespace because the driver's trace code links against it by name.
// The text is appended as it comes and no line end is added, so console text put into gLog without
// one ends up on the same line as the next record.
void VxTraceWriteLine(const CHAR8* Line) { gLog += Line; }

namespace {

using vxtest::Outcome;
using vxtest::Vxsim;
using vxtest::WriteFile;

// Connect, SetMode(0), one Blt of each operation, disconnect, as VxGopCalls
// does on the emulated board; the log the trace wrote, with noise between.
std::string Capture(const sim::BoardOptions& options, const char* faults, unsigned otherFunctions = 0) {
  // Drops what earlier tests of this program recorded; otherwise the log would hold more than one
  // run and its record numbers would start again in the middle.
  gLog.clear();
  // Declared before the boards that are built on it, so that it is destroyed after them.
  sim::Firmware firmware;
  // Other PCI functions of the platform, asked first.
  std::vector<std::unique_ptr<sim::SimBoard>> others;
  // The functions differ in device ID and PCI device number: twelve of them take IDs 0x2900 to
  // 0x290B and devices 10 to 21. A vendor ID other than the board's own leaves them for the driver
  // to turn down.
  for (unsigned i = 0; i < otherFunctions; i++) {
    sim::BoardOptions other;
    other.vendorId = 0x8086;
    other.deviceId = static_cast<uint16_t>(0x2900 + i);
    other.pciDevice = static_cast<uint8_t>(10 + i);
    others.push_back(std::make_unique<sim::SimBoard>(firmware, other));
  }
  sim::SimBoard board(firmware, options);
  // The faults have to be in place before the driver connects, since Start already programs the
  // chip. The replay gets no fault words, so a fault here makes the two sides differ.
  EXPECT_TRUE(board.ApplyFaultWords(faults));
  EFI_HANDLE image = nullptr;
  // EXPECT rather than ASSERT: an ASSERT leaves the function with a plain return, which does not
  // compile in one that returns a string.
  EXPECT_EQ(firmware.LoadImage(VxImageEntryPoint, &image), EFI_SUCCESS);
  // Connected before the board, so that their records come first in the log. The results are not
  // checked; the tests judge by the log alone.
  for (const auto& other : others) firmware.ConnectController(other->Controller());
  firmware.ConnectController(board.Controller());
  gLog += "vxgopcalls connect\n";
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  // The driver puts the GOP on a child handle, not on the controller, so the children are
  // searched. If none has one, gop stays null and the log simply holds no SetMode or Blt calls.
  for (EFI_HANDLE child : firmware.ChildrenOf(board.Controller(), image))
    if (auto* g = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(
            firmware.InterfaceOf(child, gEfiGraphicsOutputProtocolGuid)))
      gop = g;
  if (gop != nullptr) {
    gop->SetMode(gop, 0);
    // Room for the 24 by 20 rectangle that the two buffer operations below move, 480 pixels, all
    // zero at first.
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels(24 * 20);
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL color = {0xFF, 0x80, 0x40, 0};
    gop->Blt(gop, &color, EfiBltVideoFill, 0, 0, 16, 16, 64, 32, 0);
    gLog += "FS0:\\> ";  // a prompt without a line end before the next record
    gop->Blt(gop, &color, EfiBltVideoFill, 0, 0, 0, 0, 8, 19, 0);
    // If the next record is number 57, the line reads "Mode 157 # Blt ...", so its number can't be
    // taken from the digits alone. The record hit by this is the EfiBltBufferToVideo marker.
    gLog += "\x1b[=3h\x1b[1mMode 1";  // console output ending in a digit, glued to the record
    gop->Blt(gop, pixels.data(), EfiBltBufferToVideo, 0, 0, 100, 50, 24, 20, 0);
    // Reads back the rectangle just written. Its delta is given as 96, which is 24 pixels of 4
    // bytes, whereas the write above passes 0 for the same tightly packed rows, so both forms get
    // into the log.
    gop->Blt(gop, pixels.data(), EfiBltVideoToBltBuffer, 100, 50, 0, 0, 24, 20, 96);
    // The source is the rectangle at 16,16 that the first fill painted, 64 by 32, so the copy
    // moves known pixels.
    gop->Blt(gop, nullptr, EfiBltVideoToVideo, 16, 16, 200, 100, 64, 32, 0);
  }
  // Must come before the log is returned, as it adds the Stop records that end the run.
  firmware.DisconnectController(board.Controller());
  return gLog;
}

// Splits at line feeds and drops them. A last line without a line end still counts, and a final
// line end makes no extra empty line: "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The reverse of Lines, except that the last line gets a line end even if it had none.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Sets only the variant and the register BAR size; everything else keeps the simulator's defaults.
sim::BoardOptions Board(vx::Board variant, uint32_t regbarMiB) {
  sim::BoardOptions options;
  options.board = variant;
  options.registerBarMiB = regbarMiB;
  return options;
}

// The name serves both as the test case's name and as the log's file name. The options tell vxsim
// which board to replay on and have to agree with the board captured; with none given it takes a
// 64-bit board with a 32 MiB register BAR. The phases are text because they go straight into a
// regular expression.
struct SameCase {
  const char* name;
  sim::BoardOptions board;
  const char* faults;  // on the capture board only
  std::vector<std::string> options;
  const char* phases;
};

class TraceCompareIdentical : public ::testing::TestWithParam<SameCase> {};

TEST_P(TraceCompareIdentical, HealthyBoardsCompareIdentical) {
  // The faults act on this side alone, so a slow engine is compared with one of normal speed.
  const std::string log = Capture(GetParam().board, GetParam().faults);
  std::vector<std::string> args = {"compare"};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  args.push_back(WriteFile(GetParam().name, log));
  const Outcome run = Vxsim(args);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Anchored at both ends, so a warning or a second line on standard output fails the test as
  // well.
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex(std::string("^identical: [0-9]+ accesses in ") + GetParam().phases + " phases\n$")))
      << run.out;
}

// GoogleTest takes the case names from the lambda at the end; they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Boards, TraceCompareIdentical,
    ::testing::Values(SameCase{"bar64", Board(vx::Board::Bar64, 32), "none", {}, "10"},
                      SameCase{"regbar16", Board(vx::Board::Bar64, 16), "none", {"--regbar", "16"}, "10"},
                      SameCase{"bar32", Board(vx::Board::Bar32, 32), "none", {"--board", "32bit"}, "10"},
                      SameCase{"embedded",
                               Board(vx::Board::Embedded, 16),
                               "none",
                               {"--board", "embedded", "--regbar", "16"},
                               "10"},
                      // Engines slower than the simulated ones: their polls take more reads and
                      // end the same way, which is all that counts.
                      SameCase{"slow_engines", Board(vx::Board::Bar64, 32), "engine-slow:200000", {}, "10"}),
    [](const auto& info) { return std::string(info.param.name); });

// The trace resolves the inbound window: the upper registers show at their
// offset in the register space, not at the BAR offset they went through.
TEST(TraceImage, ShowsWindowedRegistersAtTheirChipOffset) {
  // 16 MiB is 0x01000000, so register 0x01000410 lies 0x410 bytes past the end of this BAR and can
  // only be reached through the window.
  const std::string log = Capture(Board(vx::Board::Bar64, 16), "none");
  EXPECT_NE(log.find(" reg R 0x01000410 "), std::string::npos);  // HDMI_PHY_LOCK_STATUS_REG port 0
  EXPECT_NE(log.find(" pcie W 0x00000918 0x03000000\n"), std::string::npos);  // the window opened
  // 0x410 is what remains of 0x01000410 once the 16 MiB are taken off, so a read logged there
  // would mean the window had not been resolved.
  EXPECT_EQ(log.find(" reg R 0x00000410 "), std::string::npos);
}

// Reads that return one value again and again are one line with their count.
TEST(TraceImage, WritesARepeatedReadAsOneLine) {
  // The slow engine makes the driver's polls read the same value many times, which gives the trace
  // something to fold.
  const std::string log = Capture(Board(vx::Board::Bar64, 32), "engine-slow:200000");
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\n[0-9]+ (pcie|reg) R 0x[0-9a-f]{8} 0x00000000 x[0-9]+\n)")))
      << log.substr(0, 2000);
}

// The seen text may stop short of the full line, as in the readback_never case, which leaves out
// the value. Both seen and why are looked up as plain text, not as patterns.
struct DifferentCase {
  const char* name;
  uint32_t regbarMiB;
  const char* faults;  // on the capture board only
  const char* seen;    // the seen line, after "seen      "
  const char* why;
};

class TraceCompareDifferent : public ::testing::TestWithParam<DifferentCase> {};

TEST_P(TraceCompareDifferent, NamesTheFirstDifferenceAndWhatTheChipDidNotDo) {
  // The 64-bit board is vxsim's default, so only the BAR size has to be handed on to the replay.
  const std::string log = Capture(Board(vx::Board::Bar64, GetParam().regbarMiB), GetParam().faults);
  const Outcome run =
      Vxsim({"compare", "--regbar", std::to_string(GetParam().regbarMiB), WriteFile(GetParam().name, log)});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // Phase, log line and access numbers are left open, so a change in how many accesses the driver
  // makes does not break the test; the two lookups below pin down the content.
  EXPECT_TRUE(
      std::regex_search(run.out, std::regex("^different: phase [0-9]+ of [0-9]+ \\(.*, log line [0-9]+\\), "
                                            "access [0-9]+\n  expected  ")))
      << run.out;
  EXPECT_NE(run.out.find(std::string("\n  seen      ") + GetParam().seen), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(GetParam().why), std::string::npos) << run.out;
}

// readback_never needs the 16 MiB BAR, because with 32 MiB the driver does not open the window and
// the fault would never show.
INSTANTIATE_TEST_SUITE_P(Faults, TraceCompareDifferent,
                         ::testing::Values(
                             DifferentCase{
                                 "phy_from_3", 32, "phy-from:3",
                                 "reg R 0x01000410 0x00000000  # HDMI_PHY_LOCK_STATUS_REG port 0",
                                 "PHY lock of port 0 never set: the board's HDMI PHY did not lock at band 1"},
                             DifferentCase{"draw_never", 32, "draw-never", "reg R 0x00206048 0x00000001",
                                           "the drawing engine never went idle"},
                             DifferentCase{"readback_never", 16, "readback-never", "pcie R 0x00000918",
                                           "the region switch did not take"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The register BAR's size shows only in the accesses: where the driver opens
// the inbound window, the report says which --regbar the log wants.
TEST(TraceCompare, NamesTheRegisterBarSizeWhereTheWindowOpens) {
  // The log comes from a 16 MiB board but no --regbar is passed, so the replay runs with 32 MiB.
  const Outcome run =
      Vxsim({"compare", WriteFile("regbar16_as_32", Capture(Board(vx::Board::Bar64, 16), "none"))});
  // Status 1, not 2: the log itself is sound, and the wrong size shows up as an ordinary
  // difference in the accesses.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("  seen      pcie W 0x00000900 0x80000005  # PCIE_REGION_SELECT"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("the board's register BAR is 16 MiB (compare with --regbar 16)"), std::string::npos)
      << run.out;
}

// The running numbers of the trace lines written again from 1.
std::vector<std::string> Renumbered(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // A record's number may follow console text, so it is accepted at the start of the line or after
  // any character that is not a digit. Group 1 holds that character and group 2 the word or # that
  // follows.
  const std::regex record("(^|[^0-9])[0-9]+ ((cfg|reg|pcie|vram|bus) |# )");
  unsigned next = 1;
  // The counter moves on only for lines that hold a record; others are copied as they are. The
  // group is written $01 because the new number follows it directly: "$1" and "12" would join to
  // "$112" and be read as group 11. On a glued line such as "Mode 157 # Blt", all of 157 is
  // replaced, the console's digit included.
  for (const std::string& line : lines)
    out.push_back(std::regex_search(line, record)
                      ? std::regex_replace(line, record, "$01" + std::to_string(next++) + " $2",
                                           std::regex_constants::format_first_only)
                      : line);
  return out;
}

// The firmware asks the driver about every PCI function; those of other
// devices are answered by a simulated function with their IDs.
TEST(TraceCompare, ComparesTheSupportedCallsOfOtherFunctions) {
  std::vector<std::string> lines = Lines(Capture(Board(vx::Board::Bar64, 32), "none"));
  // The zeros are placeholders that Renumbered replaces. The read of configuration offset 0
  // returns the vendor ID in the low half and the device ID in the high half, so 0x29c08086 is
  // device 0x29c0 of vendor 0x8086. The status is EFI_UNSUPPORTED, the error bit with code 3.
  const std::vector<std::string> other = {"0 # Supported", "0 cfg R 0x00000000 0x29c08086 x16",
                                          "0 # Returned 0x8000000000000003"};
  lines.insert(lines.begin(), other.begin(), other.end());
  // Putting three records in front shifts all later ones, so the log is numbered afresh; left
  // alone, the break in the sequence would get it refused.
  const Outcome run = Vxsim({"compare", WriteFile("other_function", Join(Renumbered(lines)))});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The board's own run has 10 phases and the added Supported call makes it 11.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("^identical: [0-9]+ accesses in 11 phases\n$")))
      << run.out;
}

// More PCI functions than the trace keeps records for, and boards bound and
// stopped before (every test of this program): the board, asked last, is
// traced all the same.
TEST(TraceCompare, TracesTheBoardAfterManyOtherFunctions) {
  const std::string log = Capture(Board(vx::Board::Bar64, 32), "none", 12);
  EXPECT_EQ(log.find("Untraced"), std::string::npos);
  const Outcome run = Vxsim({"compare", WriteFile("many_functions", log)});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The 10 phases of the board's run and one for each of the 12 other functions.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("^identical: [0-9]+ accesses in 22 phases\n$")))
      << run.out;
}

// Boards the driver started and stopped leave no trace record behind: the
// next board is traced however many came before it.
TEST(TraceImage, TracesABoardAfterManyStartedAndStoppedOnes) {
  // This test does not go through Capture, so it has to clear the shared log itself.
  gLog.clear();
  sim::Firmware firmware;
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(firmware.LoadImage(VxImageEntryPoint, &image), EFI_SUCCESS);
  std::vector<std::unique_ptr<sim::SimBoard>> boards;
  // The driver is loaded once and meets all twelve boards in turn. Each is stopped before the next
  // is connected but stays in the vector, so each needs a PCI device number of its own, 10 to 21.
  for (uint8_t i = 0; i < 12; i++) {
    sim::BoardOptions options;
    options.pciDevice = static_cast<uint8_t>(10 + i);
    boards.push_back(std::make_unique<sim::SimBoard>(firmware, options));
    ASSERT_EQ(firmware.ConnectController(boards.back()->Controller()), EFI_SUCCESS);
    ASSERT_EQ(firmware.DisconnectController(boards.back()->Controller()), EFI_SUCCESS);
  }
  EXPECT_EQ(gLog.find("Untraced"), std::string::npos);
  // The last board's Start read GPU_STATUS_REG through the trace.
  EXPECT_NE(gLog.find(" reg R 0x00400000 ", gLog.rfind("# Start")), std::string::npos);
}

// A log from a 32-bit BAR board cannot be replayed on a 64-bit one.
TEST(TraceCompare, RefusesALogOfAnotherBoard) {
  const std::string log = Capture(Board(vx::Board::Bar32, 32), "none");
  // No --board is passed, so the replay assumes the 64-bit board. Unlike a wrong register BAR
  // size, this counts as a log that can't be used, with status 2 and the reason on standard error.
  const Outcome run = Vxsim({"compare", WriteFile("other_board", log)});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_TRUE(
      std::regex_search(run.err, std::regex("line [0-9]+: BAR 0 reads 0x[0-9a-f]+, a 32-bit BAR; the board "
                                            "of --board 64bit has a 64-bit one")))
      << run.err;
}

// One way to spoil a sound log. The damage is a plain function pointer, so its lambdas can't
// capture anything and must return exactly size_t. The message is a pattern, so literal dots and
// brackets in it are escaped.
struct DamageCase {
  const char* name;
  // Changes the log's lines; returns the line (from 1) compare must name.
  size_t (*damage)(std::vector<std::string>* lines);
  const char* message;  // a regular expression
};

// A record line with its number kept and its text after the number replaced.
std::string Renumbered(const std::string& line, const std::string& text) {
  // For a marker the cut is made before " # ", which also keeps any console text in front of the
  // number: "57 # SetMode 0" becomes "57 " and the new text. For other records it is the first
  // space after the first digit. If there is no such space, npos + 1 wraps to 0 and only the new
  // text remains.
  const size_t hash = line.find(" # ");
  const size_t space = hash != std::string::npos ? hash : line.find(' ', line.find_first_of("0123456789"));
  return line.substr(0, space + 1) + text;
}

// The index of the nth record line holding text.
size_t Nth(const std::vector<std::string>& lines, const char* text, size_t nth = 0) {
  // nth counts from 0 and drops only on a match, because && skips the decrement for other lines.
  // Passing 30 therefore finds the 31st match.
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].find(text) != std::string::npos && nth-- == 0) return i;
  // One past the last index, so a caller that uses the result as an index needs a log that does
  // hold the text.
  return lines.size();
}

class TraceCompareDamaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(TraceCompareDamaged, RefusesTheLogAtTheLineThatIsWrong) {
  std::vector<std::string> lines = Lines(Capture(Board(vx::Board::Bar64, 32), "none"));
  // Has to run before the file is written, since it edits the lines in place and also tells which
  // line the message must name.
  const size_t line = GetParam().damage(&lines);
  const Outcome run = Vxsim({"compare", WriteFile(GetParam().name, Join(lines))});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_TRUE(
      std::regex_search(run.err, std::regex(": line " + std::to_string(line) + ": " + GetParam().message)))
      << run.err;
  // A refused log gets no verdict at all, not even for the phases before the damage.
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Logs, TraceCompareDamaged,
                         ::testing::Values(DamageCase{"cut",
                                                      [](std::vector<std::string>* lines) {
                                                        // Keeps the SetMode marker and the 39 lines after
                                                        // it, which ends the log in the middle of that
                                                        // phase. The new size is also the number of the last
                                                        // line, where the cut is noticed.
                                                        lines->resize(Nth(*lines, "# SetMode") + 40);
                                                        return lines->size();
                                                      },
                                                      "the log ends inside phase 'SetMode 0' of line [0-9]+: "
                                                      "it was cut short"},
                                           DamageCase{"character_lost",
                                                      [](std::vector<std::string>* lines) {
                                                        // Taking out the third character from the end leaves
                                                        // a line that no longer counts as a record, so the
                                                        // gap is noticed only at the next one. With index 99
                                                        // the damaged line is number 100 and the line named
                                                        // is 101, hence at + 2.
                                                        const size_t at = Nth(*lines, " reg W 0x", 30);
                                                        (*lines)[at].erase((*lines)[at].size() - 3, 1);
                                                        return at + 2;
                                                      },
                                                      "record [0-9]+ follows record [0-9]+: record [0-9]+ is "
                                                      "missing or garbled"},
                                           DamageCase{"line_lost",
                                                      [](std::vector<std::string>* lines) {
                                                        const size_t at = Nth(*lines, " reg W 0x", 30);
                                                        lines->erase(lines->begin() + static_cast<long>(at));
                                                        // The following line has moved up to index at, so
                                                        // counted from 1 it is at + 1, one less than when a
                                                        // damaged line stays in place.
                                                        return at + 1;
                                                      },
                                                      "record [0-9]+ follows record [0-9]+: record [0-9]+ is "
                                                      "missing or garbled"},
                                           DamageCase{"two_runs",
                                                      [](std::vector<std::string>* lines) {
                                                        // A copy is needed because a vector can't be given a
                                                        // range of its own elements to insert.
                                                        const std::vector<std::string> again = *lines;
                                                        lines->insert(lines->end(), again.begin(),
                                                                      again.end());
                                                        // The second run starts its numbers over at its
                                                        // first Supported marker, which lies behind all
                                                        // lines of the first run; the 1 turns the index into
                                                        // a line number.
                                                        return again.size() + Nth(again, " # Supported") + 1;
                                                      },
                                                      "record [0-9]+ follows record [0-9]+: the log holds "
                                                      "more than one run of the trace image"},
                                           DamageCase{"starts_inside_a_phase",
                                                      [](std::vector<std::string>* lines) {
                                                        // The + 1 takes the Start marker away too, so the
                                                        // log opens with records that belong to no phase.
                                                        lines->erase(
                                                            lines->begin(),
                                                            lines->begin() + static_cast<long>(
                                                                                 Nth(*lines, "# Start") + 1));
                                                        return size_t{1};
                                                      },
                                                      "the log starts inside a phase"},
                                           DamageCase{"garbled_marker",
                                                      [](std::vector<std::string>* lines) {
                                                        const size_t at = Nth(*lines, "# SetMode");
                                                        (*lines)[at] =
                                                            (*lines)[at].substr(0, (*lines)[at].find('#')) +
                                                            "# SetMod 0";
                                                        // The number before the marker is kept, so the
                                                        // sequence holds and the fault is found on this very
                                                        // line.
                                                        return at + 1;
                                                      },
                                                      "the marker '# SetMod 0' is garbled"},
                                           DamageCase{
                                               "no_records",
                                               [](std::vector<std::string>* lines) {
                                                 *lines = {"Shell> load RuZovorOzuTrace.efi", "nothing else"};
                                                 // Nothing in the log can be pointed at, so the last
                                                 // line is the one named.
                                                 return size_t{2};
                                               },
                                               "no trace records"},
                                           // What a probe feeds it: lines of any length, numbers that do not
                                           // fit.
                                           DamageCase{"marker_of_60000_characters",
                                                      [](std::vector<std::string>* lines) {
                                                        // The message counts the text after "# ": "Blt " and
                                                        // 60000 digits make 60004. It quotes the first 200
                                                        // characters, which are "Blt " and 196 sevens.
                                                        const size_t at = Nth(*lines, "# SetMode");
                                                        (*lines)[at] = Renumbered(
                                                            (*lines)[at], "# Blt " + std::string(60000, '7'));
                                                        return at + 1;
                                                      },
                                                      "the marker '# Blt 7{196}\\.\\.\\. \\(60004 "
                                                      "characters\\)' is garbled"},
                                           DamageCase{"access_of_60000_characters",
                                                      [](std::vector<std::string>* lines) {
                                                        const size_t at = Nth(*lines, " reg W 0x", 30);
                                                        (*lines)[at] += std::string(60000, '0');
                                                        // As with a lost character, the overlong line is
                                                        // passed over and the record after it reports the
                                                        // gap.
                                                        return at + 2;
                                                      },
                                                      "record [0-9]+ follows record [0-9]+: record [0-9]+ is "
                                                      "missing or garbled"},
                                           DamageCase{"record_number_of_30_digits",
                                                      [](std::vector<std::string>* lines) {
                                                        (*lines)[Nth(*lines, "# Supported")] =
                                                            "123456789012345678901234567890 # Supported";
                                                        // The new text still holds the marker, so the same
                                                        // search finds the same line again.
                                                        return Nth(*lines, "# Supported") + 1;
                                                      },
                                                      "record number 123456789012345678901234567890 is not a "
                                                      "number that fits 64 bits"},
                                           DamageCase{"mode_beyond_32_bits",
                                                      [](std::vector<std::string>* lines) {
                                                        // 4294967296 is 2^32, one more than 32 bits hold. It
                                                        // can still be read as a 64-bit number, so the
                                                        // marker is called refused and not garbled.
                                                        const size_t at = Nth(*lines, "# SetMode");
                                                        (*lines)[at] =
                                                            Renumbered((*lines)[at], "# SetMode 4294967296");
                                                        return at + 1;
                                                      },
                                                      "the marker '# SetMode 4294967296' is refused: the "
                                                      "mode number 4294967296 does not fit 32 "
                                                      "bits"},
                                           DamageCase{"children_beyond_32_bits",
                                                      [](std::vector<std::string>* lines) {
                                                        // 2^64 - 1, the largest number that can still be
                                                        // read, and so refused for its size; the next case
                                                        // adds one and is garbled instead.
                                                        const size_t at = Nth(*lines, "# Stop");
                                                        (*lines)[at] = Renumbered(
                                                            (*lines)[at], "# Stop 18446744073709551615");
                                                        return at + 1;
                                                      },
                                                      "the marker '# Stop 18446744073709551615' is refused: "
                                                      "the child count 18446744073709551615 "
                                                      "does not fit 32 bits"},
                                           DamageCase{"children_beyond_64_bits",
                                                      [](std::vector<std::string>* lines) {
                                                        const size_t at = Nth(*lines, "# Stop");
                                                        (*lines)[at] = Renumbered(
                                                            (*lines)[at], "# Stop 18446744073709551616");
                                                        return at + 1;
                                                      },
                                                      "the marker '# Stop 18446744073709551616' is garbled"},
                                           DamageCase{"blt_rows_that_wrap",
                                                      [](std::vector<std::string>* lines) {
                                                        // The delta is 2^63. The buffer rows start at row 1,
                                                        // so the second one begins at 2 x 2^63 = 2^64, which
                                                        // would wrap to 0 in 64 bits. Each number fits on
                                                        // its own; only the product does not.
                                                        const size_t at =
                                                            Nth(*lines, "# Blt EfiBltBufferToVideo");
                                                        (*lines)[at] =
                                                            Renumbered((*lines)[at],
                                                                       "# Blt EfiBltBufferToVideo 0 0 4 2 "
                                                                       "from 0 1 delta 9223372036854775808");
                                                        return at + 1;
                                                      },
                                                      "the marker .* is refused: the call's buffer rows "
                                                      "\\(delta "
                                                      "9223372036854775808, 2 rows\\) reach past "
                                                      "2\\^64 bytes"},
                                           DamageCase{
                                               "blt_coordinate_beyond_64_bits",
                                               [](std::vector<std::string>* lines) {
                                                 // 18446744073709551616 is 2^64, so the coordinate
                                                 // can't be read at all and the marker is garbled,
                                                 // unlike the delta above, which is read and then
                                                 // refused.
                                                 const size_t at = Nth(*lines, "# Blt EfiBltVideoFill");
                                                 (*lines)[at] =
                                                     Renumbered((*lines)[at],
                                                                "# Blt EfiBltVideoFill 18446744073709551616 "
                                                                "0 4 2 from 0 0 delta 0 pixel 0x1");
                                                 return at + 1;
                                               },
                                               "the marker '# Blt EfiBltVideoFill 18446744073709551616 0 4 2 "
                                               "from 0 0 delta 0 pixel 0x1' is "
                                               "garbled"},
                                           DamageCase{"count_beyond_64_bits",
                                                      [](std::vector<std::string>* lines) {
                                                        const size_t at = Nth(*lines, " vram W 0x");
                                                        // rfind looks for the space as well, so it finds the
                                                        // repeat count and not the 0x of a number. A line
                                                        // without a count is kept whole, as substr then runs
                                                        // to its end.
                                                        const std::string& line = (*lines)[at];
                                                        (*lines)[at] = line.substr(0, line.rfind(" x")) +
                                                                       " x99999999999999999999999";
                                                        return at + 1;
                                                      },
                                                      "the access is garbled"},
                                           DamageCase{"status_beyond_64_bits",
                                                      [](std::vector<std::string>* lines) {
                                                        // A 1 and 16 zeros in hexadecimal is 2^64, one digit
                                                        // more than a 64-bit status has.
                                                        const size_t at = Nth(*lines, "# Returned");
                                                        (*lines)[at] = Renumbered(
                                                            (*lines)[at], "# Returned 0x10000000000000000");
                                                        return at + 1;
                                                      },
                                                      "the return line 'Returned 0x10000000000000000' is "
                                                      "garbled"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A console line of any length that holds no record is skipped, however
// many record-like pieces it has.
TEST(TraceCompare, ALongLineOfNoiseIsSkipped) {
  std::vector<std::string> lines = Lines(Capture(Board(vx::Board::Bar64, 32), "none"));
  std::string noise;
  // Each piece is nearly a record, but its offset has 7 hexadecimal digits instead of 8. The 3000
  // pieces of 30 characters make one line of 90000.
  for (int i = 0; i < 3000; i++) noise += "12 reg W 0x0000000 0x00000000 ";
  const std::string digits(200000, '9');
  lines.insert(lines.begin() + static_cast<long>(Nth(lines, "# SetMode")), noise);
  // The marker has moved down by one, so it is looked up again and this line lands between the
  // first noise and the marker. It has 200000 digits where a record number would be and as many
  // for the offset, but no value.
  lines.insert(lines.begin() + static_cast<long>(Nth(lines, "# SetMode")), digits + " reg W 0x" + digits);
  const Outcome run = Vxsim({"compare", WriteFile("noise", Join(lines))});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // A search backwards from position 0 can match only at the start, so this tests that the output
  // begins with the word.
  EXPECT_EQ(run.out.rfind("identical: ", 0), 0u) << run.out;
}

}  // namespace
