// SPDX-License-Identifier: BSD-2-Clause-Patent
// The C interface the QEMU device reaches the chip model through
// (qemu/vx5310-model.h): the card's BARs, its fault words, a card that
// leaves the bus, the scan-out it shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qemu/vx5310-model.h"

namespace {

// Refuses each transfer, as does the write twin below, so no test here can depend on guest memory
// behind the card.
bool NoDma(void*, uint64_t, void*, uint64_t) { return false; }
bool NoDmaWrite(void*, uint64_t, const void*, uint64_t) { return false; }
uint64_t Zero(void*) { return 0; }

class QemuModelTest : public ::testing::Test {
 protected:
  // The model is given vram_ as its video memory, and the next Make resizes and zeroes that same
  // buffer, so a test works with its newest model only.
  VxModel* Make(int board, uint32_t regbarMiB = 32, bool zoom = false) {
    vram_.assign(vx_model_video_bytes(board), 0);
    const VxModelHost host{nullptr, NoDma, NoDmaWrite, Zero};
    VxModel* m = vx_model_new(board, regbarMiB, zoom, vram_.data(), vram_.size(), &host);
    models_.push_back(m);
    return m;
  }
  // Freeing happens here because a failed ASSERT returns from the test body early. TearDown also
  // runs before the fixture's members are destroyed, so vram_ still exists while the models are
  // freed.
  void TearDown() override {
    for (VxModel* m : models_) vx_model_free(m);
  }
  // Reads the active faults back in the syntax vx_model_set_faults takes, so a test can compare
  // them with the string it set.
  static std::string Faults(VxModel* m) {
    char words[128];
    vx_model_format_faults(m, words, sizeof words);
    return words;
  }
  std::vector<uint8_t> vram_;
  std::vector<VxModel*> models_;
};

TEST_F(QemuModelTest, BarsOfEachBoardAsTheModelLaysThemOut) {
  // Array positions are BAR indices 0 to 5. An empty is64 list means that no BAR of the board is
  // 64-bit.
  struct Case {
    int board;
    int kind[6];
    bool is64[6];
    uint64_t length[6];
  };
  constexpr int V = VX_MODEL_BAR_VIDEO, R = VX_MODEL_BAR_REGISTERS, P = VX_MODEL_BAR_PCIE,
                B = VX_MODEL_BAR_VBE_CONTROL, N = VX_MODEL_BAR_NONE;
  // A 64-bit BAR takes two slots, which is why slots 1 and 4 are empty on the first board. 128u <<
  // 20 is 128 MiB and 64u << 10 is 64 KiB.
  const Case cases[] = {
      {VX_MODEL_BOARD_64BIT,
       {V, N, P, R, N, N},
       {true, false, false, true, false, false},
       {128u << 20, 0, 64u << 10, 32u << 20, 0, 0}},
      {VX_MODEL_BOARD_32BIT, {V, R, B, P, N, N}, {}, {128u << 20, 32u << 20, 64u << 10, 64u << 10, 0, 0}},
      {VX_MODEL_BOARD_EMBEDDED, {V, N, R, N, P, N}, {}, {64u << 20, 0, 32u << 20, 0, 64u << 10, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    VxModel* m = Make(c.board);
    ASSERT_NE(m, nullptr);
    for (unsigned i = 0; i < 6; ++i) {
      const VxModelBar bar = vx_model_bar(m, i);
      EXPECT_EQ(bar.kind, c.kind[i]) << i;
      // For an absent BAR only the kind is checked.
      if (bar.kind == N) continue;
      EXPECT_EQ(bar.is_64bit, c.is64[i]) << i;
      EXPECT_EQ(bar.prefetchable, bar.kind == V) << i;
      EXPECT_EQ(bar.length, c.length[i]) << i;
    }
    // The first configuration dword holds the device ID 0x5310 in its upper half and the vendor ID
    // 0xF0C5 in its lower half.
    EXPECT_EQ(vx_model_config_read(m, 0, 4), 0x5310F0C5u);
    EXPECT_EQ(vx_model_config_read(m, 0x0B, 1), 0x03u);  // display controller
  }
  EXPECT_EQ(vx_model_board_from_word("32bit"), VX_MODEL_BOARD_32BIT);
  EXPECT_EQ(vx_model_board_from_word("48bit"), -1);
  // Called directly and not through Make, so the null result does not join models_.
  EXPECT_EQ(vx_model_new(VX_MODEL_BOARD_64BIT, 24, false, vram_.data(), vram_.size(), nullptr), nullptr);
}

TEST_F(QemuModelTest, TakesTheCardsFaultWordsAndRefusesThePciIoOnes) {
  VxModel* m = Make(VX_MODEL_BOARD_64BIT);
  char why[128];
  // A valid list goes in first, so each refusal below has a state it must leave unchanged.
  EXPECT_TRUE(vx_model_set_faults(m, "phy-never,engine-slow:1000", why, sizeof why));
  EXPECT_EQ(Faults(m), "phy-never,engine-slow:1000");
  struct Refusal {
    const char* words;
    const char* says;
  };
  for (const Refusal& r :
       {Refusal{"bounce", "not a fault of the card"}, Refusal{"pcio-fail:3", "not a fault"},
        Refusal{"dma-never,attr-enable", "not a fault"}, Refusal{"gone,bogus", "bogus"}}) {
    SCOPED_TRACE(r.words);
    EXPECT_FALSE(vx_model_set_faults(m, r.words, why, sizeof why));
    EXPECT_NE(std::strstr(why, r.says), nullptr) << why;
    EXPECT_EQ(Faults(m), "phy-never,engine-slow:1000") << "all or nothing";
  }
  EXPECT_TRUE(vx_model_set_faults(m, "none", why, sizeof why));
  EXPECT_EQ(Faults(m), "none");
}

// gone-after:N: N more accesses answered, then all ones and dropped writes,
// configuration space included; "none" brings the card back.
TEST_F(QemuModelTest, ACardThatLeavesTheBusAnswersAllOnes) {
  VxModel* m = Make(VX_MODEL_BOARD_64BIT, 32, true);
  // Sets bits 1 and 2 of the PCI command register: memory decoding and bus mastering.
  vx_model_set_command(m, 0x6);
  char why[64];
  ASSERT_TRUE(vx_model_set_faults(m, "gone-after:3", why, sizeof why));
  uint64_t status = 0;
  EXPECT_TRUE(vx_model_config_cycle(m));
  ASSERT_TRUE(vx_model_mem_read(m, 3, 0x400000, 4, &status));
  EXPECT_NE(status & (1u << 25), 0u) << "the zoom strap";
  EXPECT_TRUE(vx_model_mem_write(m, 3, 0x400000, 4, 0));
  EXPECT_TRUE(vx_model_gone(m)) << "the third access was the last answered";
  EXPECT_FALSE(vx_model_config_cycle(m));
  // The read still returns true from a card that is gone; the loss shows only in the all-ones
  // data.
  ASSERT_TRUE(vx_model_mem_read(m, 3, 0x400000, 4, &status));
  EXPECT_EQ(status, 0xFFFFFFFFu);
  EXPECT_EQ(Faults(m), "gone");
  EXPECT_FALSE(vx_model_scanout(m).sending);
  EXPECT_STREQ(vx_model_scanout(m).silence, "the card is gone");
  // Two configuration cycles, two reads and one write: accesses made after the card left are
  // counted too.
  EXPECT_EQ(vx_model_accesses(m), 5u);

  ASSERT_TRUE(vx_model_set_faults(m, "none", why, sizeof why));
  EXPECT_TRUE(vx_model_config_cycle(m));
  ASSERT_TRUE(vx_model_mem_read(m, 3, 0x400000, 4, &status));
  // The command register is not set again after "none", so this read also shows that memory
  // decoding survived the absence.
  EXPECT_NE(status, 0xFFFFFFFFu) << "back on the bus, decoding as the platform left it";
}

TEST_F(QemuModelTest, APowerOnCardShowsNothingAndSaysWhy) {
  VxModel* m = Make(VX_MODEL_BOARD_EMBEDDED);
  const VxModelScanout scan = vx_model_scanout(m);
  EXPECT_FALSE(scan.sending);
  // The wording is left open; the reason only has to exist and not be empty.
  ASSERT_NE(scan.silence, nullptr);
  EXPECT_STRNE(scan.silence, "");
}

}  // namespace
