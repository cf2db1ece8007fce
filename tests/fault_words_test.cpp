// SPDX-License-Identifier: BSD-2-Clause-Patent
// The fault words shared by the simulated board, the emulated board's
// options (VxBoardCtl set fault=...) and vxsim: what each word sets, lists
// applied all or nothing, and the formatted form read back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi/emuboard/BoardOptions.h"
#include "sim/board/FaultWords.h"
#include "sim/board/SimBoard.h"

namespace {

// Pairs the two structs ApplyFaultList writes into, since a word such as dma-never lands in chip
// and bounce lands in board. A fresh Faults is the state with no fault set, which Apply then
// changes and Format turns back into text.
struct Faults {
  vx::ChipFaults chip;
  vx::BoardFaults board;
};

// The list goes in as pointer and length, so the parser is told where it ends. bad and badLength
// are wanted only by callers that check where a refused word sits.
bool Apply(const std::string& list, Faults* f, size_t* bad = nullptr, size_t* badLength = nullptr) {
  return vx::ApplyFaultList(list.data(), list.size(), &f->chip, &f->board, bad, badLength);
}

// The text is copied into the returned string before the local buffer goes away. The formatted
// list has to fit the 200 characters for the read-back to be complete.
std::string Format(const Faults& f) {
  char text[200];
  vx::FormatFaultWords(f.chip, f.board, text, sizeof(text));
  return text;
}

// holds is asked twice per word: once on the parsed faults and once on what their formatted form
// parses to.
struct WordCase {
  const char* word;
  std::function<bool(const Faults&)> holds;
};

TEST(FaultWords, EachWordSetsItsFault) {
  const WordCase cases[] = {
      {"phy-never", [](const Faults& f) { return f.chip.phyLock == vx::PhyLockFault::Never; }},
      {"phy-from:3",
       [](const Faults& f) {
         // Kind and number are stored apart, so both are checked; the right kind with a lost
         // number would otherwise pass.
         return f.chip.phyLock == vx::PhyLockFault::FromAttempt && f.chip.phyLockFromAttempt == 3;
       }},
      {"phy-settle:0x1000",
       [](const Faults& f) {
         return f.chip.phyLock == vx::PhyLockFault::AfterSettle && f.chip.phyLockSettleNs == 0x1000;
       }},
      {"readback-never", [](const Faults& f) { return f.chip.inboundReadbackNeverMatches; }},
      {"dma-never", [](const Faults& f) { return f.chip.dmaDoneNeverComes; }},
      {"draw-never", [](const Faults& f) { return f.chip.drawBusyNeverClears; }},
      {"draw-busy:7", [](const Faults& f) { return f.chip.drawBusyReads == 7; }},
      {"engine-slow:20000", [](const Faults& f) { return f.chip.engineExtraNs == 20000; }},
      {"pcio-fail:1872", [](const Faults& f) { return f.board.failPciIoCall == 1872; }},
      {"attr-enable", [](const Faults& f) { return f.board.failAttributeEnable; }},
      {"bar-fail:0x5", [](const Faults& f) { return f.board.failGetBarAttributesMask == 5; }},
      {"map-fail", [](const Faults& f) { return f.board.mapMode == vx::MapMode::Fail; }},
      {"map-offset:0x100000000",
       [](const Faults& f) {
         // The offset is 2^32, one more than 32 bits can hold, so a value cut to 32 bits would
         // show up as 0.
         return f.board.mapMode == vx::MapMode::Offset && f.board.mapOffset == 0x100000000ull;
       }},
      {"bounce", [](const Faults& f) { return f.board.mapMode == vx::MapMode::Bounce; }},
      {"BOUNCE", [](const Faults& f) { return f.board.mapMode == vx::MapMode::Bounce; }},
      {"map-window", [](const Faults& f) { return f.board.mapMode == vx::MapMode::Window; }},
      {"map-short:64",
       [](const Faults& f) { return f.board.mapLimit == 64 && f.board.mapMode == vx::MapMode::Identity; }},
      {"gone", [](const Faults& f) { return f.board.gone && f.board.goneAfter == 0; }},
      {"gone-after:250", [](const Faults& f) { return !f.board.gone && f.board.goneAfter == 250; }},
      {"gone-after:0", [](const Faults& f) { return f.board.gone; }},
  };
  for (const WordCase& c : cases) {
    // Starts clean for each word, so a fault left by an earlier word cannot satisfy this one's
    // check.
    Faults f;
    EXPECT_TRUE(Apply(c.word, &f)) << c.word;
    EXPECT_TRUE(c.holds(f)) << c.word;
    // The formatted form reads back to the same faults.
    Faults again;
    const std::string text = Format(f);
    EXPECT_TRUE(Apply(text, &again)) << text;
    // Texts are compared with each other and not with c.word, because the word may be spelt
    // differently: BOUNCE sets the same mode as bounce and so formats in lower case.
    EXPECT_EQ(Format(again), text) << c.word;
    EXPECT_TRUE(c.holds(again)) << text;
  }
}

TEST(FaultWords, UnknownWordsAndBadNumbersAreRefused) {
  // The numbers sit just outside their ranges: 0x40 is one above the largest bar-fail mask 0x3F,
  // 0x100000000 needs 33 bits, and the map-offset value has 17 hex digits where 64 bits hold 16.
  // gone:1 gives a value to a word that takes none.
  for (const char* word : {"", "bounce2", "map-short:", "map-short:0", "map-short:x", "phy-from:0",
                           "bar-fail:0x40", "draw-busy:0x100000000", "map-offset:0x12345678901234567",
                           "pcio-fail:-1", "gone-after:", "gone-after:x", "gone:1"}) {
    Faults f;
    EXPECT_FALSE(vx::ApplyFaultWord(word, std::strlen(word), &f.chip, &f.board)) << word;
  }
}

TEST(FaultWords, ListsApplyAllOrNothing) {
  Faults f;
  ASSERT_TRUE(Apply("bounce,map-short:100,dma-never", &f));
  EXPECT_EQ(f.board.mapMode, vx::MapMode::Bounce);
  EXPECT_EQ(f.board.mapLimit, 100u);
  EXPECT_TRUE(f.chip.dmaDoneNeverComes);
  // The formatted order is fixed and not the order of the list: dma-never was given last and comes
  // out first.
  EXPECT_EQ(Format(f), "dma-never,bounce,map-short:100");

  size_t bad = 0, badLength = 0;
  EXPECT_FALSE(Apply("map-fail,bogus,attr-enable", &f, &bad, &badLength));
  // "map-fail," takes 9 characters, so bogus starts at offset 9 and is 5 long. The valid words on
  // both sides of it must leave no mark either.
  EXPECT_EQ(bad, 9u);
  EXPECT_EQ(badLength, 5u);
  EXPECT_EQ(Format(f), "dma-never,bounce,map-short:100");

  // Map modes replace each other; map-short stays with the mode in force; none clears everything.
  ASSERT_TRUE(Apply("map-offset:0x1000", &f));
  EXPECT_EQ(Format(f), "dma-never,map-offset:0x1000,map-short:100");
  ASSERT_TRUE(Apply("none", &f));
  EXPECT_EQ(Format(f), "none");
}

TEST(FaultWords, EmulatedBoardOptionsTakeTheSameWords) {
  const std::u16string option = u"fault=bounce,map-short:48";
  // VxWord is given a pointer into option's own storage and a length in 16-bit characters, not
  // bytes, so option has to outlive the call.
  VxWord word{reinterpret_cast<const CHAR16*>(option.data()), option.size()};
  VxBoardSettings settings;
  ASSERT_TRUE(VxApplySetting(word, &settings));
  EXPECT_EQ(settings.BoardFaults.mapMode, vx::MapMode::Bounce);
  EXPECT_EQ(settings.BoardFaults.mapLimit, 48u);
  CHAR8 text[100];
  VxFormatFaults(settings, text, sizeof(text));
  EXPECT_STREQ(text, "bounce,map-short:48");

  const std::u16string bad = u"fault=map-fail,map-shor:4";
  word = VxWord{reinterpret_cast<const CHAR16*>(bad.data()), bad.size()};
  EXPECT_FALSE(VxApplySetting(word, &settings));
  // map-fail is valid and comes before the misspelt word; bounce still standing shows that it was
  // not applied on the way.
  EXPECT_EQ(settings.BoardFaults.mapMode, vx::MapMode::Bounce);
}

// VxBoardCtl set names what it refused and why.
TEST(FaultWords, EmulatedBoardSaysWhyASettingIsRefused) {
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"board=16bit", "board= takes 64bit, 32bit or embedded"},
      {u"regbar=17", "regbar= takes 16 or 32 (the register BAR's size in MiB)"},
      {u"fault=dma-never,dma-nevr", "unknown fault word 'dma-nevr'"},
      {u"fault=bar-fail:0x40", "bad value for bar-fail: '0x40' (takes 0 to 0x3F"},
      {u"colour=red", "unknown setting (board=, regbar= or fault=)"},
  };
  for (const auto& [text, why] : cases) {
    const VxWord word{reinterpret_cast<const CHAR16*>(text.data()), text.size()};
    VxBoardSettings settings;
    EXPECT_FALSE(VxApplySetting(word, &settings));
    CHAR8 buffer[160];
    VxWhySettingRefused(word, buffer, sizeof(buffer));
    // rfind with position 0 matches only at the start, so why is a required beginning. That is how
    // the bar-fail text can stop before its closing parenthesis.
    EXPECT_EQ(std::string(buffer).rfind(why, 0), 0u) << buffer;
  }
}

TEST(FaultWords, SimulatedBoardAppliesAList) {
  sim::Firmware firmware;
  sim::SimBoard board(firmware);
  ASSERT_TRUE(board.ApplyFaultWords("readback-never,bounce,map-short:16"));
  EXPECT_TRUE(board.Chip().Faults().inboundReadbackNeverMatches);
  EXPECT_EQ(board.Faults().mapMode, vx::MapMode::Bounce);
  EXPECT_EQ(board.Faults().mapLimit, 16u);

  std::string badWord;
  // none stands first on purpose: applied word by word, it would have cleared bounce before the
  // misspelt word was met.
  EXPECT_FALSE(board.ApplyFaultWords("none,dma-nevr", &badWord));
  EXPECT_EQ(badWord, "dma-nevr");
  EXPECT_EQ(board.Faults().mapMode, vx::MapMode::Bounce);
  EXPECT_FALSE(board.Chip().Faults().dmaDoneNeverComes);
}

}  // namespace
