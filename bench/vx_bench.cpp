// SPDX-License-Identifier: BSD-2-Clause-Patent
// Per-operation cost of the driver on the simulated board: bus accesses and
// pixel bytes as the board and chip model count them, modeled bus time next
// to a driver that moves pixels with the processor, the completion polls and
// stalls the driver really made on engines that take their time, and host
// time next to a plain memcpy of the same bytes. Two workloads of a text
// console run through the GOP as well: a console run (glyphs, scrolls, line
// clears) and a boot menu (a clear, lines of glyphs, a highlight bar moved),
// priced beside three forms of a processor-copy driver.
//
//   vx_bench [--quick] [Google Benchmark flags]        today's sequences
//   vx_bench_fast [--quick] [Google Benchmark flags]   the fast profile
//
// The two programs are this source linked with either driver library; every
// benchmark name ends in the profile, /reference or /fast. --quick runs every
// benchmark for exactly one iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "bench/CostModel.h"
#include "sim/board/SimBoard.h"
#include "sim/firmware/DebugCapture.h"
#include "sim/firmware/SimFirmware.h"

namespace {

using vxbench::AccessCounts;
using vxbench::CostModel;
using vxbench::CpuPixelWork;

constexpr UINTN kScreenWidth = 800;
constexpr UINTN kScreenHeight = 600;
constexpr UINTN kGlyphWidth = 8;
constexpr UINTN kGlyphHeight = 19;
constexpr uint64_t kClearBytes = 4u << 20;
constexpr uint64_t kDrawBusyReg = 0x206048;
constexpr uint64_t kDmaToHostStatus = 0x9bc;
constexpr uint64_t kDmaFromHostStatus = 0xa10;
constexpr const char* kProfile = kFastPaths ? "fast" : "reference";

// Two connected boards on one firmware, shared by every benchmark: the
// 32 MiB register BAR board most operations use, and a 16 MiB one whose
// upper registers go through the inbound window.
struct Rig {
  // The boards' figures: what a read holds the processor, what a Map or Unmap takes.
  uint64_t readNs = vx::BoardPciIo::kReadRoundTripNs;
  uint64_t mapNs = 0;
  vx::EngineRates rates{};    // of the part fitted and its link
  bool movedToOther = false;  // BufferToVideo/8x19/moved: where the last glyph went
  uint8_t pciDevice = 2;  // of the first board; the second takes the next
  sim::Firmware& firmware;
  std::unique_ptr<sim::SimBoard> board;
  std::unique_ptr<sim::SimBoard> halfBarBoard;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* halfBarGop = nullptr;
  DeviceContext* halfBarContext = nullptr;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels;

  explicit Rig(sim::Firmware& f) : firmware(f) {}

  // The boards made and connected to the driver already loaded.
  bool Boot() {
    sim::BoardOptions full;
    full.pciDevice = pciDevice;
    full.engineRates = rates;
    board = std::make_unique<sim::SimBoard>(firmware, full);
    sim::BoardOptions half;
    half.registerBarMiB = 16;
    half.pciDevice = static_cast<uint8_t>(pciDevice + 1);
    half.engineRates = rates;
    halfBarBoard = std::make_unique<sim::SimBoard>(firmware, half);
    board->SetTracing(false);
    halfBarBoard->SetTracing(false);
    for (sim::SimBoard* b : {board.get(), halfBarBoard.get()}) {
      b->Board().readRoundTripNs = readNs;
      b->Board().mapNs = mapNs;
    }
    pixels.assign(kScreenWidth * kScreenHeight, EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0x40, 0x80, 0xC0, 0});
    if (firmware.ConnectController(halfBarBoard->Controller()) != EFI_SUCCESS) return false;
    halfBarContext = ContextOf(*halfBarBoard);
    halfBarGop = GopOf(halfBarContext);
    return halfBarGop != nullptr && Connect();
  }

  DeviceContext* ContextOf(sim::SimBoard& b) {
    return static_cast<DeviceContext*>(firmware.InterfaceOf(b.Controller(), gVxDeviceContextGuid));
  }

  EFI_GRAPHICS_OUTPUT_PROTOCOL* GopOf(DeviceContext* ctx) {
    if (ctx == nullptr || ctx->Handle == nullptr) return nullptr;
    return static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(
        firmware.InterfaceOf(ctx->Handle, gEfiGraphicsOutputProtocolGuid));
  }

  bool Connect() {
    if (firmware.ConnectController(board->Controller()) != EFI_SUCCESS) return false;
    gop = GopOf(ContextOf(*board));
    return gop != nullptr;
  }

  bool Disconnect() {
    gop = nullptr;
    return firmware.DisconnectController(board->Controller()) == EFI_SUCCESS;
  }

  void Shutdown() {
    if (gop != nullptr) Disconnect();
    firmware.DisconnectController(halfBarBoard->Controller());
    halfBarBoard.reset();
    board.reset();
  }
};

// The cost model of a rig's boards: their read round trip, Map and Unmap
// (priced at the model's 50 ns where the board's take no time) and engine
// rates; the rest as CostModel has it.
CostModel ModelOf(const Rig& r) {
  CostModel m;
  m.readRoundTripNs = static_cast<double>(r.readNs);
  if (r.mapNs != 0) m.mapNs = static_cast<double>(r.mapNs);
  m.dmaStartNs = static_cast<double>(r.rates.dmaStartNs);
  m.dmaBytesPerNs = r.rates.dmaLinkBytesPerUs / 1000.0;
  m.dmaPayloadShare = static_cast<double>(r.rates.dmaPacketPayloadBytes) /
                      (r.rates.dmaPacketPayloadBytes + r.rates.dmaPacketOverheadBytes);
  m.engineBytesPerNs = r.rates.drawBytesPerUs / 1000.0;
  return m;
}

// What the rig's chip spends on its engines: its model without the list
// elements' fetches, which the chip does not time.
CostModel BoardEnginesOf(const Rig& r) {
  CostModel m = ModelOf(r);
  m.dmaDescriptorNs = 0;
  return m;
}

Rig* gRig = nullptr;
// The same driver on boards with another figure, for the sensitivity columns:
// a read round trip of 3 us and one of 5 us (a DMA transfer's first fetch is
// one too), Map and Unmap of 1 and of 5 us, a DMA payload of 1.6 GB/s with 24 bytes of header,
// LCRC and framing per packet of up to 256 bytes, a drawing engine of 2 GB/s.
Rig* gRead3Rig = nullptr;
Rig* gRead5Rig = nullptr;
Rig* gMap1Rig = nullptr;
Rig* gMap5Rig = nullptr;
Rig* gDma1g6Rig = nullptr;
Rig* gEngine2gRig = nullptr;

enum class Op {
  FillScreen,
  CopyScreen,
  ScrollText,
  GlyphToVideo,
  GlyphToVideoMoved,
  GlyphToBuffer,
  ScreenToVideo,
  ScreenToBuffer,
  ModeSet,
  Start,
  ModeSetHalfBar,
  WindowedRead,
  Console,
  BootMenu,
  ConsoleCold,
  BootMenuCold,
  Tall32ToVideo,
  Tall33ToVideo,
  GlyphToGappedBuffer,
  GlyphToVideoWindow,
  GlyphToBufferWindow,
  UnderlineToVideo,
  BarToVideo,
  Small8x4ToVideo,
};

struct OpInfo {
  Op op;
  const char* name;
  CpuPixelWork cpuWork;
  bool bltOnly;  // a processor-copy driver makes no register access for it
};

constexpr OpInfo kOps[] = {
    {Op::FillScreen, "Fill/800x600", CpuPixelWork::WriteOnly, true},
    {Op::CopyScreen, "VideoToVideo/800x600", CpuPixelWork::ReadAndWrite, true},
    {Op::ScrollText, "VideoToVideo/800x581/scroll", CpuPixelWork::ReadAndWrite, true},
    {Op::GlyphToVideo, "BufferToVideo/8x19", CpuPixelWork::WriteOnly, true},
    {Op::GlyphToVideoMoved, "BufferToVideo/8x19/moved", CpuPixelWork::WriteOnly, true},
    {Op::GlyphToBuffer, "VideoToBuffer/8x19", CpuPixelWork::ReadOnly, true},
    {Op::ScreenToVideo, "BufferToVideo/800x600", CpuPixelWork::WriteOnly, true},
    {Op::ScreenToBuffer, "VideoToBuffer/800x600", CpuPixelWork::ReadOnly, true},
    {Op::ModeSet, "SetMode/0", CpuPixelWork::WriteOnly, false},
    {Op::Start, "Start", CpuPixelWork::WriteOnly, false},
    {Op::ModeSetHalfBar, "SetMode/0/regbar16", CpuPixelWork::WriteOnly, false},
    {Op::WindowedRead, "ReadRegister/upper/regbar16", CpuPixelWork::WriteOnly, false},
    {Op::Console, "Console", CpuPixelWork::WriteOnly, true},
    {Op::BootMenu, "BootMenu", CpuPixelWork::WriteOnly, true},
    {Op::ConsoleCold, "Console/cold", CpuPixelWork::WriteOnly, true},
    {Op::BootMenuCold, "BootMenu/cold", CpuPixelWork::WriteOnly, true},
    {Op::Tall32ToVideo, "BufferToVideo/8x32", CpuPixelWork::WriteOnly, true},
    {Op::Tall33ToVideo, "BufferToVideo/8x33", CpuPixelWork::WriteOnly, true},
    {Op::GlyphToGappedBuffer, "VideoToBuffer/8x19/gap", CpuPixelWork::ReadOnly, true},
    {Op::GlyphToVideoWindow, "BufferToVideo/8x19/window", CpuPixelWork::WriteOnly, true},
    {Op::GlyphToBufferWindow, "VideoToBuffer/8x19/window", CpuPixelWork::ReadOnly, true},
    // Text cursors (an underline, a bar) and a rectangle just above them.
    {Op::UnderlineToVideo, "BufferToVideo/8x2", CpuPixelWork::WriteOnly, true},
    {Op::BarToVideo, "BufferToVideo/1x19", CpuPixelWork::WriteOnly, true},
    {Op::Small8x4ToVideo, "BufferToVideo/8x4", CpuPixelWork::WriteOnly, true},
};

// ---- Console workloads ---------------------------------------------------------

enum class StepKind { Glyph, Fill, Scroll };

struct Step {
  StepKind kind;
  UINTN x, y, width, height;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL color;
};

constexpr UINTN kColumns = kScreenWidth / kGlyphWidth;  // 100
constexpr UINTN kRows = kScreenHeight / kGlyphHeight;   // 31
constexpr UINTN kLastRowY = kScreenHeight - kGlyphHeight;
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kBackground = {0, 0, 0, 0};
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kHighlight = {0xC0, 0xC0, 0xC0, 0};

Step GlyphAt(UINTN column, UINTN y) {
  return {StepKind::Glyph, column * kGlyphWidth, y, kGlyphWidth, kGlyphHeight, {}};
}

// 2,000 glyphs filling the screen row by row, then 100 rounds of a scroll by
// one text row, a clear of the freed bottom row and a line of 100 glyphs in it.
std::vector<Step> ConsoleSteps() {
  std::vector<Step> steps;
  for (UINTN k = 0; k < 2000; k++)
    steps.push_back(GlyphAt(k % kColumns, (k / kColumns % kRows) * kGlyphHeight));
  for (int round = 0; round < 100; round++) {
    steps.push_back({StepKind::Scroll, 0, 0, kScreenWidth, kLastRowY, {}});
    steps.push_back({StepKind::Fill, 0, kLastRowY, kScreenWidth, kGlyphHeight, kBackground});
    for (UINTN column = 0; column < kColumns; column++) steps.push_back(GlyphAt(column, kLastRowY));
  }
  return steps;
}

// A boot menu: the screen cleared, 25 lines of 80 glyphs, then a highlight bar
// moved 20 times (the old line back to the background and redrawn, the new
// line's bar filled and redrawn).
constexpr UINTN kMenuLines = 25, kMenuColumns = 80, kMenuX = 80, kMenuY = 100;
std::vector<Step> BootMenuSteps() {
  std::vector<Step> steps;
  steps.push_back({StepKind::Fill, 0, 0, kScreenWidth, kScreenHeight, kBackground});
  auto line = [&steps](UINTN l, EFI_GRAPHICS_OUTPUT_BLT_PIXEL bar, bool withBar) {
    const UINTN y = kMenuY + l * kGlyphHeight;
    if (withBar) steps.push_back({StepKind::Fill, kMenuX, y, kMenuColumns * kGlyphWidth, kGlyphHeight, bar});
    for (UINTN c = 0; c < kMenuColumns; c++) steps.push_back(GlyphAt(kMenuX / kGlyphWidth + c, y));
  };
  for (UINTN l = 0; l < kMenuLines; l++) line(l, kBackground, false);
  for (UINTN move = 0; move < 20; move++) {
    line(move % kMenuLines, kBackground, true);
    line((move + 1) % kMenuLines, kHighlight, true);
  }
  return steps;
}

const std::vector<Step>& StepsOf(Op op) {
  static const std::vector<Step> console = ConsoleSteps();
  static const std::vector<Step> menu = BootMenuSteps();
  return op == Op::Console || op == Op::ConsoleCold ? console : menu;
}

bool Composite(Op op) {
  return op == Op::Console || op == Op::BootMenu || op == Op::ConsoleCold || op == Op::BootMenuCold;
}

// A cold workload starts on a driver just connected: nothing it built before is left.
bool Cold(Op op) { return op == Op::ConsoleCold || op == Op::BootMenuCold; }

uint64_t StepBytes(const Step& s) { return uint64_t{s.width} * s.height * 4; }

// The processor-copy driver's price of one step: a glyph and a fill are
// writes, a scroll reads and writes (with a shadow: a host copy and a write).
double CpuStepNs(const Step& s, const CostModel& m, vxbench::CpuForm form) {
  const CpuPixelWork work = s.kind == StepKind::Scroll ? CpuPixelWork::ReadAndWrite : CpuPixelWork::WriteOnly;
  return vxbench::CpuPixelNs(work, StepBytes(s), m, form);
}

double CpuWorkloadNs(Op op, const CostModel& m, vxbench::CpuForm form) {
  double ns = 0;
  for (const Step& s : StepsOf(op)) ns += CpuStepNs(s, m, form);
  return ns;
}

sim::SimBoard& BoardOf(Op op) {
  return op == Op::ModeSetHalfBar || op == Op::WindowedRead ? *gRig->halfBarBoard : *gRig->board;
}

// Pixel bytes the operation stands for: what a memcpy of the same work moves.
uint64_t PixelBytes(Op op) {
  switch (op) {
    case Op::FillScreen:
    case Op::CopyScreen:
    case Op::ScreenToVideo:
    case Op::ScreenToBuffer:
      return kScreenWidth * kScreenHeight * 4;
    case Op::ScrollText:
      return kScreenWidth * (kScreenHeight - kGlyphHeight) * 4;
    case Op::GlyphToVideo:
    case Op::GlyphToVideoMoved:
    case Op::GlyphToBuffer:
    case Op::GlyphToGappedBuffer:
    case Op::GlyphToVideoWindow:
    case Op::GlyphToBufferWindow:
      return kGlyphWidth * kGlyphHeight * 4;
    case Op::Tall32ToVideo:
      return kGlyphWidth * 32 * 4;
    case Op::UnderlineToVideo:
      return kGlyphWidth * 2 * 4;
    case Op::BarToVideo:
      return kGlyphHeight * 4;
    case Op::Small8x4ToVideo:
      return kGlyphWidth * 4 * 4;
    case Op::Tall33ToVideo:
      return kGlyphWidth * 33 * 4;
    case Op::ModeSet:
    case Op::Start:
    case Op::ModeSetHalfBar:
      return kClearBytes;
    case Op::WindowedRead:
      return 0;
    case Op::Console:
    case Op::BootMenu:
    case Op::ConsoleCold:
    case Op::BootMenuCold: {
      uint64_t bytes = 0;
      for (const Step& st : StepsOf(op)) bytes += StepBytes(st);
      return bytes;
    }
  }
  return 0;
}

bool RunStep(const Step& st) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* g = gRig->gop;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL color = st.color;
  switch (st.kind) {
    case StepKind::Glyph:
      return g->Blt(g, gRig->pixels.data(), EfiBltBufferToVideo, 0, 0, st.x, st.y, st.width, st.height, 0) ==
             EFI_SUCCESS;
    case StepKind::Fill:
      return g->Blt(g, &color, EfiBltVideoFill, 0, 0, st.x, st.y, st.width, st.height, 0) == EFI_SUCCESS;
    case StepKind::Scroll:
      return g->Blt(g, nullptr, EfiBltVideoToVideo, 0, kGlyphHeight, 0, 0, st.width, st.height, 0) ==
             EFI_SUCCESS;
  }
  return false;
}

bool RunOnce(Op op, benchmark::State* state);

// The glyph of BufferToVideo/8x19/window or VideoToBuffer/8x19/window.
bool WindowGlyph(Op op) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* g = gRig->gop;
  const bool toVideo = op == Op::GlyphToVideoWindow;
  return g->Blt(g, gRig->pixels.data(), toVideo ? EfiBltBufferToVideo : EfiBltVideoToBltBuffer, toVideo ? 0 : 400,
                toVideo ? 0 : 300, toVideo ? 400 : 0, toVideo ? 300 : 0, kGlyphWidth, kGlyphHeight,
                0) == EFI_SUCCESS;
}

// A platform that maps every buffer inside the chip's video window (AArch64
// virt's RAM), from the controller's first transfer on: its staging buffer
// given back, each call's Map given back, the processor's copy. A driver
// connected on such a board, past its first transfer (which tries the staging
// buffer and gives it back); LeaveWindowPlatform puts back the driver of the
// other benchmarks.
bool EnterWindowPlatform(Op op) {
  Rig& r = *gRig;
  if (!r.Disconnect()) return false;
  r.board->Faults().mapMode = vx::MapMode::Window;
  return r.Connect() && WindowGlyph(op);
}

// The identity-mapping board and a driver just connected on it, its staging
// buffer mapped and its glyph's list built (as the benchmarks before had it).
bool LeaveWindowPlatform() {
  Rig& r = *gRig;
  r.board->Faults().mapMode = vx::MapMode::Identity;
  return r.Disconnect() && r.Connect() && RunOnce(Op::GlyphToVideo, nullptr);
}

// Runs the operation once; Start is preceded by an untimed Disconnect.
bool RunOnce(Op op, benchmark::State* state) {
  Rig& r = *gRig;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* g = r.gop;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* p = r.pixels.data();
  switch (op) {
    case Op::FillScreen:
      return g->Blt(g, p, EfiBltVideoFill, 0, 0, 0, 0, kScreenWidth, kScreenHeight, 0) == EFI_SUCCESS;
    case Op::CopyScreen:
      return g->Blt(g, nullptr, EfiBltVideoToVideo, 0, 0, 0, 0, kScreenWidth, kScreenHeight, 0) ==
             EFI_SUCCESS;
    case Op::ScrollText:
      return g->Blt(g, nullptr, EfiBltVideoToVideo, 0, kGlyphHeight, 0, 0, kScreenWidth,
                    kScreenHeight - kGlyphHeight, 0) == EFI_SUCCESS;
    case Op::GlyphToVideo:
      return g->Blt(g, p, EfiBltBufferToVideo, 0, 0, 400, 300, kGlyphWidth, kGlyphHeight, 0) == EFI_SUCCESS;
    case Op::GlyphToVideoMoved: {
      // Two text cells 1,024 cells apart, so that each glyph lands where the
      // list it finds was built for the other.
      // Each rig keeps its own turn: its driver's lists are its own.
      const bool other = r.movedToOther = !r.movedToOther;
      return g->Blt(g, p, EfiBltBufferToVideo, 0, 0, other ? 208 : 400, other ? 95 : 300, kGlyphWidth,
                    kGlyphHeight, 0) == EFI_SUCCESS;
    }
    case Op::GlyphToBuffer:
      return g->Blt(g, p, EfiBltVideoToBltBuffer, 400, 300, 0, 0, kGlyphWidth, kGlyphHeight, 0) ==
             EFI_SUCCESS;
    case Op::ScreenToVideo:
      return g->Blt(g, p, EfiBltBufferToVideo, 0, 0, 0, 0, kScreenWidth, kScreenHeight, 0) == EFI_SUCCESS;
    case Op::Tall32ToVideo:
      return g->Blt(g, p, EfiBltBufferToVideo, 0, 0, 400, 300, kGlyphWidth, 32, 0) == EFI_SUCCESS;
    case Op::Tall33ToVideo:
      return g->Blt(g, p, EfiBltBufferToVideo, 0, 0, 400, 300, kGlyphWidth, 33, 0) == EFI_SUCCESS;
    case Op::UnderlineToVideo:
      return g->Blt(g, p, EfiBltBufferToVideo, 0, 0, 400, 317, kGlyphWidth, 2, 0) == EFI_SUCCESS;
    case Op::BarToVideo:
      return g->Blt(g, p, EfiBltBufferToVideo, 0, 0, 400, 300, 1, kGlyphHeight, 0) == EFI_SUCCESS;
    case Op::Small8x4ToVideo:
      return g->Blt(g, p, EfiBltBufferToVideo, 0, 0, 400, 300, kGlyphWidth, 4, 0) == EFI_SUCCESS;
    case Op::GlyphToGappedBuffer:
      // Rows of the caller's buffer 16 pixels apart, the glyph in the first 8 of each.
      return g->Blt(g, p, EfiBltVideoToBltBuffer, 400, 300, 0, 0, kGlyphWidth, kGlyphHeight,
                    2 * kGlyphWidth * 4) == EFI_SUCCESS;
    case Op::ScreenToBuffer:
      return g->Blt(g, p, EfiBltVideoToBltBuffer, 0, 0, 0, 0, kScreenWidth, kScreenHeight, 0) == EFI_SUCCESS;
    case Op::GlyphToVideoWindow:
    case Op::GlyphToBufferWindow:
      // On the driver EnterWindowPlatform connected (BenchOp).
      return WindowGlyph(op);
    case Op::ModeSet:
      return g->SetMode(g, 0) == EFI_SUCCESS;
    case Op::Start: {
      if (state != nullptr) state->PauseTiming();
      const bool down = r.Disconnect();
      if (state != nullptr) state->ResumeTiming();
      return down && r.Connect();
    }
    case Op::ModeSetHalfBar:
      return r.halfBarGop->SetMode(r.halfBarGop, 0) == EFI_SUCCESS;
    case Op::WindowedRead: {
      UINT32 value = 0;
      return ReadRegister(r.halfBarContext, 0x1004000, &value) == 0;
    }
    case Op::ConsoleCold:
    case Op::BootMenuCold: {
      if (state != nullptr) state->PauseTiming();
      const bool fresh = r.Disconnect() && r.Connect();
      if (state != nullptr) state->ResumeTiming();
      if (!fresh) return false;
    }
      [[fallthrough]];
    case Op::Console:
    case Op::BootMenu:
      for (const Step& st : StepsOf(op))
        if (!RunStep(st)) return false;
      return true;
  }
  return false;
}

// One traced run: the accesses by space, the calls, the engines' work.
template <typename Run>
bool CountRun(Op op, Run run, AccessCounts* out) {
  Rig& r = *gRig;
  sim::SimBoard& board = BoardOf(op);
  const vx::BoardCounters board0 = board.Board().counters;
  const vx::ChipCounters chip0 = board.Chip().Counters();
  const uint64_t firmware0 = r.firmware.NowNs();
  const uint64_t time0 = firmware0 + board.Board().busTimeNs;
  uint64_t stalls = 0;
  r.firmware.OnBootService = [&stalls](const char* service) {
    if (std::strcmp(service, "Stall") == 0) ++stalls;
    return true;
  };
  board.ClearTrace();
  board.SetTracing(true);
  const bool ok = run();
  board.SetTracing(false);
  r.firmware.OnBootService = nullptr;

  AccessCounts c;
  c.stalls = stalls;
  c.stallNs = r.firmware.NowNs() - firmware0;  // the firmware's clock moves with Stall only
  c.virtualNs = r.firmware.NowNs() + board.Board().busTimeNs - time0;
  for (const vx::TraceEvent& e : board.Trace()) {
    // Completion polls: the drawing engine's busy register, the DMA done bits.
    const bool busyPoll = e.space == vx::TraceSpace::Reg && !e.write && e.offset == kDrawBusyReg;
    const bool donePoll = e.space == vx::TraceSpace::Pcie && !e.write &&
                          (e.offset == kDmaToHostStatus || e.offset == kDmaFromHostStatus);
    if (busyPoll || donePoll) {
      ++c.polls;
      if (busyPoll ? e.value != 0 : (e.value & 1) == 0) ++c.pollMisses;
    }
    switch (e.space) {
      case vx::TraceSpace::Cfg:
        (e.write ? c.cfgWrites : c.cfgReads) += e.count;
        break;
      case vx::TraceSpace::Reg:
        (e.write ? c.regWrites : c.regReads) += e.count;
        break;
      case vx::TraceSpace::Pcie:
        (e.write ? c.pcieWrites : c.pcieReads) += e.count;
        break;
      case vx::TraceSpace::Vram:
        (e.write ? c.vramWrites : c.vramReads) += e.count * e.width / 4;
        ++c.vramCalls;
        break;
      case vx::TraceSpace::Other:
        (e.write ? c.regWrites : c.regReads) += e.count;
        break;
    }
  }
  board.ClearTrace();
  const vx::BoardCounters& board1 = board.Board().counters;
  const vx::ChipCounters& chip1 = board.Chip().Counters();
  c.pciIoCalls = board1.pciIoCalls - board0.pciIoCalls;
  c.maps = board1.maps - board0.maps;
  c.unmaps = board1.unmaps - board0.unmaps;
  c.dmaTransfers = chip1.dmaTransfers - chip0.dmaTransfers;
  c.dmaBytes = chip1.dmaBytes - chip0.dmaBytes;
  c.dmaDescriptors = chip1.dmaDescriptors - chip0.dmaDescriptors;
  c.drawLists = chip1.drawLists - chip0.drawLists;
  c.drawPixels = chip1.drawPixels - chip0.drawPixels;
  *out = c;
  return ok;
}

// The operation counted once; a workload step by step (the trace of a whole
// console run would not fit in memory), the counts summed.
bool CountOnce(Op op, AccessCounts* out) {
  Rig& r = *gRig;
  AccessCounts total;
  bool ok = true;
  if (Composite(op)) {
    // Cold: on a driver just connected. Warm: right after one untimed run of
    // the same workload on this driver, whatever the benchmarks before it ran.
    if (Cold(op) && !(r.Disconnect() && r.Connect())) return false;
    if (!Cold(op)) {
      for (const Step& st : StepsOf(op))
        if (!RunStep(st)) return false;
    }
    for (const Step& st : StepsOf(op)) {
      AccessCounts c;
      ok = CountRun(
               op, [&st] { return RunStep(st); }, &c) &&
           ok;
      if (st.kind == StepKind::Scroll) c.drawCopyPixels = c.drawPixels;
      total += c;
    }
  } else {
    if (op == Op::Start && !r.Disconnect()) return false;
    // A console redraws its cells: the glyph (and a cursor) is counted where
    // one was drawn before.
    const bool redrawn = op == Op::GlyphToVideo || op == Op::Tall32ToVideo || op == Op::Tall33ToVideo ||
                         op == Op::UnderlineToVideo || op == Op::BarToVideo || op == Op::Small8x4ToVideo;
    if (redrawn && !RunOnce(op, nullptr)) return false;
    const bool window = op == Op::GlyphToVideoWindow || op == Op::GlyphToBufferWindow;
    if (window && !EnterWindowPlatform(op)) return false;
    ok = CountRun(
        op,
        [op, window, &r] {
          return op == Op::Start ? r.Connect() : window ? WindowGlyph(op) : RunOnce(op, nullptr);
        },
        &total);
    if (window && !LeaveWindowPlatform()) return false;
    if (op == Op::CopyScreen || op == Op::ScrollText) total.drawCopyPixels = total.drawPixels;
  }
  *out = total;
  return ok;
}

// Nanoseconds of one memcpy of `bytes` between two host buffers: the best of
// a few batches, each long enough for the clock.
double MemcpyNs(uint64_t bytes) {
  std::vector<unsigned char> from(bytes, 0x5a), to(bytes);
  double best = 0;
  for (int batch = 0; batch < 5; ++batch) {
    uint64_t copies = 0;
    const auto begin = std::chrono::steady_clock::now();
    auto now = begin;
    do {
      for (int i = 0; i < 16; ++i) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
      }
      copies += 16;
      now = std::chrono::steady_clock::now();
    } while (now - begin < std::chrono::microseconds(500));
    const double ns =
        std::chrono::duration<double, std::nano>(now - begin).count() / static_cast<double>(copies);
    if (batch == 0 || ns < best) best = ns;
  }
  return best;
}

void SetCounter(benchmark::State& state, const char* name, double value) {
  state.counters[name] = benchmark::Counter(value);
}

// The operation counted once on another rig.
bool CountOnRig(Rig* rig, Op op, AccessCounts* out) {
  Rig* const saved = gRig;
  gRig = rig;
  const bool ok = CountOnce(op, out);
  gRig = saved;
  return ok;
}

void BenchOp(benchmark::State& state, OpInfo info) {
  AccessCounts counts, read3Counts, read5Counts, map1Counts, map5Counts, dma1g6Counts, engine2gCounts;
  if (!CountOnce(info.op, &counts) || !CountOnRig(gRead3Rig, info.op, &read3Counts) ||
      !CountOnRig(gRead5Rig, info.op, &read5Counts) || !CountOnRig(gMap1Rig, info.op, &map1Counts) ||
      !CountOnRig(gMap5Rig, info.op, &map5Counts) || !CountOnRig(gDma1g6Rig, info.op, &dma1g6Counts) ||
      !CountOnRig(gEngine2gRig, info.op, &engine2gCounts)) {
    state.SkipWithError("operation failed on the simulated board");
    return;
  }
  const bool window = info.op == Op::GlyphToVideoWindow || info.op == Op::GlyphToBufferWindow;
  if (window && !EnterWindowPlatform(info.op)) {
    state.SkipWithError("operation failed on the simulated board");
    return;
  }
  const auto begin = std::chrono::steady_clock::now();
  bool ran = true;
  for (auto _ : state) {
    if (!RunOnce(info.op, &state)) {
      ran = false;
      break;
    }
  }
  const double hostNs =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count() /
      static_cast<double>(state.iterations());
  if (!(window ? LeaveWindowPlatform() && ran : ran)) {
    state.SkipWithError("operation failed on the simulated board");
    return;
  }
  const uint64_t pixelBytes = PixelBytes(info.op);
  const double memcpyNs = pixelBytes != 0 ? MemcpyNs(pixelBytes) : 0;

  const CostModel model = ModelOf(*gRig);
  const double driverNs = vxbench::DriverNs(counts, model, BoardEnginesOf(*gRig));
  using vxbench::CpuForm;
  // The processor-copy driver makes the same register accesses for SetMode and Start.
  auto cpuNsWith = [&](const CostModel& m, CpuForm form) {
    if (Composite(info.op)) return CpuWorkloadNs(info.op, m, form);
    return (info.bltOnly ? 0.0 : vxbench::ControlNs(counts, m)) +
           vxbench::CpuPixelNs(info.cpuWork, pixelBytes, m, form);
  };
  const double cpuNs = cpuNsWith(model, CpuForm::WriteCombined);
  // Sensitivity: each figure run on boards that have it, priced from what
  // they counted with that figure in the model.
  const CostModel slowReads = ModelOf(*gRead3Rig);
  const CostModel slowerReads = ModelOf(*gRead5Rig);
  auto onRig = [](const AccessCounts& c, const Rig& r) {
    return vxbench::DriverNs(c, ModelOf(r), BoardEnginesOf(r)) / 1000;
  };

  SetCounter(state, "pci_io_calls", static_cast<double>(counts.pciIoCalls));
  SetCounter(state, "bus_accesses", static_cast<double>(counts.BusReads() + counts.BusWrites()));
  SetCounter(state, "bus_reads", static_cast<double>(counts.BusReads()));
  SetCounter(state, "bus_writes", static_cast<double>(counts.BusWrites()));
  SetCounter(state, "cfg", static_cast<double>(counts.cfgReads + counts.cfgWrites));
  SetCounter(state, "reg", static_cast<double>(counts.regReads + counts.regWrites));
  SetCounter(state, "pcie", static_cast<double>(counts.pcieReads + counts.pcieWrites));
  SetCounter(state, "vram", static_cast<double>(counts.vramReads + counts.vramWrites));
  SetCounter(state, "map_unmap", static_cast<double>(counts.maps + counts.unmaps));
  SetCounter(state, "bus_pixel_bytes", static_cast<double>(counts.BusPixelBytes()));
  SetCounter(state, "engine_pixel_bytes", static_cast<double>(counts.EnginePixelBytes()));
  SetCounter(state, "dma_transfers", static_cast<double>(counts.dmaTransfers));
  SetCounter(state, "dma_descriptors", static_cast<double>(counts.dmaDescriptors));
  SetCounter(state, "model_bus_us", vxbench::BusNs(counts, model) / 1000);
  SetCounter(state, "model_stall_us", vxbench::StallNs(counts) / 1000);
  // The engines' own time on the board's chip: DMA starts and payload, drawing-engine bytes.
  SetCounter(state, "board_engine_us", vxbench::EngineWorkNs(counts, BoardEnginesOf(*gRig)) / 1000);
  SetCounter(state, "model_engine_us", vxbench::EngineExtraNs(counts, model, BoardEnginesOf(*gRig)) / 1000);
  SetCounter(state, "model_staging_us", vxbench::StagingCopyNs(counts, model) / 1000);
  SetCounter(state, "modeled_us", driverNs / 1000);
  SetCounter(state, "modeled_us_read_3us", onRig(read3Counts, *gRead3Rig));
  SetCounter(state, "modeled_us_map_1us", onRig(map1Counts, *gMap1Rig));
  SetCounter(state, "modeled_us_map_5us", onRig(map5Counts, *gMap5Rig));
  SetCounter(state, "polls_read_3us", static_cast<double>(read3Counts.polls));
  SetCounter(state, "poll_misses_read_3us", static_cast<double>(read3Counts.pollMisses));
  SetCounter(state, "modeled_us_read_5us", onRig(read5Counts, *gRead5Rig));
  SetCounter(state, "polls_read_5us", static_cast<double>(read5Counts.polls));
  SetCounter(state, "poll_misses_read_5us", static_cast<double>(read5Counts.pollMisses));
  SetCounter(state, "model_stall_us_read_5us", vxbench::StallNs(read5Counts) / 1000);
  SetCounter(state, "modeled_us_dma_1g6", onRig(dma1g6Counts, *gDma1g6Rig));
  SetCounter(state, "poll_misses_dma_1g6", static_cast<double>(dma1g6Counts.pollMisses));
  SetCounter(state, "modeled_us_engine_2g", onRig(engine2gCounts, *gEngine2gRig));
  SetCounter(state, "poll_misses_engine_2g", static_cast<double>(engine2gCounts.pollMisses));
  SetCounter(state, "cpu_copy_read_3us_us", cpuNsWith(slowReads, CpuForm::WriteCombined) / 1000);
  SetCounter(state, "cpu_copy_read_5us_us", cpuNsWith(slowerReads, CpuForm::WriteCombined) / 1000);
  SetCounter(state, "cpu_uncached_us", cpuNsWith(model, CpuForm::Uncached) / 1000);
  SetCounter(state, "cpu_shadow_us", cpuNsWith(model, CpuForm::ShadowedWc) / 1000);
  SetCounter(state, "polls", static_cast<double>(counts.polls));
  SetCounter(state, "poll_misses", static_cast<double>(counts.pollMisses));
  SetCounter(state, "stalls", static_cast<double>(counts.stalls));
  SetCounter(state, "virtual_us", static_cast<double>(counts.virtualNs) / 1000);
  SetCounter(state, "cpu_copy_model_us", cpuNs / 1000);
  SetCounter(state, "cpu_copy_over_driver", cpuNs / driverNs);
  SetCounter(state, "host_us", hostNs / 1000);
  SetCounter(state, "memcpy_us", memcpyNs / 1000);
  SetCounter(state, "host_over_memcpy", memcpyNs != 0 ? hostNs / memcpyNs : 0);
  state.SetLabel(std::to_string(pixelBytes) + " pixel bytes");
}

// A processor-copy driver's price of a workload, in one of its three forms.
struct CpuRow {
  Op op;
  vxbench::CpuForm form;
  const char* name;
};

constexpr CpuRow kCpuRows[] = {
    {Op::Console, vxbench::CpuForm::Uncached, "Console/processor-copy/uncached"},
    {Op::Console, vxbench::CpuForm::WriteCombined, "Console/processor-copy/write-combined"},
    {Op::Console, vxbench::CpuForm::ShadowedWc, "Console/processor-copy/write-combined-shadow"},
    {Op::BootMenu, vxbench::CpuForm::Uncached, "BootMenu/processor-copy/uncached"},
    {Op::BootMenu, vxbench::CpuForm::WriteCombined, "BootMenu/processor-copy/write-combined"},
    {Op::BootMenu, vxbench::CpuForm::ShadowedWc, "BootMenu/processor-copy/write-combined-shadow"},
};

void BenchCpuRow(benchmark::State& state, CpuRow row) {
  for (auto _ : state) benchmark::DoNotOptimize(row.op);
  const CostModel model;
  CostModel slowReads = model;
  slowReads.readRoundTripNs = 3000;
  CostModel slowerReads = model;
  slowerReads.readRoundTripNs = 5000;
  SetCounter(state, "modeled_us", CpuWorkloadNs(row.op, model, row.form) / 1000);
  SetCounter(state, "modeled_us_read_3us", CpuWorkloadNs(row.op, slowReads, row.form) / 1000);
  SetCounter(state, "modeled_us_read_5us", CpuWorkloadNs(row.op, slowerReads, row.form) / 1000);
  state.SetLabel("priced, not run");
}

}  // namespace

int main(int argc, char** argv) {
  // --quick is a minimum time of 0, which runs one iteration and, unlike a
  // fixed iteration count, leaves the names ending in the profile.
  static char kQuickFlag[] = "--benchmark_min_time=0";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      args.insert(args.begin() + 1, kQuickFlag);
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);

  // One firmware and one driver for every board (the driver's library state is module-wide).
  sim::Firmware firmware;
  // The release image carries no log; neither does the timed driver here.
  gVxDebugSink = nullptr;
  EFI_HANDLE image = nullptr;
  if (firmware.LoadImage(VxImageEntryPoint, &image) != EFI_SUCCESS) {
    std::fprintf(stderr, "vx_bench: the driver did not load\n");
    return 1;
  }
  Rig rig(firmware), read3Rig(firmware), read5Rig(firmware), map1Rig(firmware), map5Rig(firmware),
      dma1g6Rig(firmware), engine2gRig(firmware);
  read3Rig.readNs = 3000;
  read3Rig.rates.dmaStartNs = 3000;
  read3Rig.pciDevice = 4;
  read5Rig.readNs = 5000;
  read5Rig.rates.dmaStartNs = 5000;
  read5Rig.pciDevice = 14;
  map1Rig.mapNs = 1000;
  map1Rig.pciDevice = 6;
  map5Rig.mapNs = 5000;
  map5Rig.pciDevice = 8;
  dma1g6Rig.rates.dmaLinkBytesPerUs = 1600;
  dma1g6Rig.rates.dmaPacketPayloadBytes = 256;
  dma1g6Rig.rates.dmaPacketOverheadBytes = 24;
  dma1g6Rig.pciDevice = 10;
  engine2gRig.rates.drawBytesPerUs = 2000;
  engine2gRig.pciDevice = 12;
  gRig = &rig;
  gRead3Rig = &read3Rig;
  gRead5Rig = &read5Rig;
  gMap1Rig = &map1Rig;
  gMap5Rig = &map5Rig;
  gDma1g6Rig = &dma1g6Rig;
  gEngine2gRig = &engine2gRig;
  Rig* const rigs[] = {&rig, &read3Rig, &read5Rig, &map1Rig, &map5Rig, &dma1g6Rig, &engine2gRig};
  for (Rig* r : rigs) {
    if (!r->Boot()) {
      std::fprintf(stderr, "vx_bench: the driver did not start on the simulated board\n");
      return 1;
    }
  }
  for (const OpInfo& info : kOps) {
    const std::string name = std::string(info.name) + "/" + kProfile;
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), BenchOp, info);
    b->Unit(benchmark::kMicrosecond);
  }
  // The processor-copy rows go with today's program, once per run of both.
  if (!kFastPaths) {
    for (const CpuRow& row : kCpuRows) {
      benchmark::RegisterBenchmark(row.name, BenchCpuRow, row)->Unit(benchmark::kMicrosecond)->Iterations(1);
    }
  }
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (Rig* r : rigs) r->Shutdown();
  gRig = gRead3Rig = gRead5Rig = gMap1Rig = gMap5Rig = gDma1g6Rig = gEngine2gRig = nullptr;
  firmware.UnloadImage(image);
  return 0;
}
