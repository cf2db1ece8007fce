// SPDX-License-Identifier: BSD-2-Clause-Patent
// Pre-emption: a timer event that draws with Blt comes due while a mode set
// has the register window of a 16 MiB register BAR open. The event's Blt must
// wait until the window is closed, so that its drawing-engine words and the
// mode set's upper-half register writes each reach their own registers.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/DriverFixture.h"

namespace {

using vxtest::DriverTest;

constexpr uint32_t kUpperHalf = 0x1000000;
constexpr uint32_t kDrawCommand = 0x205000;
constexpr uint32_t kDrawBusy = 0x206048;
constexpr uint32_t kRegisterRegion = 5;  // controller BAR of PCI I/O BAR 3
constexpr uint64_t kWindowAtRest = 0x2000000;
constexpr uint64_t kWindowUpper = 0x3000000;
constexpr uint32_t kWidth = 800, kHeight = 600;
constexpr uint64_t kDueNs = 1000ull * 1000 * 1000 * 1000;  // far beyond any stall of a mode set

constexpr uint32_t kFillX = 100, kFillY = 50, kFillW = 40, kFillH = 30;
constexpr uint32_t kFillColor = 0x00123456;

enum class Trigger { First, Middle, Last };

struct PreemptionCase {
  const char* name;
  EFI_TPL tpl;
  Trigger trigger;
};

class PreemptionTest : public DriverTest, public ::testing::WithParamInterface<PreemptionCase> {
 protected:
  struct State {
    PreemptionTest* test = nullptr;
    sim::SimBoard* board = nullptr;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
    void (*chained)(void*, const vx::TraceEvent&) = nullptr;
    void* chainedContext = nullptr;
    uint64_t triggerAt = 0;  // 1-based windowed register access
    uint64_t windowedSeen = 0;
    bool advanced = false;
    bool windowOpenAtTrigger = false;
    uint64_t notifiesBeforeAdvanceReturned = 0;
    // What the notify saw.
    uint64_t notifies = 0;
    EFI_TPL notifyTpl = 0;
    uint64_t windowAtNotify = 0;
    uint64_t windowedSeenAtNotify = 0;
    EFI_STATUS bltStatus = EFI_NOT_READY;
    std::vector<uint8_t> frameAfterFill;
  };

  static void Observe(void* context, const vx::TraceEvent& event) {
    auto* s = static_cast<State*>(context);
    s->chained(s->chainedContext, event);
    if (event.space != vx::TraceSpace::Reg || event.offset < kUpperHalf) return;
    s->windowedSeen++;
    if (s->advanced || s->windowedSeen != s->triggerAt) return;
    s->advanced = true;
    s->windowOpenAtTrigger = s->board->Chip().InboundTarget(kRegisterRegion) == kWindowUpper;
    s->test->fw.AdvanceTime(kDueNs);
    s->notifiesBeforeAdvanceReturned = s->notifies;
  }

  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) {
    auto* s = static_cast<State*>(context);
    s->notifies++;
    s->notifyTpl = s->test->fw.CurrentTpl();
    s->windowAtNotify = s->board->Chip().InboundTarget(kRegisterRegion);
    s->windowedSeenAtNotify = s->windowedSeen;
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL color;
    std::memcpy(&color, &kFillColor, sizeof(color));
    s->bltStatus = s->gop->Blt(s->gop, &color, EfiBltVideoFill, 0, 0, kFillX, kFillY, kFillW, kFillH, 0);
    const uint8_t* video = s->board->Chip().VideoMemory();
    s->frameAfterFill.assign(video, video + kWidth * kHeight * 4);
  }

  static uint32_t Pattern(size_t pixel) { return static_cast<uint32_t>(pixel * 2654435761u) | 0xFF000000u; }
};

TEST_P(PreemptionTest, TimerBltWaitsForTheWindowToClose) {
  const PreemptionCase& c = GetParam();
  LoadDriver();
  sim::BoardOptions options;
  options.board = vx::Board::Bar64;
  options.registerBarMiB = 16;
  sim::SimBoard& board = AddBoard(options);
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
  ASSERT_NE(gop, nullptr);
  vx::Chip& chip = board.Chip();

  // An undisturbed mode set: the registers it writes and the values they end with.
  board.ClearTrace();
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  std::map<uint32_t, uint32_t> expected;
  uint64_t windowed = 0;
  for (const vx::TraceEvent& e : board.Trace()) {
    if (e.space != vx::TraceSpace::Reg) continue;
    if (e.offset >= kUpperHalf) windowed++;
    if (e.write) expected[static_cast<uint32_t>(e.offset)] = 0;
  }
  ASSERT_GT(windowed, 2u);
  for (auto& [offset, value] : expected) value = chip.PeekRegister(offset);
  vx::HdmiSignal hdmi[4];
  for (uint32_t p = 0; p < 4; p++) hdmi[p] = chip.HdmiPort(p);
  ASSERT_EQ(hdmi[0].hActive, kWidth);

  uint8_t* video = chip.VideoMemory();
  for (size_t i = 0; i < kWidth * kHeight; i++) {
    const uint32_t v = Pattern(i);
    std::memcpy(video + 4 * i, &v, 4);
  }

  State s;
  s.test = this;
  s.board = &board;
  s.gop = gop;
  s.chained = board.Board().observer;
  s.chainedContext = board.Board().observerContext;
  s.triggerAt = c.trigger == Trigger::First ? 1 : c.trigger == Trigger::Middle ? windowed / 2 : windowed;
  board.Board().observer = &PreemptionTest::Observe;
  board.Board().observerContext = &s;

  EFI_EVENT timer = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, c.tpl, &PreemptionTest::Notify, &s, &timer),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->SetTimer(timer, TimerRelative, kDueNs / 100), EFI_SUCCESS);
  const vx::ChipCounters counters = chip.Counters();
  board.ClearTrace();

  EXPECT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  board.Board().observer = s.chained;
  board.Board().observerContext = s.chainedContext;
  EXPECT_EQ(gBS->CloseEvent(timer), EFI_SUCCESS);

  // The timer came due inside the windowed access and ran right after it closed.
  ASSERT_TRUE(s.advanced);
  EXPECT_TRUE(s.windowOpenAtTrigger);
  EXPECT_EQ(s.notifiesBeforeAdvanceReturned, 0u) << "the Blt ran while the window was open";
  ASSERT_EQ(s.notifies, 1u);
  EXPECT_EQ(s.notifyTpl, c.tpl);
  EXPECT_EQ(s.windowAtNotify, kWindowAtRest);
  EXPECT_EQ(s.windowedSeenAtNotify, s.triggerAt);
  EXPECT_EQ(s.bltStatus, EFI_SUCCESS);
  EXPECT_EQ(fw.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));

  // The fill's command words reached the drawing engine, none leaked upwards.
  std::vector<uint32_t> words;
  size_t misdirected = 0;
  for (const vx::TraceEvent& e : board.Trace()) {
    if (e.space != vx::TraceSpace::Reg) continue;
    misdirected += e.offset == kUpperHalf + kDrawCommand || e.offset == kUpperHalf + kDrawBusy;
    if (e.write && e.offset == kDrawCommand) words.push_back(static_cast<uint32_t>(e.value));
  }
  EXPECT_EQ(misdirected, 0u) << "drawing-engine accesses went through the open window";
  const std::vector<uint32_t> fillWords = {0x4001600C,
                                           0,
                                           0x40016020,
                                           kFillColor,
                                           0x82000054,
                                           0,
                                           0x00C80000,
                                           (kFillY << 16) | kFillX,
                                           (kFillH << 16) | kFillW,
                                           0x83000000,
                                           0x81000000,
                                           0x83000000};
  std::vector<uint32_t> expectedWords = fillWords;
  if (kFastPaths) {  // after the mode set's clear, started first: 1024 x 1024 at a 4096-byte pitch
    expectedWords.insert(expectedWords.begin(), {0x4001600C, 0, 0x40016020, 0, 0x82000054, 0, 0x01000000, 0,
                                                 0x04000400, 0x83000000, 0x81000000, 0x83000000});
  }
  EXPECT_EQ(words, expectedWords);

  // What the fill drew, seen from the notify: today before the mode set's
  // clear; in the fast profile the fill waited for the clear started before.
  ASSERT_EQ(s.frameAfterFill.size(), size_t{kWidth} * kHeight * 4);
  size_t wrong = 0;
  for (uint32_t y = 0; y < kHeight; y++) {
    for (uint32_t x = 0; x < kWidth; x++) {
      const size_t i = size_t{y} * kWidth + x;
      const bool inside = x >= kFillX && x < kFillX + kFillW && y >= kFillY && y < kFillY + kFillH;
      uint32_t got;
      std::memcpy(&got, &s.frameAfterFill[4 * i], 4);
      wrong += got != (inside ? kFillColor : kFastPaths ? 0u : Pattern(i));
    }
  }
  EXPECT_EQ(wrong, 0u);

  // The mode set's registers hold what an undisturbed mode set leaves.
  for (const auto& [offset, value] : expected) {
    EXPECT_EQ(chip.PeekRegister(offset), value) << std::hex << "register 0x" << offset;
  }
  for (uint32_t p = 0; p < 4; p++) {
    const vx::HdmiSignal now = chip.HdmiPort(p);
    EXPECT_EQ(now.hActive, hdmi[p].hActive) << "port " << p;
    EXPECT_EQ(now.vActive, hdmi[p].vActive) << "port " << p;
    EXPECT_EQ(now.pixelClockMHz, hdmi[p].pixelClockMHz) << "port " << p;
    EXPECT_EQ(now.vic, hdmi[p].vic) << "port " << p;
    EXPECT_EQ(now.phyBand, hdmi[p].phyBand) << "port " << p;
    EXPECT_EQ(now.locked, hdmi[p].locked) << "port " << p;
  }
  EXPECT_EQ(chip.Counters().strayAccesses, counters.strayAccesses);
  EXPECT_EQ(chip.Counters().drawErrors, counters.drawErrors);
  EXPECT_EQ(chip.Counters().drawRefused, counters.drawRefused);
  EXPECT_EQ(chip.Counters().drawLists, counters.drawLists + (kFastPaths ? 2 : 1));
  EXPECT_EQ(chip.InboundTarget(kRegisterRegion), kWindowAtRest);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, PreemptionTest,
    ::testing::Values(PreemptionCase{"callback_first", TPL_CALLBACK, Trigger::First},
                      PreemptionCase{"callback_middle", TPL_CALLBACK, Trigger::Middle},
                      PreemptionCase{"callback_last", TPL_CALLBACK, Trigger::Last},
                      PreemptionCase{"below_notify_first", TPL_NOTIFY - 1, Trigger::First},
                      PreemptionCase{"below_notify_middle", TPL_NOTIFY - 1, Trigger::Middle},
                      PreemptionCase{"below_notify_last", TPL_NOTIFY - 1, Trigger::Last}),
    [](const ::testing::TestParamInfo<PreemptionCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A console's timer draws while mode sets run. Whatever a mode set gives the
// drawing engine, the timer's fill must not be written to the engine while
// it is busy with that: such words are dropped, and a fill that reports
// success must have drawn.
struct TimerFill {
  sim::SimBoard* board = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  uint32_t fills = 0;
  uint32_t failed = 0;
  uint32_t lost = 0;
  uint32_t colour = 0x00101010;
};

VOID EFIAPI FillFromTimer(EFI_EVENT, VOID* context) {
  auto* t = static_cast<TimerFill*>(context);
  t->colour = (t->colour + 0x00010203) & 0x00FFFFFF;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL pixel;
  std::memcpy(&pixel, &t->colour, sizeof(pixel));
  t->fills++;
  if (t->gop->Blt(t->gop, &pixel, EfiBltVideoFill, 0, 0, kFillX, kFillY, kFillW, kFillH, 0) != EFI_SUCCESS) {
    t->failed++;
    return;
  }
  uint32_t drawn;
  std::memcpy(&drawn, t->board->Chip().VideoMemory() + (size_t{kFillY} * kWidth + kFillX) * 4, 4);
  t->lost += drawn != t->colour;
}

TEST_F(DriverTest, TimerFillsDuringModeSetsAreNeitherDroppedNorLost) {
  LoadDriver();
  sim::SimBoard& board = AddBoard();
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
  ASSERT_NE(gop, nullptr);
  board.SetTracing(false);
  TimerFill t;
  t.board = &board;
  t.gop = gop;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &FillFromTimer, &t, &timer),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->SetTimer(timer, TimerPeriodic, 100), EFI_SUCCESS);  // every 10 us
  for (int i = 0; i < 20; i++) ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS) << i;
  EXPECT_EQ(gBS->CloseEvent(timer), EFI_SUCCESS);
  EXPECT_GT(t.fills, 0u);
  EXPECT_EQ(t.failed, 0u);
  EXPECT_EQ(t.lost, 0u) << "of " << t.fills << " fills";
  EXPECT_EQ(board.Chip().Counters().drawDropped, 0u);
  EXPECT_EQ(fw.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

// A timer's Blt during a fast mode set can find the mode set's clear still
// running past its own wait (a drawing engine slower than the wait): that
// Blt fails and leaves the engine presumed hung. The mode set then clears
// by the processor's writes, and says EFI_SUCCESS with the first 4 MiB
// cleared, not a second later when the engine gets there. (The reference
// profile clears by writes alone: its timer finds no clear under way.)
struct ClearingTimer {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  const DeviceContext* ctx = nullptr;
  bool drew = false;
  EFI_STATUS status = EFI_NOT_READY;
};

VOID EFIAPI FillWhileClearing(EFI_EVENT, VOID* context) {
  auto* t = static_cast<ClearingTimer*>(context);
  if (t->drew || !t->ctx->DrawEngineClearing) return;
  t->drew = true;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL pixel = {0x56, 0x34, 0x12, 0};
  t->status = t->gop->Blt(t->gop, &pixel, EfiBltVideoFill, 0, 0, kFillX, kFillY, kFillW, kFillH, 0);
}

TEST_F(DriverTest, AModeSetWhoseClearATimerFoundHungClearsByWrites) {
  LoadDriver();
  sim::SimBoard& board = AddBoard();
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  ClearingTimer t;
  t.gop = GopOf(board.Controller());
  t.ctx = ContextOf(board.Controller());
  ASSERT_NE(t.gop, nullptr);
  board.SetTracing(false);
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &FillWhileClearing, &t, &timer),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->SetTimer(timer, TimerPeriodic, 100), EFI_SUCCESS);  // every 10 us
  constexpr size_t kClearBytes = 0x400000;
  uint8_t* video = board.Chip().VideoMemory();
  std::memset(video, 0xA5, kClearBytes);
  board.Chip().Faults().engineExtraNs = 1500000000;  // past a Blt's wait
  EXPECT_EQ(t.gop->SetMode(t.gop, 0), EFI_SUCCESS);
  EXPECT_EQ(gBS->CloseEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(t.drew, kFastPaths);
  if (t.drew) {
    EXPECT_EQ(t.status, EFI_DEVICE_ERROR);
  }
  EXPECT_EQ(std::count(video, video + kClearBytes, 0), static_cast<std::ptrdiff_t>(kClearBytes))
      << "the mode set said EFI_SUCCESS with the screen not cleared";
  board.Chip().Faults().engineExtraNs = 0;
  fw.BootServices()->Stall(2000000);
  board.Chip().Sync();
  EXPECT_EQ(std::count(video, video + kClearBytes, 0), static_cast<std::ptrdiff_t>(kClearBytes));
}

// A hung engine does not hold TPL_NOTIFY for the length of its wait: the
// wait lets its caller's level run every few milliseconds, so 10 ms timers
// at TPL_CALLBACK and at TPL_NOTIFY keep their rate on the firmware clock
// through a Blt, a SetMode and a Stop that each wait for an engine that
// never finishes. A timer's own Blt into the waiting controller is refused
// and changes nothing.
struct Ticks {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  EFI_HANDLE controller = nullptr;
  uint32_t ticks = 0;
  uint32_t attempts = 0;
  uint32_t refused = 0;
};

// In turn: a transfer to the screen, a mode set and a Stop of the controller
// whose call is waiting.
VOID EFIAPI CountTick(EFI_EVENT, VOID* context) {
  auto* t = static_cast<Ticks*>(context);
  t->ticks++;
  if (t->gop == nullptr) return;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL pixels[4] = {};
  EFI_STATUS status;
  switch (t->attempts++ % 3) {
    case 0:
      status = t->gop->Blt(t->gop, pixels, EfiBltBufferToVideo, 0, 0, 50, 50, 4, 1, 0);
      break;
    case 1:
      status = t->gop->SetMode(t->gop, 0);
      break;
    default:
      status = gBS->DisconnectController(t->controller, nullptr, nullptr);
      break;
  }
  t->refused += EFI_ERROR(status) ? 1 : 0;
}

TEST_F(DriverTest, AHungEngineLetsTimersKeepTheirRate) {
  LoadDriver();
  sim::SimBoard& board = AddBoard();
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
  ASSERT_NE(gop, nullptr);
  board.SetTracing(false);
  Ticks callback, notify;
  callback.gop = gop;
  callback.controller = board.Controller();
  EFI_EVENT timers[2] = {};
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &CountTick, &callback, &timers[0]),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &CountTick, &notify, &timers[1]),
            EFI_SUCCESS);
  for (EFI_EVENT timer : timers)
    ASSERT_EQ(gBS->SetTimer(timer, TimerPeriodic, 100000), EFI_SUCCESS);  // 10 ms
  board.Chip().Faults().dmaDoneNeverComes = true;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(16);
  struct Step {
    const char* name;
    std::function<EFI_STATUS()> run;
  };
  const Step steps[] = {
      {"Blt", [&] { return gop->Blt(gop, buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 4, 0); }},
      {"SetMode", [&] { return gop->SetMode(gop, 0); }},
      {"Stop",
       [&] {
         callback.gop = nullptr;  // the GOP goes with the controller
         return fw.DisconnectController(board.Controller());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint32_t before[2] = {callback.ticks, notify.ticks};
    const uint64_t start = fw.NowNs();
    const EFI_STATUS status = step.run();
    const uint64_t elapsedMs = (fw.NowNs() - start) / 1000000;
    EXPECT_GE(elapsedMs, 900u) << "the wait is one of about a second";
    if (std::string(step.name) != "Stop") {
      EXPECT_EQ(status, EFI_DEVICE_ERROR);
    }
    for (uint32_t i = 0; i < 2; i++) {
      const uint32_t ticks = (i == 0 ? callback.ticks : notify.ticks) - before[i];
      EXPECT_GE(ticks, elapsedMs / 10 - 2)
          << (i == 0 ? "TPL_CALLBACK" : "TPL_NOTIFY") << " over " << elapsedMs << " ms";
    }
  }
  EXPECT_GE(callback.attempts, 3u);
  EXPECT_EQ(callback.refused, callback.attempts) << "a call from an event got into the waiting controller";
  EXPECT_EQ(board.Chip().Counters().dmaOverruns, 0u);
  for (EFI_EVENT timer : timers) EXPECT_EQ(gBS->CloseEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(board.Chip().Counters().drawDropped, 0u);
  EXPECT_EQ(fw.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

}  // namespace

namespace {

// A timer Blt comes due at every PCI I/O call of a mode set and of each Blt
// operation, on every board variant: the timer's fill and glyph, and the
// call it interrupted, each either happen whole and say EFI_SUCCESS or say
// they did not. Nothing is dropped by an engine, no clear is lost.
struct SweepBoard {
  const char* name;
  vx::Board board;
  uint32_t registerBarMiB;
  bool zoom;
};

const SweepBoard kSweepBoards[] = {
    {"bar64", vx::Board::Bar64, 32, false},     {"bar64_regbar16", vx::Board::Bar64, 16, false},
    {"bar32", vx::Board::Bar32, 32, false},     {"embedded", vx::Board::Embedded, 32, false},
    {"bar64_zoom", vx::Board::Bar64, 32, true},
};

// Where the timer draws: a fill and a glyph, away from the operations' rectangles.
constexpr uint32_t kTimerFillX = 600, kTimerFillY = 500, kTimerFillW = 40, kTimerFillH = 30;
constexpr uint32_t kTimerGlyphX = 680, kTimerGlyphY = 500, kGlyphW = 8, kGlyphH = 19;
constexpr uint64_t kClearBytes = 0x400000;

uint32_t PixelAt(sim::SimBoard& board, uint32_t x, uint32_t y) {
  uint32_t v;
  std::memcpy(&v, board.Chip().VideoMemory() + (size_t{y} * kWidth + x) * 4, 4);
  return v;
}

std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> SweepPattern(size_t pixels, uint32_t salt) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(pixels);
  for (size_t k = 0; k < pixels; k++) {
    const uint32_t v = (static_cast<uint32_t>((k + salt) * 2654435761u) & 0x00FFFFFF) | 0x01000000;
    std::memcpy(&buffer[k], &v, 4);
  }
  return buffer;
}

bool InTimerRectangles(uint32_t x, uint32_t y) {
  const bool fill =
      x >= kTimerFillX && x < kTimerFillX + kTimerFillW && y >= kTimerFillY && y < kTimerFillY + kTimerFillH;
  const bool glyph =
      x >= kTimerGlyphX && x < kTimerGlyphX + kGlyphW && y >= kTimerGlyphY && y < kTimerGlyphY + kGlyphH;
  return fill || glyph;
}

class PreemptionSweep : public DriverTest, public ::testing::WithParamInterface<SweepBoard> {
 protected:
  struct Timer {
    PreemptionSweep* test = nullptr;
    EFI_EVENT event = nullptr;
    uint64_t triggerAt = 0;  // 1-based PCI I/O call of the operation
    uint64_t calls = 0;
    bool fired = false;
    bool ran = false;
    EFI_STATUS fillStatus = EFI_NOT_READY;
    EFI_STATUS glyphStatus = EFI_NOT_READY;
    bool drawn = false;
    uint32_t colour = 0x00101010;
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> glyph = SweepPattern(kGlyphW * kGlyphH, 99);
  };

  void Connect() {
    LoadDriver();
    sim::BoardOptions options;
    options.board = GetParam().board;
    options.registerBarMiB = GetParam().registerBarMiB;
    options.zoom = GetParam().zoom;
    board = &AddBoard(options);
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    ASSERT_NE(gop, nullptr);
    board->SetTracing(false);
    timer.test = this;
    ASSERT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Notify, &timer, &timer.event),
              EFI_SUCCESS);
  }

  void TearDown() override {
    if (timer.event != nullptr) {
      EXPECT_EQ(gBS->CloseEvent(timer.event), EFI_SUCCESS);
    }
    DriverTest::TearDown();
  }

  // The timer comes due just as call triggerAt begins: 100 ns later, so an
  // engine job running then is still running when the notify draws.
  static void OnCall(void* context, uint64_t) {
    auto* t = static_cast<Timer*>(context);
    if (t->fired || ++t->calls != t->triggerAt) return;
    t->fired = true;
    EXPECT_EQ(gBS->SetTimer(t->event, TimerRelative, 1), EFI_SUCCESS);
    t->test->fw.AdvanceTime(100);
  }

  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) {
    auto* t = static_cast<Timer*>(context);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = t->test->gop;
    sim::SimBoard& board = *t->test->board;
    t->ran = true;
    t->colour = (t->colour + 0x00010203) & 0x00FFFFFF;
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL pixel;
    std::memcpy(&pixel, &t->colour, sizeof(pixel));
    t->fillStatus =
        gop->Blt(gop, &pixel, EfiBltVideoFill, 0, 0, kTimerFillX, kTimerFillY, kTimerFillW, kTimerFillH, 0);
    t->glyphStatus = gop->Blt(gop, t->glyph.data(), EfiBltBufferToVideo, 0, 0, kTimerGlyphX, kTimerGlyphY,
                              kGlyphW, kGlyphH, 0);
    bool drawn = true;
    for (uint32_t y = 0; y < kTimerFillH; y++)
      for (uint32_t x = 0; x < kTimerFillW; x++)
        drawn &= PixelAt(board, kTimerFillX + x, kTimerFillY + y) == t->colour;
    for (uint32_t y = 0; y < kGlyphH; y++)
      for (uint32_t x = 0; x < kGlyphW; x++) {
        uint32_t want;
        std::memcpy(&want, &t->glyph[y * kGlyphW + x], 4);
        drawn &= PixelAt(board, kTimerGlyphX + x, kTimerGlyphY + y) == want;
      }
    t->drawn = drawn;
  }

  // The PCI I/O calls of one undisturbed run of the operation.
  template <typename Operation>
  uint64_t CallsOf(Operation operation) {
    const uint64_t before = board->Board().counters.pciIoCalls;
    EXPECT_EQ(operation(), EFI_SUCCESS);
    return board->Board().counters.pciIoCalls - before;
  }

  // Runs the operation with the timer due at call `at`; false (with the
  // failures reported) when the operation or the timer's Blts went wrong, or
  // when the operation made fewer calls (then *past is set).
  template <typename Operation>
  bool RunPreempted(Operation operation, uint64_t at, bool* past = nullptr) {
    const vx::ChipCounters before = board->Chip().Counters();
    timer.triggerAt = at;
    timer.calls = 0;
    timer.fired = timer.ran = timer.drawn = false;
    board->Board().callHook = &OnCall;
    board->Board().callHookContext = &timer;
    const EFI_STATUS status = operation();
    board->Board().callHook = nullptr;
    const vx::ChipCounters& after = board->Chip().Counters();
    if (!timer.fired && past != nullptr && timer.calls < at) {
      *past = true;
      return false;
    }
    bool ok = true;
    auto expect = [&](bool condition, const char* what) {
      EXPECT_TRUE(condition) << what << ", timer at call " << at;
      ok &= condition;
    };
    expect(status == EFI_SUCCESS, "the interrupted call failed");
    expect(timer.fired && timer.ran, "the timer did not run");
    expect(timer.fillStatus == EFI_SUCCESS && timer.glyphStatus == EFI_SUCCESS, "a timer Blt failed");
    expect(timer.drawn, "a timer Blt said EFI_SUCCESS but its pixels are not there");
    expect(after.drawDropped == before.drawDropped, "drawing-engine words dropped");
    expect(after.drawErrors == before.drawErrors, "a drawing-engine list went wrong");
    expect(after.dmaOverruns == before.dmaOverruns, "a DMA doorbell rung while busy");
    expect(after.dmaFaults == before.dmaFaults, "a DMA transfer faulted");
    expect(fw.CurrentTpl() == TPL_APPLICATION, "the TPL was left raised");
    return ok;
  }

  sim::SimBoard* board = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  Timer timer;
};

// After each mode set the first 4 MiB hold zeros, but where the timer drew
// after the clear: each of its rectangles then holds what it drew, whole.
TEST_P(PreemptionSweep, TimerBltAtEveryCallOfSetMode) {
  Connect();
  const uint64_t calls = CallsOf([&] { return gop->SetMode(gop, 0); });
  ASSERT_GT(calls, 2u);
  uint8_t* video = board->Chip().VideoMemory();
  for (uint64_t at = 1; at <= calls; at++) {
    std::memset(video, 0xA5, kClearBytes);
    if (!RunPreempted([&] { return gop->SetMode(gop, 0); }, at)) break;
    size_t uncleared = 0;
    for (uint64_t i = 0; i < kClearBytes / 4; i++) {
      const uint32_t x = static_cast<uint32_t>(i % kWidth), y = static_cast<uint32_t>(i / kWidth);
      if (y < kHeight && InTimerRectangles(x, y)) continue;
      uint32_t v;
      std::memcpy(&v, video + 4 * i, 4);
      uncleared += v != 0;
    }
    EXPECT_EQ(uncleared, 0u) << "double-words the clear left, timer at call " << at;
    const bool fillKept = PixelAt(*board, kTimerFillX, kTimerFillY) == timer.colour;
    const bool fillWhole = PixelAt(*board, kTimerFillX + kTimerFillW - 1, kTimerFillY + kTimerFillH - 1) ==
                           (fillKept ? timer.colour : 0u);
    EXPECT_TRUE(fillWhole) << "the timer's fill half cleared, timer at call " << at;
    if (uncleared != 0 || !fillWhole) break;
  }
}

// Each operation keeps its result, interrupted anywhere; a timer Blt waits
// for the operation's end (Blt runs at TPL_NOTIFY).
TEST_P(PreemptionSweep, TimerBltAtEveryCallOfEachBltOperation) {
  Connect();
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> glyph = SweepPattern(kGlyphW * kGlyphH, 1);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> glyph2 = glyph;  // the same pixels at another address
  bool other = false;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> rect = SweepPattern(40 * 30, 2);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> tall = SweepPattern(16 * 33, 3);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(kGlyphW * kGlyphH);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> wide(20 * kGlyphH);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL fill;
  const uint32_t kFill = 0x00654321;
  std::memcpy(&fill, &kFill, 4);
  auto screenHolds = [&](const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& pixels, size_t stride, uint32_t x0,
                         uint32_t y0, uint32_t w, uint32_t h) {
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) {
        uint32_t want;
        std::memcpy(&want, &pixels[y * stride + x], 4);
        if (PixelAt(*board, x0 + x, y0 + y) != want) return false;
      }
    return true;
  };
  struct Operation {
    const char* name;
    std::function<EFI_STATUS()> run;
    std::function<bool()> done;
  };
  const Operation operations[] = {
      {"fill", [&] { return gop->Blt(gop, &fill, EfiBltVideoFill, 0, 0, 100, 100, 40, 30, 0); },
       [&] { return PixelAt(*board, 100, 100) == kFill && PixelAt(*board, 139, 129) == kFill; }},
      {"glyph",
       [&] { return gop->Blt(gop, glyph.data(), EfiBltBufferToVideo, 0, 0, 300, 100, kGlyphW, kGlyphH, 0); },
       [&] { return screenHolds(glyph, kGlyphW, 300, 100, kGlyphW, kGlyphH); }},
      {"glyph_new_source",
       [&] {
         other = !other;
         return gop->Blt(gop, other ? glyph2.data() : glyph.data(), EfiBltBufferToVideo, 0, 0, 300, 100,
                         kGlyphW, kGlyphH, 0);
       },
       [&] { return screenHolds(glyph, kGlyphW, 300, 100, kGlyphW, kGlyphH); }},
      {"copy",
       [&] { return gop->Blt(gop, nullptr, EfiBltVideoToVideo, 300, 100, 200, 100, kGlyphW, kGlyphH, 0); },
       [&] { return screenHolds(glyph, kGlyphW, 200, 100, kGlyphW, kGlyphH); }},
      {"rectangle",
       [&] { return gop->Blt(gop, rect.data(), EfiBltBufferToVideo, 0, 0, 300, 200, 40, 30, 0); },
       [&] { return screenHolds(rect, 40, 300, 200, 40, 30); }},
      {"tall", [&] { return gop->Blt(gop, tall.data(), EfiBltBufferToVideo, 0, 0, 400, 200, 16, 33, 0); },
       [&] { return screenHolds(tall, 16, 400, 200, 16, 33); }},
      {"read_back",
       [&] {
         return gop->Blt(gop, back.data(), EfiBltVideoToBltBuffer, 300, 100, 0, 0, kGlyphW, kGlyphH, 0);
       },
       [&] { return std::memcmp(back.data(), glyph.data(), back.size() * 4) == 0; }},
      {"read_back_gap",
       [&] {
         return gop->Blt(gop, wide.data(), EfiBltVideoToBltBuffer, 300, 100, 2, 0, kGlyphW, kGlyphH, 20 * 4);
       },
       [&] {
         for (uint32_t y = 0; y < kGlyphH; y++)
           if (std::memcmp(&wide[y * 20 + 2], &glyph[y * kGlyphW], kGlyphW * 4) != 0) return false;
         return true;
       }},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    const uint64_t calls = CallsOf(op.run);
    ASSERT_TRUE(op.done());
    for (uint64_t at = 1; at <= calls; at++) {
      std::fill(back.begin(), back.end(), EFI_GRAPHICS_OUTPUT_BLT_PIXEL{});
      std::fill(wide.begin(), wide.end(), EFI_GRAPHICS_OUTPUT_BLT_PIXEL{});
      if (op.name == std::string("fill")) {
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL black{};
        ASSERT_EQ(gop->Blt(gop, &black, EfiBltVideoFill, 0, 0, 100, 100, 40, 30, 0), EFI_SUCCESS);
      }
      bool past = false;
      const bool ok = RunPreempted(op.run, at, &past);
      EXPECT_TRUE(op.done()) << "the operation's pixels are not there, timer at call " << at;
      if (!ok || !op.done()) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, PreemptionSweep, ::testing::ValuesIn(kSweepBoards),
                         [](const ::testing::TestParamInfo<SweepBoard>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
