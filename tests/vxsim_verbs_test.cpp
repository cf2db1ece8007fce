// SPDX-License-Identifier: BSD-2-Clause-Patent
// What each vxsim verb prints, held against values worked out here from the
// hardware's own tables and formulas (the display timing rows, the pixel
// PLL's divider walk, the HDMI block's registers), never from the driver's
// code: timings, trace timing on every row and channel, trace hdmi on every
// row and port, pll over a sweep with its refusals, trace start, trace
// modeset, info, demo and blt on each board layout.
#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/VxsimRun.h"

namespace {

using vxtest::Outcome;
using vxtest::Vxsim;
using vxtest::WriteFile;

// ---- The hardware's numbers -------------------------------------------------------

struct Row {
  uint32_t hTotal, hActive, hFront, hSync, hBorder, vTotal, vActive, vFront, vSync, vBorder, refresh, hNeg,
      vNeg;
};

// The display timing rows as the hardware's timing catalogue lists them.
constexpr Row kRows[24] = {
    {800, 640, 8, 96, 8, 525, 480, 2, 2, 8, 60, 1, 1},
    {1056, 800, 40, 128, 0, 628, 600, 1, 4, 0, 60, 0, 0},
    {1344, 1024, 24, 136, 0, 806, 768, 3, 6, 0, 60, 1, 1},
    {1650, 1280, 110, 40, 0, 750, 720, 5, 5, 0, 60, 0, 0},
    {1664, 1280, 64, 128, 0, 798, 768, 3, 7, 0, 60, 1, 0},
    {1680, 1280, 72, 128, 0, 831, 800, 3, 6, 0, 60, 1, 0},
    {1800, 1280, 96, 112, 0, 1000, 960, 1, 3, 0, 60, 0, 0},
    {1688, 1280, 48, 112, 0, 1066, 1024, 1, 3, 0, 60, 0, 0},
    {1792, 1360, 64, 112, 0, 795, 768, 3, 6, 0, 60, 0, 0},
    {1792, 1366, 70, 143, 0, 798, 768, 3, 3, 0, 60, 0, 0},
    {1864, 1400, 88, 144, 0, 1089, 1050, 3, 4, 0, 60, 1, 0},
    {1904, 1440, 80, 152, 0, 934, 900, 3, 6, 0, 60, 1, 0},
    {2160, 1600, 64, 192, 0, 1250, 1200, 1, 3, 0, 60, 0, 0},
    {2240, 1680, 104, 176, 0, 1089, 1050, 3, 6, 0, 60, 1, 0},
    {2448, 1792, 128, 200, 0, 1394, 1344, 1, 3, 0, 60, 1, 0},
    {2528, 1856, 96, 224, 0, 1439, 1392, 1, 3, 0, 60, 1, 0},
    {2200, 1920, 88, 44, 0, 1125, 1080, 4, 5, 0, 60, 0, 0},
    {2592, 1920, 136, 200, 0, 1245, 1200, 3, 6, 0, 60, 1, 0},
    {2600, 1920, 128, 208, 0, 1500, 1440, 1, 3, 0, 60, 1, 0},
    {2250, 2048, 26, 80, 0, 1200, 1152, 1, 3, 0, 60, 0, 0},
    {3504, 2560, 192, 280, 0, 1658, 1600, 3, 6, 0, 60, 1, 0},
    {4400, 3840, 176, 88, 0, 2250, 2160, 8, 10, 0, 30, 0, 0},
    {4400, 4096, 88, 88, 0, 2250, 2160, 8, 10, 0, 30, 0, 0},
    {2080, 1920, 48, 32, 0, 1492, 1440, 3, 4, 0, 75, 1, 0},
};

uint64_t ClockHz(const Row& r) { return uint64_t{r.hTotal} * r.vTotal * r.refresh; }

std::string MHz(uint64_t hz) {
  char text[48];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64 " MHz", hz / 1000000, hz % 1000000);
  return text;
}

std::string Hex8(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08" PRIx64, v);
  return text;
}

// The pixel PLL's divider walk: post dividers A (outer) and B from 1 to 7,
// refDiv from 1 to 63, the first candidate inside the VCO window, the phase
// comparison limit and the feedback divider's ranges wins.
struct Dividers {
  int result = 0;  // 0, -2 outside 16 MHz to 3.2 GHz, -1 no candidate
  uint64_t refDiv = 0, fbInt = 0, fbRac = 0, post1 = 0, post2 = 0, dsm = 0;
};

Dividers Walk(uint64_t hz) {
  Dividers d;
  if (hz < 16000000 || hz > 3200000000u) {
    d.result = -2;
    return d;
  }
  for (uint64_t a = 1; a <= 7; a++)
    for (uint64_t b = 1; b <= 7; b++) {
      const uint64_t vco = hz * a * b;
      if (vco < 800000000 || vco > 3200000000u) continue;
      for (uint64_t ref = 1; ref <= 63; ref++) {
        if (100000000 / ref > vco / 16) continue;
        const uint64_t p = vco * ref, fbInt = p / 100000000, r = p % 100000000;
        if (r == 0 ? (fbInt < 16 || fbInt > 3200) : (fbInt < 20 || fbInt > 320)) continue;
        d.refDiv = ref;
        d.fbInt = fbInt;
        d.fbRac = (r << 24) / 100000000;
        d.post1 = std::max(a, b);
        d.post2 = std::min(a, b);
        d.dsm = d.fbRac == 0 ? 1 : 0;
        return d;
      }
    }
  d.result = -1;
  return d;
}

// What the PLL gives for its dividers: the reference times the feedback
// divider (24 fraction bits), over refDiv and both post dividers, each
// quotient truncated.
uint64_t DerivedHz(const Dividers& d) {
  const uint64_t vcoTimesRef = 100000000 * ((d.fbInt << 24) + d.fbRac) >> 24;
  return vcoTimesRef / d.refDiv / d.post1 / d.post2;
}

// The HDMI PHY's band for a clock in whole MHz, and its PLL word.
int Band(uint64_t mhz) { return mhz <= 21 ? 0 : mhz <= 42 ? 1 : mhz <= 85 ? 2 : mhz <= 170 ? 3 : 4; }
constexpr uint32_t kBandWord[5] = {0x00280040, 0x00280230, 0x00280420, 0x00280810, 0x00281000};

// ---- Reading vxsim's trace ----------------------------------------------------------

struct Access {
  std::string space;
  bool write = false;
  uint64_t offset = 0, value = 0, count = 1;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::vector<Access> Trace(const std::string& out) {
  std::vector<Access> accesses;
  for (const std::string& line : Lines(out)) {
    char space[8], rw = 0;
    unsigned long long offset = 0, value = 0, count = 1;
    const int n =
        std::sscanf(line.c_str(), "%7s %c 0x%llx 0x%llx x%llu", space, &rw, &offset, &value, &count);
    if (n < 4) continue;
    accesses.push_back(Access{space, rw == 'W', offset, value, n == 5 ? count : 1});
  }
  return accesses;
}

// The last value written to each register of a space.
std::map<uint64_t, uint64_t> LastWrites(const std::vector<Access>& trace, const std::string& space = "reg") {
  std::map<uint64_t, uint64_t> last;
  for (const Access& a : trace)
    if (a.write && a.space == space) last[a.offset] = a.value;
  return last;
}

bool Contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The PLL configuration writes for PLL id and the dividers, in the order the
// PLL takes them (the update strobe last), each read back.
void ExpectPllProgrammed(const std::vector<Access>& trace, uint64_t id, const Dividers& d,
                         const std::string& where) {
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {0x400c44, id},      {0x400c00, d.refDiv}, {0x400c04, d.fbInt},
      {0x400c08, d.fbRac}, {0x400c0c, d.post1},  {0x400c10, d.post2},
      {0x400c1c, d.dsm},   {0x400c48, 0},        {0x400c40, 1}};
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  for (const Access& a : trace)
    if (a.write && a.space == "reg" && a.offset >= 0x400c00 && a.offset <= 0x400c48)
      seen.push_back({a.offset, a.value});
  EXPECT_EQ(seen, expected) << where;
}

// ---- timings -------------------------------------------------------------------------

TEST(VxsimTimingsVerb, ListsEveryRowOfTheTable) {
  const Outcome run = Vxsim({"timings"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string expected;
  char line[96];
  std::snprintf(line, sizeof line, "%4s  %-11s %7s  %s\n", "row", "resolution", "refresh", "pixel clock");
  expected += line;
  for (int i = 0; i < 24; i++) {
    const std::string resolution = std::to_string(kRows[i].hActive) + "x" + std::to_string(kRows[i].vActive);
    std::snprintf(line, sizeof line, "%4d  %-11s %4u Hz  %s\n", i, resolution.c_str(), kRows[i].refresh,
                  MHz(ClockHz(kRows[i])).c_str());
    expected += line;
  }
  expected += "a row of 24 or more selects row 1\n";
  EXPECT_EQ(run.out, expected);
}

// ---- trace timing ----------------------------------------------------------------------

struct TimingCase {
  uint32_t row, channel;
};

class TraceTimingVerb : public ::testing::TestWithParam<TimingCase> {};

// The PLL of channel n is PLL n + 1; channel n's timing block sits at
// 0x409400 + (n & 1) x 0x100 + (n >> 1) x 0x800.
TEST_P(TraceTimingVerb, ProgramsThePllAndTheChannelFromTheRow) {
  const TimingCase c = GetParam();
  const Row& r = kRows[c.row < 24 ? c.row : 1];
  const std::string where = "row " + std::to_string(c.row) + " channel " + std::to_string(c.channel);
  const Outcome run =
      Vxsim({"trace", "timing", std::to_string(c.row), "--channel", std::to_string(c.channel)});
  ASSERT_EQ(run.status, 0) << where << "\n" << run.err;
  EXPECT_TRUE(Contains(run.err, "row " + std::to_string(c.row < 24 ? c.row : 1) + ": " +
                                    std::to_string(r.hActive) + "x" + std::to_string(r.vActive) + " at " +
                                    std::to_string(r.refresh) + " Hz, pixel clock " + MHz(ClockHz(r))))
      << run.err;
  const std::vector<Access> trace = Trace(run.out);
  ExpectPllProgrammed(trace, c.channel + 1, Walk(ClockHz(r)), where);
  // No register read anywhere in the chip answered all ones: the chip decoded the accesses.
  for (const Access& a : trace)
    EXPECT_FALSE(!a.write && a.value == 0xFFFFFFFF) << where << ": " << Hex8(a.offset);

  const uint64_t block = 0x409400 + (c.channel & 1) * 0x100 + (c.channel >> 1) * 0x800;
  std::map<uint64_t, uint64_t> last = LastWrites(trace);
  const std::map<uint64_t, uint64_t> expected = {
      {0x00, (uint64_t{r.hFront + r.hSync} << 16) | r.hFront},
      {0x04, uint64_t{r.hTotal - r.hActive} << 16},
      {0x08, r.hTotal},  // upper half kept: 0 on a fresh chip
      {0x0c, uint64_t{r.vTotal - r.vActive} << 16},
      {0x14, r.vTotal},
      {0x18, (uint64_t{r.vFront + r.vSync} << 16) | r.vFront},
      {0x20, 1},
      {0x2c, 0},
      {0x30, 0},
      {0x34, r.hActive * 4 / 16},
      {0x3c, (uint64_t{r.vActive - 1} << 16) | (r.hActive - 1)},
      {0x58, uint64_t{r.vTotal - r.vActive} << 16},
      {0x64, 0},
  };
  std::map<uint64_t, uint64_t> seen;
  for (const auto& [offset, value] : last)
    if (offset >= block && offset < block + 0x100) seen[offset - block] = value;
  EXPECT_EQ(seen, expected) << where;
  // The update register brackets the timing writes.
  size_t updates = 0;
  for (const Access& a : trace) updates += a.write && a.offset == block + 0x20;
  EXPECT_EQ(updates, 2u) << where;
}

std::vector<TimingCase> EveryRowAndChannel() {
  std::vector<TimingCase> cases;
  for (uint32_t row : {0u,  1u,  2u,  3u,  4u,  5u,  6u,  7u,  8u,  9u,  10u, 11u, 12u,
                       13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u, 4294967295u})
    for (uint32_t channel = 0; channel < 4; channel++) cases.push_back({row, channel});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceTimingVerb, ::testing::ValuesIn(EveryRowAndChannel()),
                         [](const ::testing::TestParamInfo<TimingCase>& info) {
                           return "row" + std::to_string(info.param.row) + "_channel" +
                                  std::to_string(info.param.channel);
                         });

// ---- trace hdmi --------------------------------------------------------------------------

struct HdmiCase {
  uint32_t row, port;
};

class TraceHdmiVerb : public ::testing::TestWithParam<HdmiCase> {};

TEST_P(TraceHdmiVerb, ProgramsThePortFromTheRowAndThePortSends) {
  const HdmiCase c = GetParam();
  const Row& r = kRows[c.row];
  const std::string where = "row " + std::to_string(c.row) + " port " + std::to_string(c.port);
  const Outcome run = Vxsim({"trace", "hdmi", std::to_string(c.row), "--port", std::to_string(c.port)});
  ASSERT_EQ(run.status, 0) << where << "\n" << run.err;
  const uint64_t mhz = ClockHz(r) / 1000000;
  const int band = Band(mhz);

  // The port's block at 0x1000000 + 0x40000 x port, eight-bit registers one a word.
  const uint64_t block = 0x1000000 + 0x40000 * uint64_t{c.port};
  const std::map<uint64_t, uint64_t> last = LastWrites(Trace(run.out));
  auto at = [&](uint64_t offset) {
    auto it = last.find(block + offset);
    return it == last.end() ? std::string("not written") : Hex8(it->second);
  };
  const uint32_t hBlank = r.hTotal - r.hActive, frame = r.refresh * 1000;
  const std::vector<std::pair<uint64_t, uint64_t>> bytes = {
      {0x4004, r.hActive},
      {0x4008, r.hActive >> 8},
      {0x400c, hBlank},
      {0x4010, hBlank >> 8},
      {0x4014, r.vActive},
      {0x4018, r.vActive >> 8},
      {0x401c, r.vTotal - r.vActive},
      {0x4020, r.hFront},
      {0x4024, r.hFront >> 8},
      {0x4028, r.hSync},
      {0x402c, r.hSync >> 8},
      {0x4030, r.vFront},
      {0x4034, r.vSync},
      {0x4038, frame},
      {0x403c, frame >> 8},
      {0x4040, frame >> 16},
      {0x4044, 12},
      {0x4048, 32},
      {0x404c, 15},
      {0x10004, 0},  // the hold released
  };
  for (const auto& [offset, value] : bytes)
    EXPECT_EQ(at(offset), Hex8(value)) << where << " +" << std::hex << offset;
  const uint32_t aspect = r.hActive / 16 == r.vActive / 9 ? 10 : 9;
  ASSERT_NE(at(0x4068), "not written") << where;
  EXPECT_EQ(std::stoul(at(0x4068), nullptr, 16) & 0xF, aspect) << where;
  const uint32_t vic = r.hActive == 640 && r.vActive == 480     ? 1
                       : r.hActive == 1920 && r.vActive == 1080 ? 16
                                                                : 0;
  EXPECT_EQ(at(0x4070), vic == 0 ? std::string("not written") : Hex8(vic)) << where;
  // Sync polarities: bit 6 vertical, bit 5 horizontal, set when active high.
  ASSERT_NE(at(0x4000), "not written") << where;
  const uint64_t config = std::stoul(at(0x4000), nullptr, 16);
  EXPECT_EQ((config >> 5) & 3, uint64_t{(r.vNeg ? 0u : 2u) | (r.hNeg ? 0u : 1u)}) << where;
  // The PHY: the band's PLL word, the high-clock bit from 166 MHz up.
  const auto phyWord = last.find(0x403a04 + 4 * uint64_t{c.port});
  ASSERT_NE(phyWord, last.end()) << where;
  EXPECT_EQ(phyWord->second, kBandWord[band]) << where;
  const auto ctrl = last.find(0x403400 + 0x100 * uint64_t{c.port});
  ASSERT_NE(ctrl, last.end()) << where;
  EXPECT_EQ((ctrl->second >> 18) & 3, mhz >= 166 ? 1u : 0u) << where;
  EXPECT_EQ(ctrl->second & 0x300, 0x300u) << where;

  // What the port sends, as the board reports it; the other ports carry nothing.
  char expected[320];
  std::snprintf(
      expected, sizeof expected,
      "  port %u: %ux%u active, blanking %u x %u, hsync %c%u px after %u, vsync %c%u lines after %u\n"
      "          %u.000 Hz, aspect %s (code %u), VIC %s, pixel clock %" PRIu64
      " MHz, PHY band %d, enabled, locked\n"
      "          sending\n",
      c.port, r.hActive, r.vActive, hBlank, r.vTotal - r.vActive, r.hNeg ? '-' : '+', r.hSync, r.hFront,
      r.vNeg ? '-' : '+', r.vSync, r.vFront, r.refresh, aspect == 10 ? "16:9" : "4:3", aspect,
      vic == 0 ? "none" : std::to_string(vic).c_str(), mhz, band);
  EXPECT_TRUE(Contains(run.err, expected)) << where << "\n" << expected << "in\n" << run.err;
  for (uint32_t other = 0; other < 4; other++) {
    if (other == c.port) continue;
    EXPECT_TRUE(Contains(run.err, "  port " + std::to_string(other) + ": no signal (not programmed)\n"))
        << run.err;
  }
  EXPECT_TRUE(Contains(run.err, "sethdmimodeEx(port " + std::to_string(c.port) + ", row " +
                                    std::to_string(c.row) + ") = 0, pixel clock " + MHz(ClockHz(r)) + " (" +
                                    std::to_string(mhz) + " MHz to the HDMI block)"))
      << run.err;
}

std::vector<HdmiCase> EveryRowAndPort() {
  std::vector<HdmiCase> cases;
  for (uint32_t row = 0; row < 24; row++)
    for (uint32_t port = 0; port < 4; port++) cases.push_back({row, port});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceHdmiVerb, ::testing::ValuesIn(EveryRowAndPort()),
                         [](const ::testing::TestParamInfo<HdmiCase>& info) {
                           return "row" + std::to_string(info.param.row) + "_port" +
                                  std::to_string(info.param.port);
                         });

// A PHY that never locks: four tries per port (the band twice, then its
// neighbours), exit 1, and the reason in words.
TEST(TraceHdmiVerbFailure, APhyThatNeverLocksExitsOneAndSaysWhy) {
  const Outcome run = Vxsim({"trace", "hdmi", "2", "--port", "3", "--phy-lock", "never"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(
      Contains(run.err, "vxsim: sethdmimodeEx(port 3, row 2) failed: returned -1 (no PHY PLL try locked).\n"))
      << run.err;
  EXPECT_TRUE(Contains(run.err, "HDMI port 3's PHY never locked in band 2: 4 tries (bands 2, 2, 1 and 3)"))
      << run.err;
  // Locking from the second try on: the band suits the clock there, success.
  const Outcome late = Vxsim({"trace", "hdmi", "2", "--port", "3", "--phy-lock", "from:2"});
  EXPECT_EQ(late.status, 0) << late.err;
  EXPECT_TRUE(Contains(late.err, "PHY band 2, enabled, locked")) << late.err;
}

// ---- pll ------------------------------------------------------------------------------------

class PllVerb : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PllVerb, PrintsTheDividersOfTheWalkAndWhatThePllGives) {
  const uint64_t hz = GetParam();
  const Dividers d = Walk(hz);
  const Outcome run = Vxsim({"pll", std::to_string(hz)});
  const std::string head = "requested       " + std::to_string(hz) + " Hz (" + MHz(hz) + ")\n";
  if (d.result == -2) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, head + "refused (-2): outside 16000000 to 3200000000 Hz, no register touched\n");
    return;
  }
  if (d.result == -1) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              head +
                  "refused (-1): no post dividers bring the VCO to 800000000 Hz or more, no register "
                  "touched\n");
    return;
  }
  ASSERT_EQ(run.status, 0) << hz << ": " << run.out << run.err;
  const uint64_t derived = DerivedHz(d);
  char text[640];
  std::snprintf(text, sizeof text,
                "refDiv          %" PRIu64 "\nfbIntDiv        %" PRIu64 "\nfbRacDiv        %" PRIu64
                "\npostDiv1        %" PRIu64 "\npostDiv2        %" PRIu64 "\nPLL_DSM_PD_REG  %" PRIu64
                " (%s mode)\nderived         %" PRIu64 " Hz (%s, %lld Hz from the request)\n",
                d.refDiv, d.fbInt, d.fbRac, d.post1, d.post2, d.dsm, d.fbRac == 0 ? "integer" : "fractional",
                derived, MHz(derived).c_str(), static_cast<long long>(derived) - static_cast<long long>(hz));
  EXPECT_EQ(run.out, head + text);
}

std::vector<uint64_t> Frequencies() {
  // The edges of the range and of the VCO window, every row's clock, and a
  // sweep in steps that are no round number.
  std::vector<uint64_t> hz = {0,          15999999,   16000000,   16326530,  16326531,
                              25200000,   39790080,   64995840,   100000000, 2500000001,
                              3199999999, 3200000000, 3200000001, 4294967295};
  for (const Row& r : kRows) hz.push_back(ClockHz(r));
  for (uint64_t f = 16000000; f <= 3200000000u; f += 79999937) hz.push_back(f);
  return hz;
}

INSTANTIATE_TEST_SUITE_P(Sweep, PllVerb, ::testing::ValuesIn(Frequencies()),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return std::to_string(info.index) + "_" + std::to_string(info.param) + "Hz";
                         });

// A device that leaves the bus after any call of the routine: the verb exits
// 1 and says so, or it shows what a healthy chip shows; never the driver's
// word for work the chip did not take (its writes are dropped silently).
TEST(GoneDevice, PllAndTraceHdmiNeverPassOffWorkTheChipDidNotTake) {
  const Dividers d = Walk(39790080);
  for (int n = 0; n <= 40; n++) {
    const std::string where = "gone-after:" + std::to_string(n);
    const Outcome pll = Vxsim({"--fault", where, "pll", "39790080"});
    if (pll.status == 0) {
      EXPECT_TRUE(Contains(pll.out, "fbRacDiv        " + std::to_string(d.fbRac) + "\n")) << where << pll.out;
      EXPECT_TRUE(Contains(pll.out, "derived         " + std::to_string(DerivedHz(d)) + " Hz"))
          << where << pll.out;
    } else {
      EXPECT_EQ(pll.status, 1) << where;
      EXPECT_TRUE(Contains(pll.err, " failed: ")) << where << pll.err;
      EXPECT_TRUE(Contains(pll.err, "vxsim:   the device left the bus ")) << where << pll.err;
    }
  }
  for (int n = 0; n <= 100; n += 3) {
    const std::string where = "gone-after:" + std::to_string(n);
    const Outcome hdmi = Vxsim({"--fault", where, "trace", "hdmi", "1", "--port", "2"});
    if (hdmi.status == 0) {
      EXPECT_TRUE(Contains(hdmi.err, "  port 2: 800x600 active")) << where << hdmi.err;
      EXPECT_TRUE(Contains(hdmi.err, "PHY band 1, enabled, locked\n          sending\n"))
          << where << hdmi.err;
    } else {
      EXPECT_EQ(hdmi.status, 1) << where;
      EXPECT_TRUE(Contains(hdmi.err, "vxsim:   the device left the bus ")) << where << hdmi.err;
    }
  }
}

// ---- boards: trace start, trace modeset, info, demo ----------------------------------------

struct BoardCase {
  const char* name;
  std::vector<std::string> options;
  bool programs;  // the mode set programs the display (not a 32-bit BAR board at 800 x 600, no zoom strap)
  bool closing;   // the 64-bit BAR board's closing writes
  bool window;    // a 16 MiB register BAR: the upper registers through the inbound window
  bool ports;     // the HDMI blocks (from 16 MiB up) can be reached: not through an embedded board's
                  // 16 MiB register BAR, which has no inbound window
};

const BoardCase kBoards[] = {
    {"bar64", {}, true, true, false, true},
    {"bar64_regbar16", {"--regbar", "16"}, true, true, true, true},
    {"bar32", {"--board", "32bit"}, false, false, false, true},
    {"embedded", {"--board", "embedded"}, true, false, false, true},
    {"embedded_regbar16", {"--board", "embedded", "--regbar", "16"}, true, false, true, false},
    {"zoom", {"--zoom"}, false, false, false, true},
};

std::vector<std::string> With(const BoardCase& board, std::vector<std::string> args) {
  args.insert(args.end(), board.options.begin(), board.options.end());
  return args;
}

// What a mode set to 800 x 600 leaves in the registers, on a board that programs it.
void ExpectModeSetTrace(const BoardCase& board, const std::vector<Access>& trace) {
  const std::map<uint64_t, uint64_t> last = LastWrites(trace);
  const Row& r = kRows[1];
  bool pll = false, window = false;
  for (const Access& a : trace) {
    pll = pll || (a.write && a.space == "reg" && a.offset == 0x400c44);
    window = window || (a.write && a.space == "pcie" && a.offset == 0x900);
  }
  EXPECT_EQ(pll, board.programs) << board.name;
  EXPECT_EQ(window, board.window && board.programs && board.ports) << board.name;
  if (board.programs) {
    ExpectPllProgrammed(trace, 1, Walk(ClockHz(r)), board.name);
    EXPECT_EQ(last.at(0x40943c), 0x0257031fu) << board.name;
    EXPECT_EQ(last.at(0x409434), 200u) << board.name;
    for (uint64_t port = 0; port < 4 && board.ports; port++) {
      EXPECT_EQ(last.at(0x1004004 + 0x40000 * port), 800u) << board.name << " port " << port;
      EXPECT_EQ(last.at(0x403a04 + 4 * port), kBandWord[1]) << board.name << " port " << port;
    }
  }
  EXPECT_EQ(last.count(0x400034) == 1 && last.at(0x400034) == 1, board.closing) << board.name;
  EXPECT_EQ(last.count(0x409438) == 1, board.closing) << board.name;
}

class BoardVerbs : public ::testing::TestWithParam<BoardCase> {};

TEST_P(BoardVerbs, TraceStartBindsAndSetsTheMode) {
  const BoardCase& board = GetParam();
  const Outcome run = Vxsim(With(board, {"trace", "start"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Access> trace = Trace(run.out);
  ASSERT_FALSE(trace.empty());
  // The IDs first, then the device is turned on (memory, I/O, bus master).
  EXPECT_EQ(trace.front().space, "cfg");
  EXPECT_EQ(trace.front().offset, 0u);
  bool enabled = false;
  for (const Access& a : trace)
    enabled = enabled || (a.space == "cfg" && a.write && a.offset == 4 && (a.value & 7) == 7);
  EXPECT_TRUE(enabled) << run.out;
  ExpectModeSetTrace(board, trace);
}

TEST_P(BoardVerbs, TraceModesetSetsTheModeAgain) {
  const BoardCase& board = GetParam();
  const Outcome run = Vxsim(With(board, {"trace", "modeset"}));
  ASSERT_EQ(run.status, 0) << run.err;
  ExpectModeSetTrace(board, Trace(run.out));
}

TEST_P(BoardVerbs, InfoShowsTheModeChannelAndPorts) {
  const BoardCase& board = GetParam();
  const Outcome run = Vxsim(With(board, {"info"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(
      Contains(run.out, "mode 0 of 1: 800x600, PixelBlueGreenRedReserved8BitPerColor, frame buffer 0x"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, " + 0x1d4c00\n")) << "800 x 600 x 4 bytes";
  const Row& r = kRows[1];
  if (!board.programs) {
    EXPECT_TRUE(Contains(run.out, "display channel 0:\n  display channel 0 shows nothing: ")) << run.out;
    for (int port = 0; port < 4; port++)
      EXPECT_TRUE(Contains(run.out, "  port " + std::to_string(port) + ": no signal (not programmed)\n"))
          << run.out;
    return;
  }
  const uint64_t hz = DerivedHz(Walk(ClockHz(r)));
  char channel[200];
  std::snprintf(channel, sizeof channel,
                "  800x600 active, 1056x628 total, pixel clock %s, %.3f Hz, pitch 3200 bytes, frame at 0x0\n",
                MHz(hz).c_str(), static_cast<double>(hz) / (1056.0 * 628.0));
  EXPECT_TRUE(Contains(run.out, channel)) << channel << "in\n" << run.out;
  for (int port = 0; port < 4 && board.ports; port++)
    EXPECT_TRUE(
        Contains(run.out, "  port " + std::to_string(port) +
                              ": 800x600 active, blanking 256 x 28, hsync +128 px after 40, vsync +4 lines "
                              "after 1\n          60.000 Hz, aspect 4:3 (code 9), VIC none, pixel clock 39 "
                              "MHz, PHY band 1, enabled, locked\n          sending\n"))
        << run.out;
}

TEST_P(BoardVerbs, DemoDrawsAndReadsBackTheScreen) {
  const BoardCase& board = GetParam();
  const std::string dir = vxtest::TestDir() + "/demo";
  const Outcome run = Vxsim(With(board, {"demo", "--out", dir}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(
      Contains(run.out, "mode 0 of 1: 800x600, PixelBlueGreenRedReserved8BitPerColor, 800 pixels per line"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "read-back: matches what was drawn\n")) << run.out;
  EXPECT_EQ(
      Contains(run.out, "display channel 0: 800x600, pixel clock " + MHz(DerivedHz(Walk(ClockHz(kRows[1]))))),
      board.programs)
      << run.out;
  // An RGB PNG of 800 x 600: the width and height in its header.
  std::ifstream png(dir + "/screen.png", std::ios::binary);
  std::string header(24, '\0');
  png.read(header.data(), 24);
  ASSERT_EQ(header.substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    return uint32_t{static_cast<uint8_t>(header[at])} << 24 |
           uint32_t{static_cast<uint8_t>(header[at + 1])} << 16 |
           uint32_t{static_cast<uint8_t>(header[at + 2])} << 8 | static_cast<uint8_t>(header[at + 3]);
  };
  EXPECT_EQ(be32(16), 800u);
  EXPECT_EQ(be32(20), 600u);
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardVerbs, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<BoardCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- blt -------------------------------------------------------------------------------------

// SHA-256 of bytes by the system's sha256sum, so that no code of the tool checks itself.
std::string Sha256Of(const std::vector<uint8_t>& bytes) {
  const std::string path = vxtest::TestDir() + "/bytes.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  FILE* pipe = popen(("sha256sum " + path).c_str(), "r");
  char hex[65] = {};
  if (pipe == nullptr || std::fscanf(pipe, "%64s", hex) != 1) hex[0] = 0;
  if (pipe != nullptr) pclose(pipe);
  return hex;
}

void Put(std::vector<uint8_t>* bytes, size_t at, uint32_t pixel) {
  for (int i = 0; i < 4; i++) (*bytes)[at + i] = static_cast<uint8_t>(pixel >> (8 * i));
}

struct BltCase {
  const char* name;
  std::vector<std::string> options;
};

class BltVerb : public ::testing::TestWithParam<BltCase> {};

// A fill, a pattern copied in, a screen-to-screen copy, each read back; the
// hashes are those of the pixels the calls must leave, and the frame's that
// of the whole screen.
TEST_P(BltVerb, ReadsBackWhatTheCallsDrew) {
  const std::string script = WriteFile("draw.blt",
                                       "fill 10 20 4 3 0x336699\n"
                                       "v2b 10 20 0 0 4 3 0\n"
                                       "b2v 0 0 100 50 5 2 0\n"
                                       "v2b 100 50 0 0 5 2 0\n"
                                       "v2v 10 20 200 300 4 3\n"
                                       "v2b 200 300 1 1 4 3 40\n");
  std::vector<std::string> args = GetParam().options;
  args.insert(args.end(), {"blt", script});
  const Outcome run = Vxsim(args);
  ASSERT_EQ(run.status, 0) << run.err;

  auto pattern = [](uint32_t k) { return static_cast<uint32_t>(k * 2654435761u) & 0x00FFFFFF; };
  std::vector<uint8_t> fill(4 * 3 * 4), copied(5 * 2 * 4);
  for (size_t i = 0; i < 12; i++) Put(&fill, 4 * i, 0x336699);
  for (uint32_t k = 0; k < 10; k++) Put(&copied, 4 * k, pattern(k));
  std::vector<uint8_t> screen(800 * 600 * 4, 0);
  for (uint32_t y = 0; y < 3; y++)
    for (uint32_t x = 0; x < 4; x++) {
      Put(&screen, ((20 + y) * 800 + 10 + x) * 4, 0x336699);
      Put(&screen, ((300 + y) * 800 + 200 + x) * 4, 0x336699);
    }
  for (uint32_t y = 0; y < 2; y++)
    for (uint32_t x = 0; x < 5; x++) Put(&screen, ((50 + y) * 800 + 100 + x) * 4, pattern(y * 5 + x));

  const std::string expected =
      "fill 10 20 4 3 0x336699 -> EFI_SUCCESS\n"
      "v2b 10 20 0 0 4 3 0 -> EFI_SUCCESS sha256 " +
      Sha256Of(fill) +
      " outside 0\n"
      "b2v 0 0 100 50 5 2 0 -> EFI_SUCCESS\n"
      "v2b 100 50 0 0 5 2 0 -> EFI_SUCCESS sha256 " +
      Sha256Of(copied) +
      " outside 0\n"
      "v2v 10 20 200 300 4 3 -> EFI_SUCCESS\n"
      "v2b 200 300 1 1 4 3 40 -> EFI_SUCCESS sha256 " +
      Sha256Of(fill) +
      " outside 0\n"
      "frame sha256 " +
      Sha256Of(screen) + "\n";
  EXPECT_EQ(run.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Platforms, BltVerb,
                         ::testing::Values(BltCase{"bar64", {}}, BltCase{"embedded", {"--board", "embedded"}},
                                           BltCase{"regbar16", {"--regbar", "16"}},
                                           BltCase{"bounce", {"--fault", "bounce"}},
                                           BltCase{"map_short", {"--fault", "map-short:24"}},
                                           BltCase{"above_4g", {"--fault", "map-offset:0x100000000"}}),
                         [](const ::testing::TestParamInfo<BltCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Failures in words -------------------------------------------------------------------------

// Every fault word: a run it makes fail names the failed step, its status by
// name and what the board saw, in a sentence of vxsim's own (after the
// driver's log lines, which stay as they are); a run it does not make fail
// says nothing of the kind.
struct FaultCase {
  const char* name;
  std::vector<std::string> args;  // "SCRIPT" stands for a small drawing script
  int status;
  std::vector<std::string> sentences;  // on standard error, each in full
};

class FaultWordReading : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultWordReading, SaysWhatFailedAndWhy) {
  const FaultCase& c = GetParam();
  const std::string script =
      WriteFile("draw.blt", "fill 0 0 10 10 0x112233\nv2b 0 0 0 0 10 10 0\nb2v 0 0 0 0 10 10 0\n");
  std::vector<std::string> args = c.args;
  for (std::string& arg : args)
    if (arg == "SCRIPT") arg = script;
  const Outcome run = Vxsim(args);
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  for (const std::string& sentence : c.sentences)
    EXPECT_TRUE(Contains(run.err, sentence)) << sentence << "\nin\n" << run.err;
  if (c.sentences.empty()) {
    EXPECT_FALSE(Contains(run.err, " failed")) << run.err;
  }
}

const std::string kStartFailed =
    "vxsim: the driver's Start (through ConnectController, which then answers EFI_NOT_FOUND) failed: ";
const std::string kNeverLocked =
    "'s PHY never locked in band 1: 4 tries (bands 1, 1, 0 and 2), the lock bit read clear after each.\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultWordReading,
    ::testing::Values(
        FaultCase{"none", {"--fault", "none", "info"}, 0, {}},
        FaultCase{"phy_never",
                  {"--fault", "phy-never", "info"},
                  1,
                  {kStartFailed + "EFI_DEVICE_ERROR.\n", "vxsim:   HDMI port 0" + kNeverLocked,
                   "vxsim:   HDMI port 3" + kNeverLocked}},
        FaultCase{"phy_from", {"--fault", "phy-from:3", "info"}, 1, {"vxsim:   HDMI port 0" + kNeverLocked}},
        FaultCase{"phy_settle",
                  {"--fault", "phy-settle:1000000", "info"},
                  1,
                  {"vxsim:   HDMI port 2" + kNeverLocked}},
        FaultCase{"readback_never",
                  {"--regbar", "16", "--fault", "readback-never", "info"},
                  1,
                  {kStartFailed + "EFI_DEVICE_ERROR.\n",
                   "vxsim:   the inbound register window did not switch: PCIE_REGION_TARGADDR_L read back "
                   "0x03000001 "
                   "instead of 0x03000000 on all 51 reads.\n"}},
        FaultCase{"dma_never",
                  {"--fault", "dma-never", "blt", "SCRIPT"},
                  0,
                  {"vxsim: 'v2b 0 0 0 0 10 10 0' failed: EFI_DEVICE_ERROR.\n",
                   "vxsim:   the DMA engine's to-host channel never reported done: its status read "
                   "0x00000000 on the "
                   "last 200000 polls.\n"}},
        // A drawing engine busy from the start may hold a list an earlier
        // binding left running: Start waits for it, then fails.
        FaultCase{
            "draw_never",
            {"--fault", "draw-never", "blt", "SCRIPT"},
            1,
            {kStartFailed + "EFI_DEVICE_ERROR.\n",
             "vxsim:   the drawing engine never went idle: DRAW_ENGINE_BUSY_REG read 0x00000001 on the last "
             "200000 polls.\n"}},
        FaultCase{"draw_busy",
                  {"--fault", "draw-busy:300000", "blt", "SCRIPT"},
                  0,
                  {"vxsim:   the drawing engine never went idle: DRAW_ENGINE_BUSY_REG read 0x00000001"}},
        // The fill outlives its wait; the transfers after it are refused while
        // its late work could still land on them.
        FaultCase{"engine_slow",
                  {"--fault", "engine-slow:2000000000", "blt", "SCRIPT"},
                  0,
                  // The fill outlives its wait; the transfers after it are
                  // refused while the drawing engine still reads busy.
                  {"vxsim:   the drawing engine never went idle",
                   "vxsim: 'v2b 0 0 0 0 10 10 0' failed: EFI_DEVICE_ERROR.\n",
                   "vxsim: 'b2v 0 0 0 0 10 10 0' failed: EFI_DEVICE_ERROR.\n"}},
        FaultCase{"pcio_fail",
                  {"--fault", "pcio-fail:2", "info"},
                  1,
                  {kStartFailed + "EFI_DEVICE_ERROR.\n",
                   "vxsim:   the platform refused PCI I/O call 2 (Attributes) with EFI_DEVICE_ERROR.\n"}},
        FaultCase{"attr_enable",
                  {"--fault", "attr-enable", "info"},
                  1,
                  {kStartFailed + "EFI_UNSUPPORTED.\n",
                   "vxsim:   the platform refused to enable the device: Attributes(Enable) answered "
                   "EFI_UNSUPPORTED"}},
        FaultCase{
            "attr_enable_pll",
            {"--fault", "attr-enable", "pll", "39790080"},
            1,
            {"vxsim: turning the device on (PCI I/O Attributes Enable, as the driver's Start does) failed: "
             "EFI_UNSUPPORTED.\n"}},
        FaultCase{"bar_fail",
                  {"--fault", "bar-fail:0x8", "info"},
                  1,
                  {kStartFailed + "EFI_DEVICE_ERROR.\n",
                   "vxsim:   the platform's GetBarAttributes fails for BAR 3 (the register BAR) with "
                   "EFI_DEVICE_ERROR: "
                   "the driver cannot learn that BAR's size.\n"}},
        FaultCase{"map_fail",
                  {"--fault", "map-fail", "blt", "SCRIPT"},
                  0,
                  {"vxsim: 'v2b 0 0 0 0 10 10 0' failed: EFI_DEVICE_ERROR.\n",
                   "vxsim:   the platform's Map refused 2 buffers with EFI_OUT_OF_RESOURCES: the DMA engine "
                   "cannot reach host memory"}},
        FaultCase{"map_offset", {"--fault", "map-offset:0x100000000", "blt", "SCRIPT"}, 0, {}},
        FaultCase{"bounce", {"--fault", "bounce", "blt", "SCRIPT"}, 0, {}},
        FaultCase{"map_short", {"--fault", "map-short:100", "blt", "SCRIPT"}, 0, {}},
        FaultCase{"gone",
                  {"--fault", "gone", "info"},
                  1,
                  {"vxsim: the driver did not take the controller: its Supported refused it.\n",
                   "vxsim:   the device left the bus before the driver's first PCI I/O call"}},
        FaultCase{"gone_after",
                  {"--fault", "gone-after:40", "info"},
                  1,
                  {kStartFailed + "EFI_DEVICE_ERROR.\n",
                   "vxsim:   the device left the bus after PCI I/O call 40: "}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
