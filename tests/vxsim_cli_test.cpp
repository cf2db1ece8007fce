// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim's command line as a user meets it: each bad usage gets a clear
// message and exit status 2, failures to write exit 1, and what the verbs
// print for the cases that need explaining.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VxVersion.h"
#include "tests/support/VxsimRun.h"

namespace {

using vxtest::Outcome;
using vxtest::TestDir;
using vxtest::Vxsim;
using vxtest::WriteFile;

// One refused command line. The test looks for message as a substring of standard error, so a case
// may quote just the telling fragment, such as "is not a number".
struct UsageCase {
  // Becomes the suffix of the generated test name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  const char* message;  // on standard error
};

class BadUsageTest : public ::testing::TestWithParam<UsageCase> {};

// The empty standard output is part of the contract: a refused command line must be turned down
// before the verb prints anything, so a script reading the output never takes partial results for
// real ones.
TEST_P(BadUsageTest, ExitsTwoWithAMessage) {
  const Outcome run = Vxsim(GetParam().args);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

// Several cases sit one step past a limit, so a bound that slips by one is caught: 0x100000000 is
// 4294967296 against a maximum of 4294967295, row 24 against 23, and 0x40 against 0x3F. Others mix
// good and bad input, such as "dma-never,dma-nevr", where the second word has to be named and the
// first must not hide it.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, BadUsageTest,
    ::testing::Values(
        UsageCase{"no_verb", {}, "vxsim: needs a verb: blt, compare, demo, info, trace, pll, timings"},
        UsageCase{"unknown_verb", {"bogus"}, "vxsim: unknown verb 'bogus'"},
        UsageCase{"unknown_option", {"--bord", "32bit", "info"}, "vxsim info: unknown option '--bord'"},
        UsageCase{"unknown_option_after_verb", {"demo", "--bord"}, "vxsim demo: unknown option '--bord'"},
        UsageCase{
            "option_equals_value", {"--board=32bit", "info"}, "write '--board 32bit', not '--board=32bit'"},
        UsageCase{"verb_option_equals_value", {"demo", "--out=x"}, "write '--out x', not '--out=x'"},
        UsageCase{"extra_argument", {"demo", "extra"}, "vxsim demo: unexpected argument 'extra'"},
        UsageCase{
            "extra_number", {"trace", "timing", "1", "2"}, "vxsim trace timing: unexpected argument '2'"},
        UsageCase{
            "missing_sub_verb", {"trace"}, "vxsim trace: needs a sub-verb: start, modeset, timing, hdmi"},
        UsageCase{"unknown_sub_verb", {"trace", "bogus"}, "vxsim trace: unknown sub-verb 'bogus'"},
        UsageCase{"missing_row", {"trace", "timing"}, "vxsim trace timing: ROW is required"},
        UsageCase{"row_above_32_bits",
                  {"trace", "timing", "0x100000000"},
                  "'0x100000000' is not a number from 0 to 4294967295"},
        UsageCase{"hdmi_row_past_table", {"trace", "hdmi", "24"}, "'24' is not a number from 0 to 23"},
        UsageCase{"negative_frequency", {"pll", "-1"}, "'-1' is not a number"},
        UsageCase{"frequency_beyond_64_bits", {"pll", "99999999999999999999"}, "is not a number"},
        UsageCase{
            "unknown_board", {"--board", "16bit", "info"}, "--board: 16bit not in {64bit,32bit,embedded}"},
        UsageCase{"unknown_register_bar", {"--regbar", "17", "info"}, "--regbar: 17 not in {16,32}"},
        UsageCase{
            "unknown_fault_word", {"--fault", "dma-never,dma-nevr", "info"}, "unknown fault word 'dma-nevr'"},
        UsageCase{"fault_number_too_big",
                  {"--fault", "bar-fail:0x40", "info"},
                  "--fault: bad value for bar-fail: '0x40' (takes 0 to 0x3F"},
        UsageCase{"fault_value_no_number", {"--fault", "phy-from:x", "info"}, "bad value for phy-from: 'x'"},
        UsageCase{"fault_value_zero", {"--fault", "map-short:0", "info"}, "bad value for map-short: '0'"},
        UsageCase{"board_without_value", {"--board"}, "vxsim: --board needs a value (64bit|32bit|embedded)"},
        UsageCase{"port_without_value",
                  {"trace", "hdmi", "0", "--port"},
                  "vxsim trace hdmi: --port needs a value (0..3)"},
        UsageCase{"bad_phy_lock", {"trace", "hdmi", "1", "--phy-lock", "from:0"}, "takes never or from:K"},
        UsageCase{"blt_without_script", {"blt"}, "vxsim blt: SCRIPT is required"},
        UsageCase{"blt_of_a_folder", {"blt", "/"}, "cannot read /: it is a folder, not a script"},
        UsageCase{"blt_of_a_missing_file",
                  {"blt", "/nonexistent/script"},
                  "cannot read /nonexistent/script: No such file"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// Script lines whose numbers do not fit are refused (exit 2) and skipped; the
// other lines still run.
struct ScriptCase {
  // Serves twice: as the suffix of the test name and inside the script's file name, which gives
  // each case a file of its own.
  const char* name;
  // A std::string and not a const char*, because one case carries a NUL byte that would end a C
  // string early.
  std::string line;
  const char* message;
};

class BadScriptLineTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(BadScriptLineTest, IsReportedWithItsLineNumberAndSkipped) {
  // The bad line stands between two good ones. That fixes its number at 2, which the ":2: " check
  // relies on, and lets the test see that a line before it and a line after it both ran.
  const std::string script = WriteFile(std::string("bad_line_") + GetParam().name + ".blt",
                                       "query 0\n" + GetParam().line + "\nquery 0\n");
  const Outcome run = Vxsim({"blt", script});
  // One refused line is enough for exit status 2, although both queries around it succeed.
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find(script + ":2: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
  const std::string query = "query 0 -> EFI_SUCCESS 800x600 format PixelBlueGreenRedReserved8BitPerColor";
  const size_t first = run.out.find(query);
  ASSERT_NE(first, std::string::npos) << run.out;
  // The search restarts one character past the first match, so this passes only if the query's
  // result is printed a second time, by the line after the bad one.
  EXPECT_NE(run.out.find(query, first + 1), std::string::npos) << run.out;
}

// The numeric cases are again the first values out of range: 0x1000000 is 16777216, one more than
// a 24-bit colour holds, and 18446744073709551616 is 2 to the power 64. The NUL case passes its
// length, 17, explicitly: 14 characters up to the last "0", then the NUL, a space and "1". Without
// the length the string would stop at 14 and be a valid fill.
INSTANTIATE_TEST_SUITE_P(
    Scripts, BadScriptLineTest,
    ::testing::Values(
        ScriptCase{"operation_above_32_bits", "raw 0x100000001 0 0 0 0 1 1 0",
                   "'0x100000001' is not a number from 0 to 4294967295"},
        ScriptCase{"mode_above_32_bits", "setmode 0x100000000",
                   "'0x100000000' is not a number from 0 to 4294967295"},
        ScriptCase{"colour_above_24_bits", "fill 0 0 1 1 0x1000000",
                   "'0x1000000' is not a number from 0 to 16777215"},
        ScriptCase{"coordinate_beyond_64_bits", "v2v 18446744073709551616 0 0 0 1 1", "is not a number"},
        ScriptCase{"negative_width", "fill 0 0 -1 1 0", "'-1' is not a number"},
        ScriptCase{"nul_byte", std::string("fill 0 0 1 1 0\0 1", 17), "a NUL byte inside the line"},
        ScriptCase{"too_few_numbers", "v2b 0 0 0 0 1 1", "takes v2b SX SY DX DY W H DELTA"},
        ScriptCase{"unknown_operation", "blit 0 0", "unknown operation 'blit'"}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

TEST(VxsimCommandLine, HelpOnEveryVerb) {
  for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{{"info"},
                                                                                    {"demo"},
                                                                                    {"blt"},
                                                                                    {"pll"},
                                                                                    {"timings"},
                                                                                    {"trace"},
                                                                                    {"trace", "start"},
                                                                                    {"trace", "modeset"},
                                                                                    {"trace", "timing"},
                                                                                    {"trace", "hdmi"}}) {
    std::vector<std::string> args = verb;
    args.push_back("--help");
    const Outcome run = Vxsim(args);
    std::string name = "vxsim";
    // Rebuilds the full command name, so {"trace", "start"} must show "Usage: vxsim trace start"
    // and not just the usage of the parent verb.
    for (const std::string& word : verb) name += " " + word;
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_NE(run.out.find("Usage: " + name), std::string::npos) << run.out;
    // Values are shown as what they take, never as the parser's type names.
    for (const char* raw : {" TEXT", " UINT", " INT", "never|from:K:never"})
      EXPECT_EQ(run.out.find(raw), std::string::npos) << name << " shows '" << raw << "':\n" << run.out;
  }
  const Outcome top = Vxsim({"--help"});
  EXPECT_NE(top.out.find("--board 64bit|32bit|embedded"), std::string::npos) << top.out;
}

TEST(VxsimOutput, AFailedConnectShowsTheDriversErrorLines) {
  // The script is a single valid line, so exit status 1 has to come from the failed connect; a bad
  // script line would give 2.
  const std::string script = WriteFile("connect.blt", "query 0\n");
  const Outcome run = Vxsim({"--fault", "readback-never", "--regbar", "16", "blt", script});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("ConnectController failed: EFI_NOT_FOUND"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("switch inbound bar timeout"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("lines like these"), std::string::npos) << "a run of like lines is shortened:\n"
                                                                 << run.err;
}

TEST(VxsimOutput, InfoSaysThatErrorLevelLinesAreProgress) {
  const Outcome run = Vxsim({"info"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.out.find("driver log (the driver logs its steps at error level: [error] here is progress, not a "
                   "failure):"),
      std::string::npos)
      << run.out;
}

TEST(VxsimCommandLine, VersionNamesTheTool) {
  const Outcome run = Vxsim({"--version"});
  EXPECT_EQ(run.status, 0);
  // With a start position of 0, rfind can match only at index 0, which makes this a test that the
  // output begins with "vxsim ".
  EXPECT_EQ(run.out.rfind("vxsim ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(VX_VERSION_STRING), std::string::npos) << run.out;
}

TEST(VxsimCommandLine, BoardOptionsGoBeforeOrAfterTheVerb) {
  const Outcome before = Vxsim({"--board", "32bit", "--fault", "dma-never", "info"});
  // The same options as above, moved behind the verb. Both runs must print the same board line, so
  // an option that is accepted in the second place but ignored would still fail the test.
  const Outcome after = Vxsim({"info", "--board", "32bit", "--fault", "dma-never"});
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_NE(before.out.find("board: 32bit, register BAR 32 MiB, faults: dma-never"), std::string::npos)
      << before.out;
  EXPECT_EQ(after.status, before.status);
  EXPECT_NE(after.out.find("board: 32bit, register BAR 32 MiB, faults: dma-never"), std::string::npos);
}

TEST(VxsimOutput, PngIntoMissingFoldersIsWritten) {
  const std::string dir = TestDir() + "/png";
  // Clears what an earlier run may have left, so that the folders a and b are truly missing and
  // have to be created by the png command.
  std::filesystem::remove_all(dir);
  const std::string script = WriteFile("png.blt", "fill 0 0 8 8 0xFF0000\npng " + dir + "/a/b/shot.png\n");
  const Outcome run = Vxsim({"blt", script});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("shot.png -> written"), std::string::npos) << run.out;
  // This form of file_size throws if the file does not exist, so a picture reported as written but
  // absent fails the test just as an empty one does.
  EXPECT_GT(std::filesystem::file_size(dir + "/a/b/shot.png"), 0u);
}

TEST(VxsimOutput, FailedPngExitsOneWithTheReason) {
  // A regular file standing where the path needs a folder. Creating anything below it fails even
  // for a user whom file permissions would not stop, so the test gives the same result under any
  // account.
  const std::string blocker = WriteFile("not_a_folder", "x");
  const std::string script = WriteFile("png_fail.blt", "png " + blocker + "/shot.png\nquery 0\n");
  const Outcome blt = Vxsim({"blt", script});
  EXPECT_EQ(blt.status, 1);
  EXPECT_NE(blt.out.find("-> failed"), std::string::npos) << blt.out;
  EXPECT_NE(blt.err.find("cannot write " + blocker + "/shot.png"), std::string::npos) << blt.err;
  // A failed png does not end the script: the query after it must still run, while the exit status
  // stays 1.
  EXPECT_NE(blt.out.find("query 0 -> EFI_SUCCESS"), std::string::npos) << "later lines still run";

  // The demo verb writes its picture by way of --out, so its failure is checked separately: same
  // exit status, and the message must name the full path, including screen.png.
  const Outcome demo = Vxsim({"demo", "--out", blocker + "/sub"});
  EXPECT_EQ(demo.status, 1);
  EXPECT_NE(demo.err.find("cannot write " + blocker + "/sub/screen.png"), std::string::npos) << demo.err;
}

TEST(VxsimOutput, DemoOnABoardWhoseChannelShowsNothingWritesABlackPicture) {
  for (const std::vector<std::string>& board :
       std::vector<std::vector<std::string>>{{"--board", "32bit"}, {"--zoom"}}) {
    const std::string dir = TestDir() + "/blank";
    // Both rounds use the same folder. Without this, the existence check in the second round could
    // be met by the picture from the first.
    std::filesystem::remove_all(dir);
    std::vector<std::string> args = board;
    args.insert(args.end(), {"demo", "--out", dir});
    const Outcome run = Vxsim(args);
    // A blank display counts as success: the verb exits 0, but must say why the picture is black
    // instead of leaving the user to wonder.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("display channel 0 shows nothing: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("screen.png is a black 800x600 picture"), std::string::npos) << run.out;
    EXPECT_TRUE(std::filesystem::exists(dir + "/screen.png"));
  }
}

TEST(VxsimBlt, ReportsBytesChangedOutsideTheRowsAndTheVirtualTime) {
  // The v2b numbers are SX SY DX DY W H DELTA. With 4 bytes a pixel, a row of 16 pixels fills 64
  // bytes, and a DELTA of 256 leaves 192 bytes between the start of one gap and the next row.
  // Those gaps are what "outside" counts, and they must stay untouched.
  const std::string script = WriteFile("outside.blt", "v2b 10 10 0 0 16 4 256\nfill 0 0 1 1 0\n");
  const Outcome run = Vxsim({"blt", "--timing", script});
  EXPECT_EQ(run.status, 0) << run.err;
  // The time varies with the simulated work, so only its shape is matched. The patterns use
  // brackets and a {5,} repeat, which googletest's RE supports when it is built on POSIX regular
  // expressions but not in its own simple syntax.
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(
      run.out, ::testing::internal::RE(
                   "v2b 10 10 0 0 16 4 256 -> EFI_SUCCESS sha256 [0-9a-f]+ outside 0 \\+[0-9]+us")))
      << run.out;
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(
      run.out, ::testing::internal::RE("fill 0 0 1 1 0 -> EFI_SUCCESS \\+[0-9]+us")))
      << run.out;

  // Behind a platform that bounces DMA through a buffer of 0xAA, or maps a
  // little at a time, the bytes between the rows stay as the caller left them.
  for (const char* mapping : {"bounce", "map-short:100"}) {
    const Outcome mapped = Vxsim({"--fault", mapping, "blt", script});
    EXPECT_EQ(mapped.status, 0) << mapping << ": " << mapped.err;
    EXPECT_NE(mapped.out.find("v2b 10 10 0 0 16 4 256 -> EFI_SUCCESS sha256 "), std::string::npos)
        << mapped.out;
    // The newline directly after the 0 matters: it rules out a count such as 05 or trailing text.
    // It works because these runs leave out --timing, which would add the time at the end of the
    // line.
    EXPECT_NE(mapped.out.find(" outside 0\n"), std::string::npos) << mapping << ": " << mapped.out;
  }

  // A DMA engine that never finishes: the call fails after its bounded wait.
  const Outcome dead = Vxsim({"--fault", "dma-never", "blt", "--timing", script});
  // The time must have at least six digits, so 100000 us or more of virtual time: the driver
  // really waited before giving up. The rows' gaps must be untouched on failure too, hence
  // "outside 0".
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(
      dead.out,
      ::testing::internal::RE("v2b 10 10 0 0 16 4 256 -> EFI_DEVICE_ERROR sha256 [0-9a-f]+ outside 0 "
                              "\\+[1-9][0-9]{5,}us")))
      << dead.out;
}

// Engines slower than the driver's wait, up to ten seconds a job, behind
// each kind of mapping: the calls fail, and what the engines finish after
// the script (vxsim lets them) reaches no memory the driver gave back.
TEST(VxsimBlt, SlowEnginesCauseNoDmaFault) {
  const std::string script = WriteFile("slow.blt", "v2b 0 0 0 0 100 10 0\nb2v 0 0 0 0 100 10 0\n");
  // The values are in nanoseconds: 1500000000 is 1.5 seconds and 10000000000 is the ten seconds
  // named above.
  for (const char* slow : {"engine-slow:1500000000", "engine-slow:10000000000"}) {
    // Each entry brings its own leading comma so it can be appended to the fault list, giving for
    // example "engine-slow:1500000000,bounce"; the empty entry leaves the slow engine as the only
    // fault.
    for (const char* mapping : {"", ",map-offset:0x100000000", ",bounce"}) {
      const std::string faults = std::string(slow) + mapping;
      const Outcome run = Vxsim({"--fault", faults, "blt", script});
      // A drawing call that fails is a result the script prints, not a failure of vxsim, so the
      // exit status stays 0 while the line shows EFI_DEVICE_ERROR. The fault check therefore has
      // to read standard error.
      EXPECT_EQ(run.status, 0) << faults << ": " << run.err;
      EXPECT_EQ(run.err.find("DMA faults"), std::string::npos) << faults << ": " << run.err;
      EXPECT_NE(run.out.find("v2b 0 0 0 0 100 10 0 -> EFI_DEVICE_ERROR"), std::string::npos) << run.out;
    }
  }
}

TEST(VxsimTrace, NamesFollowEachNamedRegisterAsAComment) {
  const Outcome plain = Vxsim({"trace", "hdmi", "1"});
  const Outcome named = Vxsim({"trace", "hdmi", "1", "--names"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.out.find("reg W 0x01004004 0x00000320 # HDMI_IN_HACTIVE_REG port 0\n"), std::string::npos)
      << named.out;
  // The plain trace must hold no '#' at all; otherwise the comparison below could not tell an
  // added comment from a part of the trace.
  EXPECT_EQ(plain.out.find('#'), std::string::npos);
  // Without the comments the lines are those of the plain trace.
  std::string stripped;
  for (size_t at = 0; at < named.out.size();) {
    size_t end = named.out.find('\n', at);
    std::string line = named.out.substr(at, end - at);
    const size_t hash = line.find(" # ");
    // Cuts from the space before the '#', so "reg W 0x01004004 0x00000320 # HDMI_IN_HACTIVE_REG
    // port 0" becomes "reg W 0x01004004 0x00000320" with no trailing blank, which the exact
    // comparison would reject.
    if (hash != std::string::npos) line.erase(hash);
    stripped += line + "\n";
    at = end + 1;
  }
  EXPECT_EQ(stripped, plain.out);
}

TEST(VxsimTrace, ATimingRowPastTheTableSaysItFallsBackToRowOne) {
  const Outcome past = Vxsim({"trace", "timing", "30"});
  const Outcome one = Vxsim({"trace", "timing", "1"});
  EXPECT_EQ(past.status, 0);
  // The notes about the fallback go to standard error, which keeps standard output a pure trace
  // that can be compared byte for byte with that of row 1.
  EXPECT_NE(past.err.find("row 30 is past the table (rows 0 to 23): the driver falls back to row 1"),
            std::string::npos)
      << past.err;
  EXPECT_NE(past.err.find("row 1: 800x600 at 60 Hz, pixel clock 39.790080 MHz"), std::string::npos);
  EXPECT_EQ(past.out, one.out);
}

TEST(VxsimTimings, ListsEveryRowWithItsPixelClock) {
  const Outcome run = Vxsim({"timings"});
  EXPECT_EQ(run.status, 0);
  // The clocks are exact products and not rounded nominal values: 39.790080 MHz at 60 Hz is 663168
  // clocks a frame, which is 1056 x 628. The column spacing is part of what is matched.
  EXPECT_NE(run.out.find("   1  800x600       60 Hz  39.790080 MHz\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("   2  1024x768      60 Hz  64.995840 MHz\n"), std::string::npos);
  EXPECT_NE(run.out.find("  21  3840x2160     30 Hz  297.000000 MHz\n"), std::string::npos);
  EXPECT_NE(run.out.find("  23  1920x1440     75 Hz  232.752000 MHz\n"), std::string::npos);
  // The last row is 23. The two blanks on each side keep this from matching digits inside another
  // column, such as the 24 in 1024x768.
  EXPECT_EQ(run.out.find("  24  "), std::string::npos);
}

}  // namespace

namespace {

// The part of `info` that shows what the chip does: channel 0 and the HDMI ports.
std::string DisplaySection(const std::string& info) {
  // Stops before the driver log, since a run with a fault may log other lines while the display
  // ends up the same. If either heading is missing the result is empty, so callers must check the
  // reference for real content before comparing.
  const size_t from = info.find("display channel 0:");
  const size_t to = info.find("driver log");
  return from == std::string::npos || to == std::string::npos ? std::string() : info.substr(from, to - from);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count separately: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Returns the lines without their newlines and keeps empty ones. Text after the last newline is
// dropped, so "a\nb" gives only "a", and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

}  // namespace

// Any one PCI I/O call of a connect failing: channel 0 at 800 x 600 with all
// four ports sending, exactly as without the fault, or exit 1; never a
// connect that looks done with the chip half programmed.
TEST(VxsimFaults, AFailingCallOfTheConnectShowsTheModeOrExitsOne) {
  for (const char* board : {"64bit", "embedded"}) {
    const Outcome clean = Vxsim({"--board", board, "info"});
    ASSERT_EQ(clean.status, 0) << clean.err;
    const std::string reference = DisplaySection(clean.out);
    // Proves that the reference holds a working display. Without this and the count of four ports,
    // an empty or dark reference would match equally broken runs and the loop would show nothing.
    ASSERT_NE(reference.find("800x600 active"), std::string::npos) << reference;
    ASSERT_EQ(Count(reference, "          sending"), 4u) << reference;
    // A connect makes about 250 calls; later positions fall after it and change nothing.
    for (int n = 1; n <= 300; n++) {
      // Each round starts a new vxsim with call n as the failing one, so no state carries over
      // from one position to the next.
      const Outcome run = Vxsim({"--board", board, "--fault", "pcio-fail:" + std::to_string(n), "info"});
      // Giving up openly is one of the two allowed outcomes. Exit 0 is the other, and then the
      // display must equal the reference exactly.
      if (run.status == 1) continue;
      ASSERT_EQ(run.status, 0) << board << " pcio-fail:" << n << ": " << run.err;
      EXPECT_EQ(DisplaySection(run.out), reference) << board << " pcio-fail:" << n;
    }
  }
}

// A board that goes away after any call: a drawing call that reports success
// did what the fault-free run does (each is read back by the next line), and
// once a call has failed, none after it succeeds.
TEST(VxsimFaults, ABoardGoneAfterAnyCallNeverReportsWorkNotDone) {
  // Every drawing line is followed by a v2b of the area it drew, whose sha256 depends on the
  // pixels really there. The second fill colour is never black, so a drawing that was reported but
  // not done changes the hash on the next line.
  const std::string script = WriteFile("gone.blt",
                                       "fill 10 10 20 20 0x336699\nv2b 10 10 0 0 20 2 0\n"
                                       "b2v 0 0 30 40 7 2 0\nv2b 30 40 0 0 7 2 0\n"
                                       "v2v 10 10 100 100 20 20\nv2b 100 100 0 0 20 2 0\n");
  const Outcome clean = Vxsim({"blt", script});
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::vector<std::string> reference = Lines(clean.out);
  // Six script lines give seven lines of output; the last one belongs to no single operation and
  // is handled apart below.
  ASSERT_EQ(reference.size(), 7u) << clean.out;
  for (int n = 0;; n++) {
    const std::string where = "gone-after:" + std::to_string(n);
    const Outcome run = Vxsim({"--fault", where, "blt", script});
    ASSERT_TRUE(run.status == 0 || run.status == 1) << where << ": " << run.err;
    // An empty output has no lines to compare, so the round ends here.
    if (run.out.empty()) continue;  // gone before the connect was done: the driver refused it
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), reference.size()) << where << ": " << run.out;
    bool failed = false;
    // Leaves out the closing line, which may rightly differ once a call has failed.
    for (size_t i = 0; i + 1 < lines.size(); i++) {
      const bool success = lines[i].find(" -> EFI_SUCCESS") != std::string::npos;
      if (success) {
        EXPECT_FALSE(failed) << where << ": a success after a failure: " << lines[i];
        // For a v2b the line includes the hash, so equality also confirms the drawing call before
        // it. A success with other pixels than the fault-free run fails here.
        EXPECT_EQ(lines[i], reference[i]) << where;
      } else {
        failed = true;
      }
    }
    // With no failed call the run claims to be complete, so its closing line has to agree as well.
    if (!failed) {
      EXPECT_EQ(lines.back(), reference.back()) << where;
    }
    // Matching output alone does not end the loop: positions 0 to 300 are run in any case, and the
    // first fault-free output after them shows that the board now outlives the whole script.
    if (run.out == clean.out && n > 300) break;  // past the script's last call
    ASSERT_LT(n, 2000) << "the script never ran fault-free";
  }
}
