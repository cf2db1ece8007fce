// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the board shows about a failed driver step, in words.
#include "tools/vxsim/Reading.h"

#include <cinttypes>
#include <optional>

#include "RuZovorOzu/HdmiTransmitter.h"
#include "RuZovorOzu/VxRegisters.h"
#include "tools/vxsim/RegisterNames.h"
#include "uefi/Library/UefiLib.h"

namespace vxsim {
namespace {

// A device that has left the bus answers a 32-bit read with all ones. The checks below take this
// value as no answer at all, so a vanished device is reported once as gone and not again as a
// failed window, PHY or engine.
constexpr uint64_t kAllOnes = 0xFFFFFFFF;
// The 16-bit command register of the standard PCI configuration header; its bit 1 lets the
// function answer accesses to its memory BARs.
constexpr uint32_t kPciCommandOffset = 0x04;
constexpr uint32_t kMemorySpaceEnable = 1u << 1;

// Pads to at least eight digits, so 1 becomes 0x00000001; a wider value grows to at most sixteen
// digits, which the buffer holds.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08" PRIx64, value);
  return text;
}

// Zero takes the plural: "0 reads", "1 read", "2 reads".
std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "pllID (0x400c44)", or the offset alone when the register has no name.
std::string RegisterText(const vx::TraceEvent& event) {
  const std::string name = RegisterName(event);
  char offset[24];
  // Not padded, unlike Hex: an offset of 0x10 prints as 0x10, a value of 0x10 as 0x00000010.
  std::snprintf(offset, sizeof offset, "0x%" PRIx64, event.offset);
  return name.empty() ? std::string(offset) : name + " (" + offset + ")";
}

// The space is part of the match, because the same offset can occur in more than one space.
bool IsRead(const vx::TraceEvent& e, vx::TraceSpace space, uint64_t offset) {
  return !e.write && e.space == space && e.offset == offset;
}
bool IsWrite(const vx::TraceEvent& e, vx::TraceSpace space, uint64_t offset) {
  return e.write && e.space == space && e.offset == offset;
}

// A write of the inbound region's target followed by reads of it, none of
// which showed the value written: the window never switched.
std::optional<std::string> WindowThatDidNotSwitch(const std::vector<vx::TraceEvent>& trace, size_t from) {
  // Each write of the target opens a stretch that ends at the next such write or at the first
  // event outside the Pcie space. The first stretch that fails the test is the one reported.
  for (size_t i = from; i < trace.size(); i++) {
    if (!IsWrite(trace[i], vx::TraceSpace::Pcie, vxreg::PCIE_REGION_TARGADDR_L)) continue;
    // The switch's other region writes come between the target and its read-backs.
    uint64_t reads = 0, last = 0;
    // One matching read is enough, so a window that switched late is not reported: with 1 written
    // and 0, 0, 1 read back, matched ends up true.
    bool matched = false;
    size_t j = i + 1;
    for (; j < trace.size() && trace[j].space == vx::TraceSpace::Pcie &&
           !IsWrite(trace[j], vx::TraceSpace::Pcie, vxreg::PCIE_REGION_TARGADDR_L);
         j++) {
      if (!IsRead(trace[j], vx::TraceSpace::Pcie, vxreg::PCIE_REGION_TARGADDR_L)) continue;
      // One trace event can stand for several equal reads, so the counts are added up rather than
      // the events.
      reads += trace[j].count;
      last = trace[j].value;
      matched = matched || last == trace[i].value;
    }
    // No read-back gives no verdict, and all ones belongs to a device that has gone.
    if (reads > 0 && !matched && last != kAllOnes)
      return "the inbound register window did not switch: PCIE_REGION_TARGADDR_L read back " + Hex(last) +
             " instead of " + Hex(trace[i].value) + " on all " + Plural(reads, "read", "reads");
    // j stands on the event that ended the stretch. The loop's i++ lands exactly there, so a
    // following target write is examined in its turn. As j is at least i + 1, the scan cannot move
    // backwards.
    i = j - 1;
  }
  return std::nullopt;
}

// The bounds are inclusive. The update register is left out, so a read-back of it that differs
// from what was written does not count as a parameter not taken.
bool IsPllParameter(uint64_t offset) {
  return offset >= vxreg::PLL_REF_DIV_REG && offset <= vxreg::PLL_CONFIG_MODE_REG &&
         offset != vxreg::PLL_CONFIG_UPDATE_REG;
}

// A pixel PLL parameter whose read-back right after its write differs.
std::optional<std::string> PllParameterNotTaken(const std::vector<vx::TraceEvent>& trace, size_t from) {
  // The test is written as i + 1 < size because an empty trace would make size() - 1 wrap. The
  // last event has no successor to compare with.
  for (size_t i = from; i + 1 < trace.size(); i++) {
    const vx::TraceEvent& w = trace[i];
    if (!w.write || w.space != vx::TraceSpace::Reg || !IsPllParameter(w.offset)) continue;
    // Just the very next event can serve as the read-back. If the driver did something else in
    // between, the write is passed over without a verdict.
    const vx::TraceEvent& r = trace[i + 1];
    if (IsRead(r, vx::TraceSpace::Reg, w.offset) && r.value != w.value)
      return "the pixel PLL did not take its parameters: " + RegisterText(w) + " read back " + Hex(r.value) +
             " after " + Hex(w.value) + " was written";
  }
  return std::nullopt;
}

// Joins the bands as a sentence would: 2, 1, 0 gives "2, 1 and 0", and a single 3 gives "3". A
// negative entry stands for a word that matched no band of the table.
std::string BandsText(const std::vector<int>& bands) {
  std::string text;
  for (size_t i = 0; i < bands.size(); i++)
    text += (i == 0                  ? ""
             : i + 1 == bands.size() ? " and "
                                     : ", ") +
            (bands[i] < 0 ? std::string("an unknown word") : std::to_string(bands[i]));
  return text;
}

// Per HDMI port: the PHY PLL words written (the tries) and whether the last
// lock test found the lock bit set.
std::vector<std::string> PhysThatNeverLocked(const std::vector<vx::TraceEvent>& trace, size_t from) {
  std::vector<std::string> lines;
  // The trace is scanned once for each port, so tries on different ports cannot mix and the
  // sentences come out in port order, not in order of time.
  for (uint32_t port = 0; port < static_cast<uint32_t>(kHdmiPortCount); port++) {
    std::vector<int> bands;
    // Empty means that the lock register was not read, which must stay distinct from a read that
    // returned zero.
    std::optional<uint64_t> lastLock;
    for (size_t i = from; i < trace.size(); i++) {
      const vx::TraceEvent& e = trace[i];
      if (IsWrite(e, vx::TraceSpace::Reg, vxreg::HDMI_PHY_PLL_CONFIG_REG(port))) {
        // Stays -1 when the word written is in no table entry; the write still counts as a try.
        int band = -1;
        for (int b = 0; b < kHdmiBandCount; b++)
          if (HdmiPhyPllTable[b] == e.value) band = b;
        bands.push_back(band);
      } else if (IsRead(e, vx::TraceSpace::Reg, vxreg::HdmiReg(port, vxreg::HDMI_PHY_LOCK_STATUS_REG))) {
        // Overwritten by each later read, so a port that fails in one band and then locks in
        // another ends with the lock bit set and is not reported.
        lastLock = e.value;
      }
    }
    // A port is reported when a PLL word was written, the lock was tested afterwards or before,
    // and the last answer came from a present device with the bit clear.
    if (bands.empty() || !lastLock || *lastLock == kAllOnes || (*lastLock & vxreg::HDMI_PHY_LOCKED_BIT) != 0)
      continue;
    // The first word written names the band in the sentence, and the rest appear as further tries.
    // Writes for bands 2, 1 and 0 on port 1 give "HDMI port 1's PHY never locked in band 2: 3
    // tries (bands 2, 1 and 0)".
    lines.push_back("HDMI port " + std::to_string(port) + "'s PHY never locked in band " +
                    (bands.front() < 0 ? std::string("?") : std::to_string(bands.front())) + ": " +
                    Plural(bands.size(), "try", "tries") + " (band" + (bands.size() == 1 ? " " : "s ") +
                    BandsText(bands) + "), the lock bit read clear after each");
  }
  return lines;
}

// The last run of reads of one status register, and what it read last.
struct LastPoll {
  uint64_t reads = 0;
  uint64_t value = 0;
};
LastPoll LastPollOf(const std::vector<vx::TraceEvent>& trace, size_t from, vx::TraceSpace space,
                    uint64_t offset) {
  LastPoll poll;
  bool inRun = false;
  for (size_t i = from; i < trace.size(); i++) {
    if (IsRead(trace[i], space, offset)) {
      // Resetting here, and not when a write ends the run, keeps the finished run's result if no
      // reads follow. Five reads, a write and three reads give 3; five reads and then a write
      // still give 5. Accesses to other registers do not break a run.
      if (!inRun) poll = LastPoll{};
      inRun = true;
      poll.reads += trace[i].count;
      poll.value = trace[i].value;
    } else if (trace[i].space == space && trace[i].offset == offset) {
      inRun = false;  // a write (the status cleared) ends the run
    }
  }
  return poll;
}

std::vector<std::string> EnginesThatNeverFinished(const std::vector<vx::TraceEvent>& trace, size_t from) {
  std::vector<std::string> lines;
  for (const auto& [offset, channel] :
       {std::pair<uint32_t, const char*>{vxreg::PCIE_DMA_TOHOST_STATUS, "to-host"},
        std::pair<uint32_t, const char*>{vxreg::PCIE_DMA_FROMHOST_STATUS, "from-host"}}) {
    const LastPoll poll = LastPollOf(trace, from, vx::TraceSpace::Pcie, offset);
    // A channel with no status reads was not polled and gets no sentence. Otherwise the last value
    // decides: a poll that ended well has the done bit in it.
    if (poll.reads > 0 && poll.value != kAllOnes && (poll.value & vxreg::PCIE_DMA_STATUS_DONE) == 0)
      lines.push_back(std::string("the DMA engine's ") + channel +
                      " channel never reported done: its status read " + Hex(poll.value) + " on the last " +
                      Plural(poll.reads, "poll", "polls"));
  }
  // The sense is the reverse of the DMA status: zero means idle here, so a nonzero last value
  // other than all ones means that the engine was still busy.
  const LastPoll draw = LastPollOf(trace, from, vx::TraceSpace::Reg, vxreg::DRAW_ENGINE_BUSY_REG);
  if (draw.reads > 0 && draw.value != 0 && draw.value != kAllOnes)
    lines.push_back("the drawing engine never went idle: DRAW_ENGINE_BUSY_REG read " + Hex(draw.value) +
                    " on the last " + Plural(draw.reads, "poll", "polls"));
  return lines;
}

}  // namespace

// Builds the sentences in a fixed order: bus and platform faults first, then what the trace scans
// find. Just those scans start at from; the counters and fault settings describe the board as it
// is now, whatever from is.
std::vector<std::string> ReadBoard(sim::SimBoard& board, size_t from) {
  std::vector<std::string> lines;
  vx::BoardPciIo& pci = board.Board();
  const vx::BoardCounters& counters = pci.counters;
  const std::vector<vx::TraceEvent>& trace = board.Trace();
  // A start past the end then reads as an empty stretch. The clamp also keeps the i + 1 of the PLL
  // scan from wrapping when from is near the top of size_t.
  if (from > trace.size()) from = trace.size();

  // A last call of zero means that the device was gone before any call, so the sentence changes
  // instead of naming call 0.
  if (pci.faults.gone) {
    std::string when = pci.LastCallBeforeGone() != 0
                           ? "after PCI I/O call " + std::to_string(pci.LastCallBeforeGone())
                           : "before the driver's first PCI I/O call";
    lines.push_back("the device left the bus " + when + ": " + Plural(counters.goneReads, "read", "reads") +
                    " answered all ones and " + Plural(counters.goneWrites, "write was", "writes were") +
                    " dropped");
  }
  if (counters.firstFailedCall != 0)
    lines.push_back("the platform refused PCI I/O call " + std::to_string(counters.firstFailedCall) + " (" +
                    counters.firstFailedMember + ") with EFI_DEVICE_ERROR");
  // The fault setting alone is not reported: the memory attribute must also still be off, which
  // shows that the device was left disabled.
  if (pci.faults.failAttributeEnable && (pci.attributes & EFI_PCI_IO_ATTRIBUTE_MEMORY) == 0)
    lines.push_back(
        "the platform refused to enable the device: Attributes(Enable) answered EFI_UNSUPPORTED, so memory "
        "decoding and bus mastering stay as they were");
  // Skipped for a device that has gone, whose unanswered accesses are already covered by the first
  // sentence.
  if (!pci.faults.gone && board.Chip().Counters().decodeRefused != 0) {
    // This is the register's value now, not at the time of the refused accesses. If decoding has
    // been turned on since, the sentence says that the accesses came while it was off.
    const uint32_t command = board.Chip().ConfigRead(kPciCommandOffset, 2);
    lines.push_back("the chip decoded none of " +
                    Plural(board.Chip().Counters().decodeRefused, "BAR access", "BAR accesses") +
                    (command & kMemorySpaceEnable
                         ? std::string(" made while its memory decoding was off")
                         : ": memory decoding is off in its PCI command register (" + Hex(command) + ")"));
  }
  // Bit n of the mask stands for BAR n, so a mask of 0x5 gives sentences for BARs 0 and 2. They
  // follow from the setting, whether or not the driver asked about that BAR.
  for (uint32_t bar = 0; bar < 6; bar++)
    if (pci.faults.failGetBarAttributesMask & (1u << bar))
      lines.push_back("the platform's GetBarAttributes fails for BAR " + std::to_string(bar) +
                      (bar == board.Chip().RegisterBarIndex() ? " (the register BAR)"
                       : bar == 0                             ? " (the video memory BAR)"
                                                              : "") +
                      " with EFI_DEVICE_ERROR: the driver cannot learn that BAR's size");
  if (counters.refusedMaps != 0)
    lines.push_back("the platform's Map refused " + Plural(counters.refusedMaps, "buffer", "buffers") +
                    " with EFI_OUT_OF_RESOURCES: the DMA engine cannot reach host memory");
  // The window and the PLL give at most one sentence each, for the first failure found; the PHYs
  // give up to one per port.
  if (auto window = WindowThatDidNotSwitch(trace, from)) lines.push_back(*window);
  if (auto pll = PllParameterNotTaken(trace, from)) lines.push_back(*pll);
  for (std::string& line : PhysThatNeverLocked(trace, from)) lines.push_back(std::move(line));
  for (std::string& line : EnginesThatNeverFinished(trace, from)) lines.push_back(std::move(line));
  return lines;
}

std::string ModeNotShown(sim::SimBoard& board) {
  const sim::BoardOptions& options = board.Options();
  // On these boards the driver leaves the display alone, so an idle chip is the expected result
  // and nothing is missing.
  if (options.board == vx::Board::Bar32 || options.zoom) return "";
  vx::Chip& chip = board.Chip();
  const vx::ScanoutGeometry scan = chip.Scanout(0);
  // The channel is judged before the ports, so a wrong or absent timing is reported by itself. The
  // programmed flag separates a channel without timing from one that holds a timing but does not
  // show this size.
  if (!scan.scanning || scan.hActive != 800 || scan.vActive != 600)
    return scan.programmed
               ? "display channel 0 is not scanning out 800x600 (its pixel PLL gives no clock, or "
                 "another size)"
               : "display channel 0 holds no timing";
  // An embedded board's 16 MiB register BAR has no inbound window: the HDMI blocks are out of reach.
  if (options.board == vx::Board::Embedded && options.registerBarMiB == 16) return "";
  std::string silent;
  for (uint32_t port = 0; port < static_cast<uint32_t>(kHdmiPortCount); port++) {
    const vx::HdmiSignal signal = chip.HdmiPort(port);
    if (!signal.sending)
      silent += (silent.empty() ? "" : ", ") + std::string("HDMI port ") + std::to_string(port) +
                " sends nothing (" + vx::HdmiSilenceText(signal.silence) + ")";
  }
  return silent;
}

// The status is plain text, so a caller can pass a status name or a whole clause, as ModeShown
// does. It should come without a full stop, since one is added here.
void ReportFailure(sim::SimBoard& board, const std::string& step, const std::string& status, FILE* out,
                   size_t from) {
  std::fprintf(out, "vxsim: %s failed: %s.\n", step.c_str(), status.c_str());
  const std::vector<std::string> lines = ReadBoard(board, from);
  for (const std::string& line : lines) std::fprintf(out, "vxsim:   %s.\n", line.c_str());
  // Says outright that nothing was found, so that silence is not mistaken for a reading that was
  // left out.
  if (lines.empty()) std::fprintf(out, "vxsim:   the board shows no fault of its own.\n");
}

void ReportFailedConnect(Session& session, FILE* out) {
  const EFI_STATUS start = session.firmware.LastStartStatus();
  // This status is taken to mean that Start did not run, so there is no Start result to name and
  // the sentence blames Supported instead.
  if (start == EFI_NOT_STARTED) {
    std::fprintf(out, "vxsim: the driver did not take the controller: its Supported refused it.\n");
    for (const std::string& line : ReadBoard(*session.board))
      std::fprintf(out, "vxsim:   %s.\n", line.c_str());
    return;
  }
  ReportFailure(*session.board,
                "the driver's Start (through ConnectController, which then answers EFI_NOT_FOUND)",
                StatusName(start), out);
}

}  // namespace vxsim
