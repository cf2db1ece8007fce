// SPDX-License-Identifier: BSD-2-Clause-Patent
// Pre-emption: a timer event that draws with Blt comes due while a mode set
// has the register window of a 16 MiB register BAR open. The event's Blt must
// wait until the window is closed, so that its drawing-engine words and the
// mode set's upper-half register writes each reach their own registers.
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
