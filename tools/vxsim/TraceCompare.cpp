// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading a trace image's serial log and comparing it with a replay on the
// simulated board.
#include "tools/vxsim/TraceCompare.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "RuZovorOzu/HdmiTransmitter.h"
#include "RuZovorOzu/VxRegisters.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "sim/board/FaultWords.h"
#include "tools/vxsim/RegisterNames.h"

namespace vxsim {
namespace {

// ---- Reading the log -----------------------------------------------------------

// A record may follow other text on its line (what the console printed
// without a line end before it); it runs to the end of the line:
//   N SPACE R|W 0xOFFSET 0xVALUE[ xCOUNT]   (8 to 16 lower-case hex digits each)
//   N # TEXT
// Read by hand, in one pass, so that a line of any length costs no more
// than its length (a regular expression's backtracking can use stack in
// proportion to it).
struct Record {
  // Kept as text because console output may have left digits directly in front of the number;
  // ReadTraceLog sorts that out when it knows which record is due.
  std::string digits;
  bool marker = false;
  std::string text;  // the marker's text
  // Offset and value are hex digits without their 0x. An empty count means a single access.
  std::string space, rw, offset, value, count;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Upper-case digits end the number, so a record that contains them is not recognised.
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// The access form from at to the end of the line.
bool ReadAccess(const std::string& line, size_t at, Record* r) {
  // The words FromEvent gives the simulated accesses; both lists must agree for SameStep to match
  // anything.
  static const char* const kSpaces[] = {"cfg", "reg", "pcie", "vram", "bus"};
  const size_t end = line.size();
  // word is the blank after the space name. In "reg R 0x00400c44 0x00000001 x12", read from 0,
  // word is 3, the R stands at 4 and the offset begins at 6.
  size_t word = line.find(' ', at);
  if (word == std::string::npos) return false;
  r->space = line.substr(at, word - at);
  bool known = false;
  for (const char* space : kSpaces) known = known || r->space == space;
  // The length test comes before the two characters are looked at, so a line that is cut off here
  // is refused without reading past its end.
  if (!known || word + 2 >= end || (line[word + 1] != 'R' && line[word + 1] != 'W') || line[word + 2] != ' ')
    return false;
  r->rw = line.substr(word + 1, 1);
  size_t i = word + 3;
  // Reads one 0x number at i and moves i past it; on failure i stays where it was.
  auto hex = [&](std::string* out) {
    if (i + 2 > end || line[i] != '0' || line[i + 1] != 'x') return false;
    size_t j = i + 2;
    while (j < end && IsLowerHex(line[j]) && j - (i + 2) < 17) j++;
    // The loop above stops at 17 digits, one more than is allowed, which is enough to know that
    // the number is too long.
    const size_t digits = j - (i + 2);
    if (digits < 8 || digits > 16) return false;
    *out = line.substr(i + 2, digits);
    i = j;
    return true;
  };
  if (!hex(&r->offset) || i >= end || line[i] != ' ') return false;
  i++;
  if (!hex(&r->value)) return false;
  // Ending here is the form without a count, and r->count stays empty.
  if (i == end) return true;
  if (i + 2 > end || line[i] != ' ' || line[i + 1] != 'x') return false;
  size_t j = i + 2;
  while (j < end && IsDigit(line[j])) j++;
  // At least one digit is needed and the count must end the line, so text glued on behind a record
  // makes it unreadable rather than silently shortened.
  if (j == i + 2 || j != end) return false;
  r->count = line.substr(i + 2);
  return true;
}

// The leftmost place on the line where a record starts.
bool FindRecord(const std::string& line, Record* r) {
  const size_t end = line.size();
  for (size_t i = 0; i < end;) {
    if (!IsDigit(line[i])) {
      i++;
      continue;
    }
    // A run of digits is tried once, from its first digit. In "35 7 reg R ..." the 35 fails,
    // because "7" is no space name, and the scan goes on to find record 7.
    size_t j = i;
    while (j < end && IsDigit(line[j])) j++;
    if (j + 1 < end && line[j] == ' ') {
      *r = Record{};
      // The record was reset just before, so fields filled by an earlier failed attempt on this
      // line cannot leak into the result.
      r->digits = line.substr(i, j - i);
      if (line[j + 1] == '#' && j + 2 < end && line[j + 2] == ' ') {
        r->marker = true;
        r->text = line.substr(j + 3);
        // A carriage return inside the text shows that two lines ran together, so the marker is
        // not accepted and the search continues.
        if (r->text.find_first_of("\r\n") == std::string::npos) return true;
      } else if (ReadAccess(line, j + 1, r)) {
        return true;
      }
    }
    // Goes on behind the whole run, so no digit is used as the start of a second attempt.
    i = j;
  }
  return false;
}

// Terminal control sequences (CSI: parameters, intermediates, final byte) taken out.
std::string WithoutEscapes(const std::string& line) {
  // Most of the work is saved for lines without an escape. Where there is one, its parameters are
  // digits, which FindRecord could otherwise take for part of a record number.
  if (line.find('\x1b') == std::string::npos) return line;
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t k = i + 2;
      while (k < line.size() && line[k] >= 0x30 && line[k] <= 0x3f) k++;
      while (k < line.size() && line[k] >= 0x20 && line[k] <= 0x2f) k++;
      // A complete sequence such as ESC[1;31m is dropped whole: i is set to its final byte and the
      // loop's i++ steps past it. An incomplete one is copied like ordinary text.
      if (k < line.size() && line[k] >= 0x40 && line[k] <= 0x7e) {
        i = k;
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

// Text of the log quoted in a message, shortened when it is long.
std::string Clip(const std::string& text) {
  // A text of 1000 characters comes out as its first 200 followed by "... (1000 characters)", so a
  // garbled line cannot flood the message.
  constexpr size_t kShown = 200;
  return text.size() <= kShown
             ? text
             : text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " characters)";
}

std::string Where(size_t line) { return "line " + std::to_string(line) + ": "; }

// Twenty characters hold the largest 64-bit number in decimal, and its hex form needs eighteen, so
// anything longer is refused unread.
bool Number(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  return ParseNumber(text, UINT64_MAX, value);
}

// The order is that of EFI_GRAPHICS_OUTPUT_BLT_OPERATION, values 0 to 3: ParseBlt stores the index
// and the replay casts it back to the enumeration.
const char* const kBltOperations[] = {"EfiBltVideoFill", "EfiBltVideoToBltBuffer", "EfiBltBufferToVideo",
                                      "EfiBltVideoToVideo"};

// "Blt EfiBltVideoFill DX DY W H from SX SY delta D[ pixel 0xP| buffer none]".
bool ParseBlt(std::istringstream& words, TracePhase* phase) {
  // text[0] to text[3] are the destination and size, text[4] and text[5] the source, text[6] the
  // delta; fields below lists its targets in the same order.
  std::string operation, from, delta, extra, text[7];
  if (!(words >> operation >> text[0] >> text[1] >> text[2] >> text[3] >> from >> text[4] >> text[5] >>
        delta >> text[6]) ||
      from != "from" || delta != "delta")
    return false;
  // Marks that no name has matched. The word must then be a number, so a call with an operation
  // outside the four names can still be replayed.
  phase->operation = UINT32_MAX;
  for (uint32_t i = 0; i < 4; i++)
    if (operation == kBltOperations[i]) phase->operation = i;
  uint64_t op = 0;
  if (phase->operation == UINT32_MAX) {
    if (!Number(operation, &op) || op > UINT32_MAX) return false;
    phase->operation = static_cast<uint32_t>(op);
  }
  uint64_t* fields[] = {&phase->destinationX, &phase->destinationY, &phase->width, &phase->height,
                        &phase->sourceX,      &phase->sourceY,      &phase->delta};
  for (int i = 0; i < 7; i++)
    if (!Number(text[i], fields[i])) return false;
  // The tail is optional but comes in pairs: "pixel" with a value of at most 32 bits, or "buffer"
  // with "none". Half a pair, or another word, makes the marker garbled.
  if (words >> extra) {
    std::string value;
    if (!(words >> value)) return false;
    uint64_t pixel = 0;
    if (extra == "pixel" && Number(value, &pixel) && pixel <= UINT32_MAX) {
      phase->hasPixel = true;
      phase->pixel = static_cast<uint32_t>(pixel);
    } else if (extra == "buffer" && value == "none") {
      phase->noBuffer = true;
    } else {
      return false;
    }
  }
  // With no tail the stream has already failed, so this is true at once; after a tail it refuses
  // further words.
  return !(words >> extra);
}

// Bytes of the caller's buffer a Blt may reach from its start, whatever its
// delta: room for the rows of either side. False when that wraps 64 bits.
bool BltBufferBytes(const TracePhase& phase, uint64_t* bytes) {
  // An upper bound that needs no knowledge of the operation. With source X 0, destination X 10,
  // width 100, height 50, both Y 0 and delta 0, the rows are 400 and 440 bytes, together 840.
  // Times 50 + 1 rows, that makes 42840 bytes. The chain of && stops at the first step that
  // overflows.
  uint64_t sourceEnd, destinationEnd, sourceRow, destinationRow, rowBytes, lastRow, rows;
  return !__builtin_add_overflow(phase.sourceX, phase.width, &sourceEnd) &&
         !__builtin_mul_overflow(sourceEnd, uint64_t{4}, &sourceRow) &&
         !__builtin_add_overflow(phase.destinationX, phase.width, &destinationEnd) &&
         !__builtin_mul_overflow(destinationEnd, uint64_t{4}, &destinationRow) &&
         !__builtin_add_overflow(std::max(phase.delta, sourceRow), destinationRow, &rowBytes) &&
         !__builtin_add_overflow(std::max(phase.sourceY, phase.destinationY), phase.height, &lastRow) &&
         !__builtin_add_overflow(lastRow, uint64_t{1}, &rows) &&
         !__builtin_mul_overflow(rowBytes, rows, bytes);
}

// The marker's phase; false, with the reason in *why when there is more to
// say than that it is garbled.
bool ParseMarker(const std::string& text, TracePhase* phase, std::string* why) {
  std::istringstream words(text);
  std::string name, rest;
  words >> name;
  // Stored before parsing, because the messages quote the marker as it was written.
  phase->marker = text;
  if (name == "Supported" || name == "Start") {
    phase->kind = name == "Start" ? PhaseKind::Start : PhaseKind::Supported;
    // These two calls take no argument, so a further word makes the marker garbled.
    return !(words >> rest);
  }
  if (name == "Stop" || name == "SetMode") {
    phase->kind = name == "Stop" ? PhaseKind::Stop : PhaseKind::SetMode;
    // Exactly one number must follow. name is reused to catch a second word.
    if (!(words >> rest) || !Number(rest, &phase->argument) || (words >> name)) return false;
    // A mode number is 32 bits wide; no handle buffer holds 2^32 children.
    if (phase->argument > UINT32_MAX) {
      *why = (phase->kind == PhaseKind::SetMode ? "the mode number " : "the child count ") + rest +
             " does not fit 32 bits";
      return false;
    }
    return true;
  }
  if (name == "Blt") {
    phase->kind = PhaseKind::Blt;
    if (!ParseBlt(words, phase)) return false;
    uint64_t bytes = 0;
    // Refused at reading time, so a Blt whose size calculation overflows does not reach the
    // replay.
    if (!BltBufferBytes(*phase, &bytes)) {
      *why = "the call's buffer rows (delta " + std::to_string(phase->delta) + ", " +
             std::to_string(phase->height) + " rows) reach past 2^64 bytes: no caller's buffer is that large";
      return false;
    }
    return true;
  }
  // An unknown call name; *why stays empty and the caller reports the marker as garbled.
  return false;
}

std::string StatusText(uint64_t status) { return StatusName(static_cast<EFI_STATUS>(status)); }

// ---- The simulated side ----------------------------------------------------------

TraceAccess FromEvent(const vx::TraceEvent& event) {
  // Indexed by the enumerator's value, so the order must follow vx::TraceSpace.
  static const char* const kSpaces[] = {"cfg", "reg", "pcie", "vram", "bus"};
  TraceAccess access;
  access.space = kSpaces[static_cast<int>(event.space)];
  access.write = event.write;
  access.offset = event.offset;
  access.value = event.value;
  access.count = event.count;
  return access;
}

// One comparison step: a write, a block read, or a run of reads of one
// register (a poll: its length is the platform's, its last value is what counts).
struct Step {
  TraceAccess last;
  // Stays 0 for a write; Show relies on it for its "(read N times)".
  uint64_t reads = 0;  // reads of a run
};

std::vector<Step> Steps(const std::vector<TraceAccess>& accesses) {
  std::vector<Step> steps;
  for (const TraceAccess& a : accesses) {
    // Neighbouring reads of one register merge even when their values differ: three reads of 0 and
    // one of 1 become one step with value 1 and 4 reads. Writes stay apart, since their number and
    // order are compared.
    if (!a.write && !steps.empty() && !steps.back().last.write && steps.back().last.space == a.space &&
        steps.back().last.offset == a.offset) {
      steps.back().last = a;
      steps.back().reads += a.count;
      continue;
    }
    // A read event that covers several reads brings its whole count into the new step.
    steps.push_back(Step{a, a.write ? 0 : a.count});
  }
  return steps;
}

// Rebuilds just enough of an event, its space and offset, for the name lookup, so accesses from
// the log and from the simulation are named alike.
std::string Name(const TraceAccess& a) {
  vx::TraceEvent event{};
  event.space = a.space == "reg"    ? vx::TraceSpace::Reg
                : a.space == "pcie" ? vx::TraceSpace::Pcie
                : a.space == "cfg"  ? vx::TraceSpace::Cfg
                : a.space == "vram" ? vx::TraceSpace::Vram
                                    : vx::TraceSpace::Other;
  event.offset = a.offset;
  return RegisterName(event);
}

std::string Show(const Step& s) {
  // Large enough for the longest line: two 64-bit hex numbers and a 20-digit count stay well below
  // 128, so n is the real length and the appended part starts at the right place.
  char text[128];
  int n = std::snprintf(text, sizeof text, "%s %c 0x%08" PRIx64 " 0x%08" PRIx64, s.last.space.c_str(),
                        s.last.write ? 'W' : 'R', s.last.offset, s.last.value);
  if (s.last.write && s.last.count > 1)
    n += std::snprintf(text + n, sizeof text - n, " x%" PRIu64, s.last.count);
  if (!s.last.write && s.reads > 1)
    n += std::snprintf(text + n, sizeof text - n, " (read %" PRIu64 " times)", s.reads);
  std::string line = text;
  const std::string name = Name(s.last);
  if (!name.empty()) line += "  # " + name;
  return line;
}

// Words that carry a host address: the caller's buffer is somewhere else on
// the simulated platform, so these are held to the same distance from the
// first one that differs (low and high halves apart).
int HostAddressHalf(const TraceAccess& a) {
  // Returns 0 for the low half of an address, 1 for the high half and -1 for other words. Reads
  // and repeated writes are not treated as addresses.
  if (!a.write || a.count != 1) return -1;
  if (a.space == "pcie") {
    // Both source and destination count, because which of them is the host side depends on the
    // transfer's direction.
    if (a.offset == vxreg::PCIE_DMA_SRCADDR_L || a.offset == vxreg::PCIE_DMA_DSTADDR_L) return 0;
    if (a.offset == vxreg::PCIE_DMA_SRCADDR_H || a.offset == vxreg::PCIE_DMA_DSTADDR_H) return 1;
    return -1;
  }
  if (a.space == "vram" && a.offset >= vxreg::kDmaListBar0Offset) {
    // Descriptor words: control, size, source low and high, destination low and high.
    const uint64_t word = (a.offset - vxreg::kDmaListBar0Offset) % 24 / 4;
    // Descriptors are six words of 4 bytes, 24 in all. An offset 32 bytes into the list gives 32 %
    // 24 / 4 = 2, the low source word of the second descriptor.
    if (word == 2 || word == 4) return 0;
    if (word == 3 || word == 5) return 1;
  }
  return -1;
}

// The six 32-bit BAR slots of the PCI header, 0x10 to 0x24; unaligned offsets do not match.
bool IsBarRegister(uint64_t offset) { return offset >= 0x10 && offset < 0x28 && offset % 4 == 0; }

struct AddressShift {
  // Index 0 is for low halves and 1 for high halves. Each is empty until the first address that
  // differs, which then sets the distance for the rest of the phase.
  std::optional<uint32_t> shift[2];
};

// Decides whether a step of the log agrees with the simulated one. It can write to *shift, so
// steps must be passed in order, and it must not be called again for a step already accepted as
// the first that differs.
bool SameStep(const Step& expected, const Step& seen, AddressShift* shift) {
  const TraceAccess& e = expected.last;
  const TraceAccess& s = seen.last;
  if (e.space != s.space || e.write != s.write || e.offset != s.offset) return false;
  // A BAR's address is the platform's choice; its type bits are the board's.
  if (e.space == "cfg" && !e.write && IsBarRegister(e.offset)) return ((e.value ^ s.value) & 0xF) == 0;
  // Just the last value of a run of reads is compared. The number of reads depends on timing and
  // is left out.
  if (!e.write) return e.value == s.value;
  // For writes the repeat count does matter: a fill of 100 words is not the same as one of 99.
  if (e.count != s.count) return false;
  // Equal values pass without fixing a distance, so a device-side address that is the same on both
  // platforms does not tie the host addresses to zero.
  if (e.value == s.value) return true;
  const int half = HostAddressHalf(e);
  if (half < 0) return false;
  // Taken modulo 2^32, so it works in both directions. With 0x1000 expected and 0x5000 seen the
  // distance is 0x4000, and a later 0x1800 must then appear as 0x5800. The opposite case wraps to
  // 0xffffc000.
  const uint32_t distance = static_cast<uint32_t>(s.value - e.value);
  if (!shift->shift[half]) {
    shift->shift[half] = distance;
    return true;
  }
  return *shift->shift[half] == distance;
}

// The band whose PHY PLL word the driver last wrote for the port in this phase.
std::string BandOf(const std::vector<Step>& steps, size_t before, uint32_t port) {
  // Walks back from the step before the given one, and does not run at all when that is step 0, so
  // the nearest earlier write for the port is found first.
  for (size_t i = before; i-- > 0;) {
    const TraceAccess& a = steps[i].last;
    if (a.write && a.space == "reg" && a.offset == vxreg::HDMI_PHY_PLL_CONFIG_REG(port)) {
      // A word that belongs to a band is reported by number; any other word is shown in hex below.
      for (INT32 band = 0; band < kHdmiBandCount; band++)
        if (HdmiPhyPllTable[band] == a.value) return "at band " + std::to_string(band);
      return "with PHY PLL word 0x" + [&] {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08" PRIx64, a.value);
        return std::string(hex);
      }();
    }
  }
  // Reached when the phase holds no PLL write for this port before the step.
  return "at the band the driver chose";
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08" PRIx64, value);
  return text;
}

// What the chip on the board did not do, for a read that ended otherwise.
std::string Explain(const std::vector<Step>& seenSteps, size_t index, const Step& expected,
                    const Step& seen) {
  // Called for two steps that SameStep refused. The tests go from causes that make the values
  // meaningless, such as a different BAR size, to the plain comparison of values at the end.
  const TraceAccess& e = expected.last;
  const TraceAccess& s = seen.last;
  const bool seenWindow = s.write && s.space == "pcie" && s.offset == vxreg::PCIE_REGION_SELECT;
  const bool expectedWindow = e.write && e.space == "pcie" && e.offset == vxreg::PCIE_REGION_SELECT;
  // Just one side selects an inbound region here, which the messages put down to the size of the
  // register BAR. It is tested first because the accesses that follow would differ anyway.
  if (seenWindow != expectedWindow)
    return seenWindow
               ? "the driver opened the inbound window here: the board's register BAR is 16 MiB (compare "
                 "with --regbar 16)"
               : "the driver reached the upper registers directly: the board's register BAR is 32 MiB "
                 "(compare with --regbar 32)";
  // Past this test both steps are reads of the same register, so the rest compares values alone.
  if (e.write || s.write || e.space != s.space || e.offset != s.offset) {
    // When the logged step before this one was a read, the message points to it as the place where
    // the driver's path may have split.
    if (index > 0 && !seenSteps[index - 1].last.write)
      return "the driver went another way after the read before it";
    return "the driver made another access here than on the simulated board";
  }
  if (s.value == 0xFFFFFFFF && e.value != 0xFFFFFFFF)
    return "the device read all ones: it has gone from the bus";
  if (e.space == "reg") {
    for (uint32_t port = 0; port < 4; port++) {
      if (e.offset != vxreg::HdmiReg(port, vxreg::HDMI_PHY_LOCK_STATUS_REG)) continue;
      // These are the last values of the lock polls, so expected set and seen clear means that the
      // real poll ended without a lock. BandOf searches the log's own steps, since the band the
      // board used is the one in question.
      const bool expectLock = (e.value & vxreg::HDMI_PHY_LOCKED_BIT) != 0;
      const bool seenLock = (s.value & vxreg::HDMI_PHY_LOCKED_BIT) != 0;
      if (expectLock && !seenLock)
        return "PHY lock of port " + std::to_string(port) + " never set: the board's HDMI PHY did not lock " +
               BandOf(seenSteps, index, port);
      // If both lock bits agree and other bits differ, no case here applies and the plain value
      // message is used.
      if (!expectLock && seenLock)
        return "PHY lock of port " + std::to_string(port) + " set where the simulated PHY does not lock " +
               BandOf(seenSteps, index, port);
    }
    // The simulated engine ended idle; as the two values differ, the logged one must be nonzero.
    if (e.offset == vxreg::DRAW_ENGINE_BUSY_REG && e.value == 0)
      return "the drawing engine never went idle: it did not finish its command list";
    // The XOR leaves just the bits that differ, so a difference elsewhere in the register does not
    // produce advice about the zoom strap.
    if (e.offset == vxreg::GPU_STATUS_REG && ((e.value ^ s.value) & vxreg::GPU_STATUS_ZOOM_BIT) != 0)
      return std::string("the zoom strap (GPU_STATUS_REG bit 25) is ") +
             ((s.value & vxreg::GPU_STATUS_ZOOM_BIT) ? "set on the board: compare with --zoom"
                                                     : "clear on the board: compare without --zoom");
  }
  if (e.space == "pcie") {
    if (e.offset == vxreg::PCIE_REGION_TARGADDR_L)
      return "the inbound region's target read back " + Hex(s.value) + ", not " + Hex(e.value) +
             ": the region switch did not take";
    if (e.offset == vxreg::PCIE_DMA_TOHOST_STATUS || e.offset == vxreg::PCIE_DMA_FROMHOST_STATUS) {
      const char* channel = e.offset == vxreg::PCIE_DMA_TOHOST_STATUS ? "to-host" : "from-host";
      // The status has no bit but done: all ones is a device that has left the bus.
      if (s.value == 0xFFFFFFFF)
        return std::string("the ") + channel + " DMA status reads all ones: the device has gone";
      // Needs done set in the simulation and clear in the log. Other differences fall through to
      // the plain message.
      if ((e.value & vxreg::PCIE_DMA_STATUS_DONE) && !(s.value & vxreg::PCIE_DMA_STATUS_DONE))
        return std::string("DMA done of the ") + channel + " channel never set: the transfer did not finish";
    }
  }
  if (e.space == "cfg")
    return "the board's configuration space reads " + Hex(s.value) + ", not " + Hex(e.value);
  return "the board read " + Hex(s.value) + " where the simulated chip reads " + Hex(e.value);
}

// ---- Replay ------------------------------------------------------------------------

struct Replayer {
  Session session;
  EFI_DRIVER_BINDING_PROTOCOL* binding = nullptr;
  // Holds its own settings, because the board's IDs are changed to those in the log without
  // touching the caller's arguments.
  Args args;
  // The IDs of the function the board stands for. Run compares each Supported phase with them to
  // see whether the call was about this controller or another.
  uint16_t vendorId = SupportedVendorId, deviceId = SupportedDeviceId;

  EFI_HANDLE Controller() { return session.board->Controller(); }

  // The IDs a Supported phase read, when it read them.
  static bool IdsOf(const TracePhase& phase, uint16_t* vendor, uint16_t* device) {
    // The first configuration read at offset 0 holds both IDs, the vendor in the low half:
    // 0x56781234 gives vendor 0x1234 and device 0x5678. Without such a read the outputs keep their
    // values.
    for (const TraceAccess& a : phase.accesses) {
      if (a.space == "cfg" && !a.write && a.offset == 0) {
        *vendor = static_cast<uint16_t>(a.value);
        *device = static_cast<uint16_t>(a.value >> 16);
        return true;
      }
    }
    return false;
  }

  // Turns the board's trace into the form the log has, leaves out the platform's cycles and
  // empties the trace, so the next phase starts from nothing.
  std::vector<TraceAccess> Take(sim::SimBoard& board) {
    std::vector<TraceAccess> accesses;
    // True while the last entry is made of single reads. A block read with a count above 1 clears
    // it, so a single read after a block is not folded into that block.
    bool lastIsSingleReads = false;
    for (const vx::TraceEvent& event : board.Trace()) {
      // The bus driver's own cycles are not the driver's accesses.
      if (event.byPlatform) continue;
      TraceAccess a = FromEvent(event);
      // The trace image writes a run of equal single reads as one line.
      const bool singleRead = !a.write && a.count == 1;
      if (singleRead && lastIsSingleReads) {
        TraceAccess& b = accesses.back();
        // The value must match too: reads of 0, 0, 1 give an entry with count 2 and one with count
        // 1, as the log would. Steps later joins them on both sides alike.
        if (b.space == a.space && b.offset == a.offset && b.value == a.value) {
          b.count++;
          continue;
        }
      }
      accesses.push_back(a);
      lastIsSingleReads = singleRead;
    }
    board.ClearTrace();
    return accesses;
  }

  // Runs the phase's call; the accesses it made go to *accesses.
  EFI_STATUS Run(const TracePhase& phase, std::vector<TraceAccess>* accesses, std::string* note) {
    // Drops what setting up or earlier calls left behind, so the accesses taken afterwards are
    // this call's own.
    session.board->ClearTrace();
    EFI_STATUS status = EFI_SUCCESS;
    switch (phase.kind) {
      case PhaseKind::Supported: {
        uint16_t vendor = 0, device = 0;
        // A Supported phase that read no IDs cannot be told apart and goes to the main board.
        if (IdsOf(phase, &vendor, &device) && (vendor != vendorId || device != deviceId)) {
          // Another PCI function of the platform: a board with its IDs answers for it.
          sim::BoardOptions options = args.board;
          options.vendorId = vendor;
          options.deviceId = device;
          options.pciDevice = 9;
          // Lives for this one call. Its accesses are in its own trace and must be taken before it
          // is destroyed on return.
          sim::SimBoard other(session.firmware, options);
          other.ClearTrace();
          status = binding->Supported(binding, other.Controller(), nullptr);
          *accesses = Take(other);
          return status;
        }
        status = binding->Supported(binding, Controller(), nullptr);
        break;
      }
      case PhaseKind::Start:
        status = binding->Start(binding, Controller(), nullptr);
        break;
      case PhaseKind::Stop: {
        // The child handle comes from the driver's context on the controller, and is fetched
        // before Stop runs. Without a context, as after a failed Start, there is no child to name.
        auto* ctx =
            static_cast<DeviceContext*>(session.firmware.InterfaceOf(Controller(), gVxDeviceContextGuid));
        EFI_HANDLE child = ctx != nullptr ? ctx->Handle : nullptr;
        // The log gives a number of children but no handles, and the simulated driver has one, so
        // any count above zero becomes 1, or 0 when there is no child.
        const UINTN children = phase.argument > 0 && child != nullptr ? 1 : 0;
        status = binding->Stop(binding, Controller(), children, children > 0 ? &child : nullptr);
        break;
      }
      case PhaseKind::SetMode:
      case PhaseKind::Blt: {
        EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = FindGop(session);
        // Nothing was called, so *accesses stays as passed in; the note tells the reader why the
        // phase could not be replayed.
        if (gop == nullptr) {
          *note = "the simulated board has no graphics output protocol for this call";
          return EFI_NOT_STARTED;
        }
        if (phase.kind == PhaseKind::SetMode) {
          // The cast loses nothing, because ParseMarker refused mode numbers above 32 bits.
          status = gop->SetMode(gop, static_cast<UINT32>(phase.argument));
          break;
        }
        // Room for the rows the call reaches, whatever its delta.
        uint64_t bytes = 0;
        // The size comes from the log, so it is capped at 1 GiB before anything is allocated.
        if (!BltBufferBytes(phase, &bytes) || bytes > (uint64_t{1} << 30)) {
          *note = "the call's buffer would be larger than the simulator allocates";
          return EFI_OUT_OF_RESOURCES;
        }
        // One pixel more than the size needs. The vector is therefore not empty even for a Blt of
        // no size, and there is room for the fill pixel: 42840 bytes give 10711 pixels, zeroed at
        // first.
        std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(static_cast<size_t>(bytes / 4 + 1));
        if (phase.hasPixel) std::memcpy(buffer.data(), &phase.pixel, sizeof phase.pixel);
        // A call logged without a buffer is repeated with a null pointer, so the driver's handling
        // of that case is compared too.
        status = gop->Blt(gop, phase.noBuffer ? nullptr : buffer.data(),
                          static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(phase.operation), phase.sourceX,
                          phase.sourceY, phase.destinationX, phase.destinationY, phase.width, phase.height,
                          phase.delta);
        break;
      }
    }
    *accesses = Take(*session.board);
    return status;
  }
};

std::string PhaseTitle(const TraceLog& log, size_t index) {
  const TracePhase& phase = log.phases[index];
  return "phase " + std::to_string(index + 1) + " of " + std::to_string(log.phases.size()) + " (" +
         Clip(phase.marker) + ", log line " + std::to_string(phase.line) + ")";
}

void PrintBefore(const std::vector<Step>& steps, size_t index, FILE* out) {
  constexpr size_t kShown = 4;
  if (index == 0) return;
  std::fprintf(out, "  before it:\n");
  // Shows up to four steps: for index 6 these are steps 2 to 5. The comparison guards the unsigned
  // subtraction against wrapping near the start.
  for (size_t i = index > kShown ? index - kShown : 0; i < index; i++)
    std::fprintf(out, "            %s\n", Show(steps[i]).c_str());
}

}  // namespace

bool ReadTraceLog(std::istream& in, TraceLog* log, std::string* error) {
  // Clears what an earlier reading left. After a failure the log can hold the phases read so far,
  // so it should be used just when the result is true.
  log->phases.clear();
  std::string text;
  size_t lineNumber = 0;
  uint64_t lastRecord = 0;
  // any says that a record has been accepted, and open that a phase is waiting for its return
  // line. While open is true, phases is not empty, which makes the uses of back() below valid.
  bool any = false, open = false;
  auto fail = [&](size_t line, const std::string& what) {
    *error = Where(line) + what;
    return false;
  };
  while (std::getline(in, text)) {
    lineNumber++;
    // getline leaves the carriage return of a CRLF line end, and ReadAccess would refuse the
    // record for it.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    text = WithoutEscapes(text);
    Record m;
    // Console text without a record is skipped. A record too damaged to be recognised is skipped
    // here as well, but shows up as a gap in the numbers at the next one.
    if (!FindRecord(text, &m)) continue;
    uint64_t record = 0;
    std::string digits = m.digits;
    // Text the console left before the record may end in digits of its own.
    const std::string expected = std::to_string(lastRecord + 1);
    // After record 41, the digits "742" end in the expected "42" and are read as 42. The first
    // record has no expected number, so its digits are taken as they stand.
    if (any && digits.size() > expected.size() &&
        digits.compare(digits.size() - expected.size(), std::string::npos, expected) == 0)
      digits = expected;
    if (!Number(digits, &record))
      return fail(lineNumber, "record number " + Clip(digits) + " is not a number that fits 64 bits");
    // The first record may carry any number; from then on they must rise by one. A number that
    // does not rise is taken as a second run, and a jump as lost lines.
    if (any && record != lastRecord + 1) {
      if (record <= lastRecord)
        return fail(lineNumber, "record " + std::to_string(record) + " follows record " +
                                    std::to_string(lastRecord) +
                                    ": the log holds more than one run of the trace image; give compare one");
      // The wording follows the size of the gap: 5 after 3 gives "record 4 is missing", 7 after 3
      // gives "records 4 to 6 are missing".
      return fail(lineNumber,
                  "record " + std::to_string(record) + " follows record " + std::to_string(lastRecord) +
                      ": " +
                      (record - lastRecord == 2 ? "record " + std::to_string(lastRecord + 1) + " is"
                                                : "records " + std::to_string(lastRecord + 1) + " to " +
                                                      std::to_string(record - 1) + " are") +
                      " missing or garbled");
    }
    // Set for each accepted number, whatever the record holds, since all kinds share one
    // numbering.
    lastRecord = record;
    if (m.marker) {
      const std::string& marker = m.text;
      // rfind with position 0 is a test for the prefix. "Returned " has nine characters, so the
      // status starts at index 9.
      if (marker.rfind("Returned ", 0) == 0) {
        if (!open) return fail(lineNumber, "a return line outside any phase");
        if (!Number(marker.substr(9), &log->phases.back().status))
          return fail(lineNumber, "the return line '" + Clip(marker) + "' is garbled");
        open = false;
      } else if (marker.rfind("Untraced ", 0) == 0) {
        // The image ran out of controller records: nothing to compare there.
      } else {
        // A phase must be closed by its return line before the next begins; otherwise accesses
        // could be counted to the wrong call.
        if (open)
          return fail(lineNumber, "phase '" + Clip(log->phases.back().marker) + "' of line " +
                                      std::to_string(log->phases.back().line) + " has no return line");
        TracePhase phase;
        phase.line = lineNumber;
        std::string why;
        if (!ParseMarker(marker, &phase, &why))
          return fail(lineNumber, "the marker '# " + Clip(marker) + "' " +
                                      (why.empty() ? "is garbled" : "is refused: " + why));
        log->phases.push_back(phase);
        open = true;
      }
    } else {
      // Tested before open, so a log cut off at its start gets its own message.
      if (!any) return fail(lineNumber, "the log starts inside a phase (its first record is an access)");
      if (!open) return fail(lineNumber, "an access outside any phase");
      TraceAccess a;
      a.space = m.space;
      a.write = m.rw == "W";
      a.line = lineNumber;
      // The 0x that ReadAccess took off is put back, because ParseNumber would otherwise read the
      // digits as decimal or octal. A written count must be at least 2, as a single access carries
      // none.
      if (!Number("0x" + m.offset, &a.offset) || !Number("0x" + m.value, &a.value) ||
          (!m.count.empty() && (!Number(m.count, &a.count) || a.count < 2)))
        return fail(lineNumber, "the access is garbled");
      log->phases.back().accesses.push_back(a);
    }
    // Set at the end of the loop, so that the checks above still see the first record as the
    // first.
    any = true;
  }
  if (!any)
    return fail(lineNumber,
                "no trace records (numbered lines of RuZovorOzuTrace.efi such as '1 # Supported')");
  if (open)
    return fail(lineNumber, "the log ends inside phase '" + Clip(log->phases.back().marker) + "' of line " +
                                std::to_string(log->phases.back().line) + ": it was cut short");
  // Possible when the log holds nothing but "Untraced" markers: they are valid records but open no
  // phase.
  if (log->phases.empty())
    return fail(lineNumber,
                "no phase to compare: the trace image recorded no call of a controller it traced");
  return true;
}

// Replays the phases in log order on one session, because each call depends on the state the
// earlier ones left. It stops at the first difference. The result is 0 when identical, kExitFailed
// for a difference and kExitUsage when no comparison could begin.
int CompareTraceLog(const TraceLog& log, const Args& args, FILE* out, FILE* err) {
  Replayer r;
  r.args = args;
  // The board is the function the driver started on: the IDs that its
  // Supported phase, the one before the first Start, read.
  for (size_t i = 0; i < log.phases.size(); i++) {
    if (log.phases[i].kind != PhaseKind::Start) continue;
    // Searches back from the first Start and takes the nearest Supported that read IDs, passing
    // over those that did not. If there is none, the driver's own supported IDs stay in place.
    for (size_t j = i; j-- > 0;)
      if (log.phases[j].kind == PhaseKind::Supported &&
          Replayer::IdsOf(log.phases[j], &r.vendorId, &r.deviceId))
        break;
    break;
  }
  if (r.vendorId != SupportedVendorId || r.deviceId != SupportedDeviceId) {
    r.args.board.vendorId = r.vendorId;
    r.args.board.deviceId = r.deviceId;
  }
  // Loads the driver without connecting it; the phases of the log make the Supported and Start
  // calls themselves.
  if (!BootBoard(r.session, r.args, false)) return kExitUsage;
  r.binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(
      r.session.firmware.InterfaceOf(r.session.image, gEfiDriverBindingProtocolGuid));
  if (r.binding == nullptr) {
    std::fprintf(err, "vxsim: the driver installed no driver binding\n");
    return kExitUsage;
  }
  // The BAR layout of the log must be the board's: BAR 0's type bits.
  for (const TracePhase& phase : log.phases) {
    // Just the first Start is examined, and in it the first read of BAR 0. A log without that read
    // goes on unchecked.
    if (phase.kind != PhaseKind::Start) continue;
    for (const TraceAccess& a : phase.accesses) {
      if (a.space != "cfg" || a.write || a.offset != 0x10) continue;
      UINT32 bar0 = 0;
      EFI_PCI_IO_PROTOCOL* pciIo = r.session.board->PciIo();
      pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 0x10, 1, &bar0);
      // The read just made here went through the board's PCI I/O, so its event is removed again.
      r.session.board->ClearTrace();
      // The low four bits hold the BAR's type and the rest is an address chosen by the platform.
      // Bit 2 marks a 64-bit memory BAR, which is what the message names.
      if (((bar0 ^ a.value) & 0xF) != 0) {
        std::fprintf(
            err,
            "vxsim: line %zu: BAR 0 reads %s, a %s BAR; the board of --board %s has a %s one: give the "
            "board the log was taken on\n",
            a.line, Hex(a.value).c_str(), (a.value & 4) ? "64-bit" : "32-bit",
            vx::BoardWord(args.board.board), (bar0 & 4) ? "64-bit" : "32-bit");
        return kExitUsage;
      }
      break;
    }
    break;
  }

  size_t compared = 0;
  for (size_t p = 0; p < log.phases.size(); p++) {
    const TracePhase& phase = log.phases[p];
    std::vector<TraceAccess> simulated;
    std::string note;
    const EFI_STATUS status = r.Run(phase, &simulated, &note);
    // Expected is the simulation and seen is the log. Explain and the printed lines depend on this
    // order.
    const std::vector<Step> expected = Steps(simulated), seen = Steps(phase.accesses);
    // New for each phase, since another call can use a buffer at another distance.
    AddressShift shift;
    size_t i = 0;
    for (; i < expected.size() && i < seen.size(); i++)
      if (!SameStep(expected[i], seen[i], &shift)) break;
    // After the loop i is the first step that differs, or the length of the shorter list. Steps
    // left over on either side are a difference too, and the side that ran out is shown by its
    // return status.
    if (i < expected.size() || i < seen.size()) {
      std::fprintf(out, "different: %s, access %zu\n", PhaseTitle(log, p).c_str(), i + 1);
      std::fprintf(out, "  expected  %s\n",
                   i < expected.size() ? Show(expected[i]).c_str()
                                       : ("(the phase returns " + StatusText(status) + ")").c_str());
      if (i < seen.size())
        std::fprintf(out, "  seen      %s  (log line %zu)\n", Show(seen[i]).c_str(), seen[i].last.line);
      else
        std::fprintf(out, "  seen      (the phase returned %s)\n", StatusText(phase.status).c_str());
      PrintBefore(seen, i, out);
      // A note means that the call was not made, so it is the real reason and takes the place of
      // an explanation. Explain needs a step on both sides.
      if (!note.empty())
        std::fprintf(out, "  %s\n", note.c_str());
      else if (i < expected.size() && i < seen.size())
        std::fprintf(out, "  %s\n", Explain(seen, i, expected[i], seen[i]).c_str());
      return kExitFailed;
    }
    // Counts steps, so a poll of many reads adds one.
    compared += seen.size();
    // Compared after the accesses, so a call that went another way is reported at the access where
    // it split and not by its final status.
    if (static_cast<uint64_t>(status) != phase.status) {
      std::fprintf(out, "different: %s, its return\n", PhaseTitle(log, p).c_str());
      std::fprintf(out, "  expected  %s\n  seen      %s\n", StatusText(status).c_str(),
                   StatusText(phase.status).c_str());
      if (!note.empty()) std::fprintf(out, "  %s\n", note.c_str());
      return kExitFailed;
    }
  }
  std::fprintf(out, "identical: %zu accesses in %zu phases\n", compared, log.phases.size());
  return 0;
}

}  // namespace vxsim
